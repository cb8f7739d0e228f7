/*
 * Turns a caught Python exception into one string, or prints it, through the traceback module,
 * with None standing in for an absent traceback.
 */
#include "vexor/bind/trace.hpp"

namespace vexor::bind {

std::string formatted_trace(const nb::python_error& e) {
  nb::object lines = late("traceback", "format_exception")(e.type(), e.value(), traceback_or_none(e));
  return py_str(nb::str("").attr("join")(lines));
}

void print_exception(const nb::python_error& e) {
  static Late print("traceback", "print_exception");
  print(e.type(), e.value(), traceback_or_none(e));
}

}  // namespace vexor::bind
