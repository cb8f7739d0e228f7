// Test-only module exercising the binding toolkit.
#include "vexor/bind/common.hpp"
#include "vexor/bind/pyclass.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

NB_MODULE(_vexor_bindkit_test, m) {
  // A class on a Python base given at run time.
  m.def("make_counter_class", [m](nb::handle base) {
    PyClass cls(m, "Counter", {base});
    cls.doc("A counter whose methods are C++.")
        .attr("step", nb::int_(1))
        .def("__init__", [](nb::handle self, nb::handle start) {
              self.attr("value") = start;
            }, nb::arg("start") = nb::int_(0))
        .def("add", [](nb::handle self, nb::handle n, nb::handle times) {
              long long v = as_int(self.attr("value")) + as_int(n) * as_int(times);
              self.attr("value") = nb::int_(v);
              return self.attr("value");
            }, nb::arg("n"), nb::kw_only(), nb::arg("times") = nb::int_(1))
        .def_async("fetch", [](nb::handle self) {
              // an awaitable: asyncio.sleep(0, result=value)
              return late("asyncio", "sleep")(0, self.attr("value"));
            })
        .def_classmethod("named", [](nb::handle cls) { return cls.attr("__name__"); })
        .def_static("twice", [](nb::handle x) { return nb::int_(2 * as_int(x)); }, nb::arg("x"))
        .def_property("double", [](nb::handle self) { return nb::int_(2 * as_int(self.attr("value"))); })
        .def_sig("call_base", Sig().arg("self").varargs().varkw(), [](nb::args args, nb::kwargs kwargs) {
              nb::handle self = args[0];
              nb::object cls = nb::getattr(nb::module_::import_("_vexor_bindkit_test"), "Counter");
              return super_(cls, self).attr("describe")();
            });
    return cls.finish();
  });
}
