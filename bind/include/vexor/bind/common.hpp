// Shared plumbing for every extension module of vexor_train.
//
// Every module includes this one header. It brings nanobind, and the helpers
// that keep modules short and alike: Python-exact text, errors, argument
// checks, late binding of collaborators and telemetry.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "vexor/errors.hpp"

namespace vexor::bind {

namespace nb = nanobind;

// ---------------------------------------------------------------- imports ---

// Import a module (cheap once loaded: sys.modules is consulted first).
nb::module_ import(const char* module_name);

// Read `module_name.attr` now. Use at call time so callers and tests can
// replace collaborators after this module was loaded.
nb::object late(const char* module_name, const char* attr);

// A reference kept for the life of the process. Python objects created at
// module load (defaults, classes) must not be destroyed after the interpreter
// is finalised, so the reference is deliberately never dropped.
class Pinned {
 public:
  Pinned() = default;
  explicit Pinned(nb::handle h) : h_(h) { h_.inc_ref(); }
  Pinned& operator=(nb::handle h) {
    h.inc_ref();
    h_ = h;
    return *this;
  }
  nb::handle get() const { return h_; }
  nb::object obj() const { return nb::borrow(h_); }
  explicit operator bool() const { return h_.is_valid(); }

 private:
  nb::handle h_;
};

// A module-level name read at every use, like late(), for hot paths: the
// module and the attribute name are resolved once, so a use costs one
// attribute read (a global lookup in Python costs about the same).
//   static Late time_time("time", "time");
//   double now = nb::cast<double>(time_time());
class Late {
 public:
  constexpr Late(const char* module_name, const char* attr) : module_name_(module_name), attr_(attr) {}
  // The current value of module.attr.
  nb::object get() const;
  template <class... A>
  nb::object operator()(A&&... args) const {
    return get()(std::forward<A>(args)...);
  }

 private:
  const char* module_name_;
  const char* attr_;
  mutable Pinned module_, name_;
  // The last value read from a plain module's namespace and the namespace's
  // version then: while the version holds, the namespace is unchanged and
  // still owns the value.
  mutable PyObject* cached_ = nullptr;
  mutable std::uint64_t version_ = 0;
};

// Let pickle (and cloudpickle, which Ray uses) save the module-level
// functions of extension modules by reference, module and name, as it saves
// Python functions. Idempotent; call from a module's init.
void enable_function_pickling();

// The interned Python string of `text`, made once per distinct text and
// kept for the life of the process: for the fixed names and keys (string
// literals) a hot path would otherwise decode anew on every call, such as
// record keys and keyword names. Not for text made at run time: every
// distinct text is kept. The handle is borrowed and stays valid.
nb::handle interned(std::string_view text);

// ------------------------------------------------------------ Python text ---

std::string py_repr(nb::handle obj);
std::string py_str(nb::handle obj);
// Python's repr of a float: the shortest text that reads back to the same double.
std::string py_float_repr(double value);
// Python's '%.<precision>f' % value (nan, inf and -inf as Python writes them).
std::string py_fixed(double value, int precision);
// Python's round(value, ndigits) for floats (round-half-even on the exact value).
double py_round(double value, int ndigits);
// Python's `fmt % args`.
std::string py_percent(const char* fmt, nb::handle args);
// json.dumps(obj, **kwargs) with Python's own encoder.
std::string py_json_dumps(nb::handle obj, nb::kwargs kwargs = nb::kwargs());
// The name of an object's type, as Python prints it in messages.
std::string kind_name(nb::handle obj);
// Python's truth test (bool(value)); errors propagate.
bool truthy(nb::handle value);

// ----------------------------------------------------------------- errors ---

// Raise `exc_type(message)`; exc_type may be any Python exception class.
[[noreturn]] void raise(nb::handle exc_type, const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);

// The Python exception class for a core error kind (ValueError, TypeError, ...).
nb::handle exception_class(vexor::ErrorKind kind);
// Raise a core error as its Python kind, with its message.
[[noreturn]] void raise_core_error(const vexor::Error& error);
// Make nanobind translate vexor::Error escaping any bound function into its
// Python kind. Call it in the init of every module whose core throws
// vexor::Error (repeated calls are harmless); unregistered, such an error
// reaches Python as RuntimeError with the same message.
void register_core_errors();

// True for Python errors that derive from Exception. CancelledError,
// KeyboardInterrupt and SystemExit are BaseException only: handlers that
// "catch everything" must let them pass.
bool is_exception(const nb::python_error& e);

// The text of an error as str(e) gives it.
std::string error_text(const nb::python_error& e);

// Run `body`; a Python Exception (not BaseException) or a C++ std::exception
// is passed to `on_error` with its text. Everything else propagates.
template <class Body, class OnError>
auto guarded(Body&& body, OnError&& on_error) -> decltype(body()) {
  try {
    return body();
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
    std::string text = error_text(e);
    e.restore();
    PyErr_Clear();
    return on_error(text);
  } catch (nb::builtin_exception& e) {
    return on_error(std::string(e.what()));
  } catch (std::exception& e) {
    return on_error(std::string(e.what()));
  }
}

// The text of a failure caught by a handler that catches everything, as
// guarded() would hand it on: str(e) of a Python Exception, what() of a C++
// std::exception. A BaseException only (CancelledError, KeyboardInterrupt,
// SystemExit) is rethrown. For a handler that must await or log after its
// catch block: capture std::current_exception(), then take its text here.
std::string ordinary_failure(std::exception_ptr failure);

// ---------------------------------------------------------------- numbers ---
// (The checks of arguments and other outside values are args.hpp's.)

// Python's int(value) (floats truncate) and float(value).
nb::object py_int(nb::handle value);
nb::object py_float(nb::handle value);
long long as_int(nb::handle value);  // OverflowError beyond 64 bits
double as_float(nb::handle value);

// ------------------------------------------------------ context managers ---

// The traceback of a Python error, or None when it has none: an error raised
// from C++ (raise(), PyErr_SetString) carries no Python frame, and a null
// handle passed on to a Python call makes nanobind throw std::bad_cast.
nb::object traceback_or_none(const nb::python_error& e);

// The Python error a C++ exception becomes when it leaves a bound function
// (nanobind's translators, including register_core_errors()'s).
nb::python_error as_python_error(const std::exception_ptr& error);

// manager.__exit__(type, value, traceback or None) for an error leaving the
// body of a `with`; true when __exit__ suppresses it. An error raised by
// __exit__ itself leaves instead, with the body's error as its __context__.
bool exit_suppresses(nb::handle exit, const nb::python_error& e);

// `with manager: body()`, as Python runs it: __exit__ runs on every path.
// An error leaving the body (a Python error, or a C++ exception as the
// Python error it becomes) is passed to __exit__, which may suppress it by
// returning a true value; otherwise the original error leaves unchanged.
template <class Body>
void with_context(nb::handle manager, Body&& body) {
  nb::object exit = manager.attr("__exit__");
  manager.attr("__enter__")();
  try {
    body();
  } catch (nb::python_error& e) {
    if (exit_suppresses(exit, e)) return;
    throw;
  } catch (...) {
    if (exit_suppresses(exit, as_python_error(std::current_exception()))) return;
    throw;
  }
  exit(nb::none(), nb::none(), nb::none());
}

// -------------------------------------------------------------- telemetry ---

class ModuleLogger;  // module_logger.hpp

// telemetry_historian.sink(category=, category_sub=, data=). With
// never_fail, an Exception is logged at debug level as "Failed to emit ..."
// instead of escaping.
void emit_telemetry(const char* category, const char* category_sub, nb::handle data,
                    const ModuleLogger* log = nullptr, bool never_fail = false);

}  // namespace vexor::bind

namespace vexor::bind {

// Ends the initialisation of an extension module: every plain nanobind
// function it defined (m.def at module level, the methods of its native
// classes) becomes a genuine `def` with the same parameters, as def_function
// makes them, which inspect.signature, type-stub tools and Ray can read
// (vexor_train._adapter.finish_module). Called by NB_MODULE below, after the
// module's body.
void finish_module(nb::handle module);

}  // namespace vexor::bind

// NB_MODULE as nanobind defines it, with finish_module run after the body, so
// no module can leave a function that inspect cannot read.
#undef NB_MODULE
#define NB_MODULE(name, variable) VEXOR_NB_MODULE_IMPL(name, variable, NB_CONCAT(vexor_module_body_, name))
#define VEXOR_NB_MODULE_IMPL(name, variable, body) \
  static void body(::nanobind::module_& variable); \
  NB_MODULE_IMPL(name, vexor_module_) {            \
    body(vexor_module_);                           \
    ::vexor::bind::finish_module(vexor_module_);   \
  }                                                \
  static void body(::nanobind::module_& variable)
