// vexor_train.trainer.ppo_tutor: shared declarations of the module's sources.
//
// setup.cpp    the module, its configuration record, construction and set-up
// training.cpp one training cycle: batch, forward pass, advantages, updates
// persist.cpp  checkpoints, ONNX export and shutdown
#pragma once

#include "vexor/bind/common.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/py.hpp"

#include <string>

namespace ppo_tutor {

namespace nb = nanobind;
using namespace vexor::bind;

inline constexpr const char* kModuleName = "vexor_train.trainer.ppo_tutor";

extern Logger g_log;
extern Pinned g_module;

// A module-level name, read now (tests and callers may replace it).
inline nb::object G(const char* name) { return g_module.obj().attr(name); }

// The text of traceback.format_exception for a Python error.
std::string formatted_trace(nb::python_error& e);

// Runs `body`; an Exception (not BaseException) or C++ error goes to
// on_error(text, trace), with the formatted stack trace of a Python error.
template <class Body, class OnError>
auto with_trace(Body&& body, OnError&& on_error) -> decltype(body()) {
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
  } catch (nb::builtin_exception& e) {
    return on_error(std::string(e.what()), std::string());
  } catch (std::exception& e) {
    return on_error(std::string(e.what()), std::string());
  }
}

// {"status": status, "message": message}
nb::dict status_record(const char* status, const std::string& message);

// Stops an algorithm that is being dropped, so its workers and learners do
// not outlive it; a failure is logged as a warning.
void stop_algorithm(nb::handle algorithm);

void add_setup(PyClass& cls);
void add_training(PyClass& cls);
void add_persistence(PyClass& cls);

}  // namespace ppo_tutor
