// "Catch every error, log it with its stack trace": the handlers of training
// cycles and set-ups that turn any error into a result and log the error's
// text together with the formatted stack trace (traceback.format_exception).
#pragma once

#include <string>

#include "vexor/bind/common.hpp"

namespace vexor::bind {

// The text traceback.format_exception gives for a Python error.
std::string formatted_trace(const nb::python_error& e);

// traceback.print_exception(type, value, traceback or None): the error and
// its stack trace on the standard error stream.
void print_exception(const nb::python_error& e);

// Like guarded(): runs `body`; a Python Exception (not BaseException) or a
// C++ error goes to on_error(text, trace), where trace is the formatted stack
// trace of a Python error and empty for a C++ error.
template <class Body, class OnError>
auto guarded_with_trace(Body&& body, OnError&& on_error) -> decltype(body()) {
  try {
    return body();
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
    std::string text = error_text(e);
    std::string trace = formatted_trace(e);
    e.restore();
    PyErr_Clear();
    return on_error(text, trace);
  } catch (const vexor::Error& e) {
    return on_error(std::string(e.what()), std::string());
  } catch (std::exception& e) {
    return on_error(std::string(e.what()), std::string());
  }
}

}  // namespace vexor::bind
