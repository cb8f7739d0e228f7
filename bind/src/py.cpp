/*
 * Gives C++ code Python's own operations: item access, attribute tests, comparison, addition,
 * global name lookup and recursion limits. Failures in the C API become C++ exceptions that carry
 * the Python error. Globals must be bound to its module before the first read, and RecursionGuard
 * checks both the interpreter's depth count and the thread's real stack.
 */
#include "vexor/bind/py.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace vexor::bind {

namespace {

nb::object checked(PyObject* result) {
  if (!result) throw nb::python_error();
  return nb::steal(result);
}

// For C API calls that answer 1, 0, or -1 with an error set.
bool checked_bool(int result) {
  if (result < 0) throw nb::python_error();
  return result == 1;
}

}  // namespace

bool contains(nb::handle container, nb::handle item) {
  return checked_bool(PySequence_Contains(container.ptr(), item.ptr()));
}

bool contains(nb::handle container, const char* key) { return contains(container, nb::str(key)); }

nb::object getitem(nb::handle container, nb::handle key) {
  return checked(PyObject_GetItem(container.ptr(), key.ptr()));
}

nb::object getitem(nb::handle container, const char* key) { return getitem(container, nb::str(key)); }

nb::object get(nb::handle mapping, nb::handle key, nb::handle fallback) {
  // Only an exact dict takes the short path; a subclass may define its own get, so it is called as
  // a method.
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (value) return nb::borrow(value);
    // A null result means either a missing key or a failed hash or comparison; only the error flag
    // tells them apart.
    if (PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(fallback);
  }
  return mapping.attr("get")(key, fallback);
}

nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
  return get(mapping, nb::str(key), fallback);
}

bool hasattr(nb::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value) {
    Py_DECREF(value);
    return true;
  }
  // Only AttributeError means absent; an error raised inside a property reaches the caller.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return false;
}

bool compare(nb::handle a, nb::handle b, int op) {
  nb::object result = checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
  if (result.ptr() == Py_True) return true;
  if (result.ptr() == Py_False) return false;
  // A comparison may return any object, such as an array; its truth value is then asked, which may
  // itself raise.
  return truthy(result);
}

nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }

nb::object iadd(nb::handle a, nb::handle b) { return checked(PyNumber_InPlaceAdd(a.ptr(), b.ptr())); }

void Globals::bind(nb::handle module) {
  module_ = module;
  dict_ = module.attr("__dict__");
  builtins_ = nb::module_::import_("builtins").attr("__dict__");
}

nb::object Globals::operator()(const char* name) const {
  if (!dict_) raise_runtime_error(std::string("global '") + name + "' read before its module was bound");
  // Names are the module's fixed ones: interned, so no string is made and
  // hashed on every read.
  nb::handle key = interned(name);
  // Module names hide builtins, as in Python. Both dicts are read on every call, so a rebound
  // global is seen at once.
  for (nb::handle scope : {dict_.get(), builtins_.get()}) {
    PyObject* value = PyDict_GetItemWithError(scope.ptr(), key.ptr());
    if (value) return nb::borrow(value);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  // As Python raises it: the message, and the name on the error.
  std::string message = std::string("name '") + name + "' is not defined";
  nb::object error = nb::handle(PyExc_NameError)(message, nb::arg("name") = key);
  PyErr_SetObject(PyExc_NameError, error.ptr());
  throw nb::python_error();
}

namespace {

// The lowest stack address a walk may reach on this thread: the end of the
// thread's stack plus a reserve for the Python and library code that runs
// below the deepest level. Zero when the stack cannot be told.
std::uintptr_t stack_floor() {
  // Worked out once per thread, since each thread has its own stack.
  thread_local std::uintptr_t floor = [] {
    std::uintptr_t at = 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* low = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &low, &size) == 0 && low && size) {
        // An 8 MiB stack reserves 256 KiB; a 512 KiB one reserves a quarter, 128 KiB, so a small
        // stack is not mostly reserve.
        std::size_t reserve = std::min<std::size_t>(std::size_t{256} << 10, size / 4);
        at = reinterpret_cast<std::uintptr_t>(low) + reserve;
      }
      pthread_attr_destroy(&attr);
    }
    return at;
  }();
  return floor;
}

}  // namespace

void raise_recursion_error(const char* where) {
  PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
  throw nb::python_error();
}

RecursionGuard::RecursionGuard(const char* where) {
  if (Py_EnterRecursiveCall(where)) throw nb::python_error();
  // The stack grows downwards, so an address below the floor is too deep. A floor of zero never
  // triggers, which leaves just the interpreter's count.
  if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_floor()) {
    // A constructor that throws gets no destructor call, so the level entered above is given back
    // here.
    Py_LeaveRecursiveCall();
    raise_recursion_error(where);
  }
}

}  // namespace vexor::bind
