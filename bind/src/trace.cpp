#include "vexor/bind/trace.hpp"

namespace vexor::bind {

std::string formatted_trace(nb::python_error& e) {
  auto or_none = [](nb::handle h) { return h.is_valid() ? nb::borrow(h) : nb::none(); };
  nb::object lines =
      import("traceback").attr("format_exception")(or_none(e.type()), or_none(e.value()), or_none(e.traceback()));
  return py_str(nb::str("").attr("join")(lines));
}

}  // namespace vexor::bind
