// The toolkit's `with`: the error plumbing that lets with_context() hand
// __exit__ exactly what Python's `with` would.
#include <utility>

#include "vexor/bind/common.hpp"

namespace vexor::bind {

nb::object traceback_or_none(const nb::python_error& e) {
  nb::object tb = e.traceback();
  return tb.is_valid() ? tb : nb::none();
}

namespace {

// The exception the translating function rethrows, per thread: nanobind
// translates only what leaves a bound function.
thread_local std::exception_ptr t_pending;

nb::handle rethrowing_function() {
  static Pinned fn;
  if (!fn) {
    fn = nb::cpp_function([] { std::rethrow_exception(std::exchange(t_pending, nullptr)); });
  }
  return fn.get();
}

}  // namespace

nb::python_error as_python_error(const std::exception_ptr& error) {
  nb::handle fn = rethrowing_function();
  t_pending = error;
  try {
    fn();
  } catch (nb::python_error& e) {
    return std::move(e);
  }
  t_pending = nullptr;
  raise_runtime_error("a C++ exception could not be translated");
}

bool exit_suppresses(nb::handle exit, const nb::python_error& e) {
  nb::object result;
  try {
    result = exit(e.type(), e.value(), traceback_or_none(e));
  } catch (nb::python_error& raised) {
    if (!raised.value().is(e.value()))
      PyException_SetContext(raised.value().ptr(), e.value().inc_ref().ptr());
    throw;
  }
  return truthy(result);
}

}  // namespace vexor::bind
