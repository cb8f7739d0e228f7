#include "vexor/bind/telemetry.hpp"

namespace vexor::bind {

void emit_telemetry_to(nb::handle historian, const char* category, const char* category_sub,
                       nb::handle data) {
  // historian.sink(category=..., category_sub=..., data=...) with its name
  // and the keyword names interned: records are sent on every environment step.
  static Pinned sink_name(interned("sink"));
  static Pinned kwnames(nb::make_tuple(interned("category"), interned("category_sub"), interned("data")));
  nb::object sink = nb::steal(PyObject_GetAttr(historian.ptr(), sink_name.get().ptr()));
  if (!sink.is_valid()) throw nb::python_error();
  // The texts may be any caller's: made anew, not interned (None for none).
  auto text = [](const char* value) { return value ? nb::object(nb::str(value)) : nb::object(nb::none()); };
  nb::object category_text = text(category), sub_text = text(category_sub);
  PyObject* args[] = {category_text.ptr(), sub_text.ptr(), data.ptr()};
  PyObject* result = PyObject_Vectorcall(sink.ptr(), args, 0, kwnames.get().ptr());
  if (!result) throw nb::python_error();
  Py_DECREF(result);
}

}  // namespace vexor::bind
