// The inner counters of the demonstration counters: `DemoCounterNested`,
// held as a plain object, and `DemoCounterActorNested`, run as a Ray actor
// by its user. Both are plain classes that behave alike: an integer counter
// that can be read and replaced.
#include "vexor/bind/args.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/pyclass.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

void define_counter(nb::module_& m, const char* name) {
  PyClass cls(m, name);
  cls.def(
         "__init__",
         [](nb::handle self, nb::handle counter) {
           self.attr("counter") = int_value(counter, "counter", Numbers::any);
         },
         nb::arg("counter") = 0)
      .def("get_counter", [](nb::handle self) -> nb::object { return self.attr("counter"); })
      .def(
          "set_counter",
          [](nb::handle self, nb::handle value) {
            self.attr("counter") = int_value(value, "value", Numbers::any);
          },
          nb::arg("value"));
  cls.finish();
}

}  // namespace

NB_MODULE(actor_tally_nested, m) {
  m.doc() = "The inner counters of the demonstration counters.";
  define_counter(m, "DemoCounterNested");
  define_counter(m, "DemoCounterActorNested");
  vexor::bind::document(
      m, {{"DemoCounterNested", "An integer counter that can be read and replaced, held as a plain object."},
          {"DemoCounterActorNested",
           "An integer counter that can be read and replaced, run as a Ray actor "
           "by its user."}});
  for (const char* owner : {"DemoCounterNested", "DemoCounterActorNested"}) {
    vexor::bind::document(m.attr(owner), {{"get_counter", "The counter's value."},
                                          {"set_counter", "Set the counter's value."}});
  }
}
