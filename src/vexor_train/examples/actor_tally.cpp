// The demonstration counters: `DemoCounter` and `DemoCounterActor` exercise
// the kinds of call an actor serves (synchronous, asynchronous, failing, and
// reads and writes of a nested counter). `DemoCounter` owns a plain nested
// counter; `DemoCounterActor` starts a Ray actor for it and reaches it only
// by remote calls.
#include "vexor/bind/args.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

// One template builds two Python classes with the same methods, and three lambdas passed to it
// decide how the nested counter is created, read and written. Each instance keeps two numbers, its
// own `counter` and the one inside `counter_nested`. They start equal, but `increment` changes
// only the outer one: after DemoCounter(5) and one increment, `get_counter` gives 6 and
// `get_counter_nested` gives 5.
Globals G;

// There is no await between the read and the write, so `increment_async` coroutines on one event
// loop cannot interleave here and lose an addition.
void increment(nb::handle self) { self.attr("counter") = add(self.attr("counter"), nb::int_(1)); }

// The operations both classes share; `nested` supplies the three that differ.
template <class Construct, class Get, class Set>
void define_counter(nb::module_& m, const char* name, Construct construct, Get get_nested, Set set_nested) {
  PyClass cls(m, name);
  cls.def(
         "__init__",
         [construct](nb::handle self, nb::handle counter) {
           nb::object value = int_value(counter, "counter", Numbers::any);
           self.attr("counter") = value;
           self.attr("counter_nested") = construct(value);
         },
         nb::arg("counter") = 0)
      .def("get_counter", [](nb::handle self) -> nb::object { return self.attr("counter"); })
      .def("get_counter_nested",
           [get_nested](nb::handle self) { return get_nested(self.attr("counter_nested")); })
      .def(
          "set_counter_nested",
          [set_nested](nb::handle self, nb::handle value) {
            // Converted before the hand-over, so a value that `int_value` refuses raises in the
            // caller, not inside an actor whose answer is not awaited.
            set_nested(self.attr("counter_nested"), int_value(value, "value", Numbers::any));
          },
          nb::arg("value"))
      .def_async("get_counter_async",
                 [](nb::object self) -> Task<nb::object> { co_return self.attr("counter"); })
      .def("increment", [](nb::handle self) { increment(self); })
      .def_async("increment_async",
                 [](nb::object self) -> Task<nb::object> {
                   // The asynchronous methods take `self` as an owning `nb::object`: the coroutine
                   // frame holds its own reference, which keeps the counter alive until the
                   // coroutine is done.
                   increment(self);
                   co_return nb::none();
                 })
      .def("throw", [](nb::handle) { raise_value_error("This is a sync test error"); })
      .def_async("throw_async", [](nb::object) -> Task<nb::object> {
        raise_value_error("This is an async test error");
        // Not reached, but `co_return` is what makes this lambda a coroutine. Without it the error
        // would be thrown by the plain call, before a task existed to carry it.
        co_return nb::none();
      });
  cls.finish();
}

}  // namespace

NB_MODULE(actor_tally, m) {
  m.doc() = "Demonstration counters that exercise the kinds of call an actor serves.";
  G.bind(m);
  m.attr("ray") = import("ray");
  nb::module_ nested = import("vexor_train.examples.actor_tally_nested");
  m.attr("DemoCounterActorNested") = nested.attr("DemoCounterActorNested");
  m.attr("DemoCounterNested") = nested.attr("DemoCounterNested");

  define_counter(
      m, "DemoCounter", [](nb::handle value) { return G("DemoCounterNested")(value); },
      [](nb::handle nested) { return nested.attr("get_counter")(); },
      [](nb::handle nested, nb::handle value) { nested.attr("set_counter")(value); });
  // The nested actor is started without options and not waited for; writes
  // are sent without waiting, reads wait for the answer.
  define_counter(
      m, "DemoCounterActor",
      [](nb::handle value) {
        // The first `remote` turns the class into an actor class, the second starts an actor and
        // returns its handle at once. Ray runs one caller's calls to such an actor in the order
        // sent, so a read after an unawaited write of 7 gives 7.
        return G("ray").attr("remote")(G("DemoCounterActorNested")).attr("remote")(value);
      },
      [](nb::handle nested) { return G("ray").attr("get")(nested.attr("get_counter").attr("remote")()); },
      [](nb::handle nested, nb::handle value) { nested.attr("set_counter").attr("remote")(value); });
  vexor::bind::document(m, {{"DemoCounter",
                             "A counter with a plain nested counter: synchronous, asynchronous and failing "
                             "calls."},
                            {"DemoCounterActor", "A counter whose nested counter runs as a Ray actor."}});
  // Both classes come from one template, so one table of texts fits both; a method added to
  // `define_counter` needs its entry here.
  for (const char* owner : {"DemoCounter", "DemoCounterActor"}) {
    vexor::bind::document(
        m.attr(owner),
        {{"get_counter", "The counter's value."},
         {"get_counter_nested", "The nested counter's value."},
         {"set_counter_nested", "Set the nested counter's value."},
         {"get_counter_async", "Coroutine: the counter's value."},
         {"increment", "Add one to the counter."},
         {"increment_async", "Coroutine: add one to the counter."},
         {"throw", "Raise an error, to show how a failing call reaches the caller."},
         {"throw_async", "Coroutine: raise an error, to show how a failing call reaches the caller."}});
  }
}
