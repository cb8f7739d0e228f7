/*
 * Helpers for reading stream entries whose keys and values may be bytes or text, for JSON through
 * Python's json module, and for holding a Python lock over a C++ scope.
 */
#include "vexor/bind/streams.hpp"

namespace vexor::bind {

namespace {
Late g_dumps("json", "dumps");
Late g_loads("json", "loads");
}  // namespace

nb::object json_dumps_default(nb::handle obj) { return g_dumps(obj); }
nb::object json_loads_default(nb::handle text) { return g_loads(text); }

// Bytes must be valid UTF-8, or UnicodeDecodeError is thrown. Other objects go through str(), so 5
// becomes "5".
nb::object field_text(nb::handle value) {
  PyObject* o = value.ptr();
  if (PyBytes_Check(o)) {
    PyObject* s = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), "strict");
    if (!s) throw nb::python_error();
    return nb::steal(s);
  }
  if (PyUnicode_Check(o)) return nb::borrow(value);
  if (PyByteArray_Check(o) || PyMemoryView_Check(o)) {
    nb::object b = nb::steal(PyBytes_FromObject(o));
    if (!b.is_valid()) throw nb::python_error();
    return field_text(b);
  }
  return nb::str(value);
}

// Tries the bytes key, then the text key. An invalid object means that neither was found, so
// callers must test for it.
nb::object entry_field(nb::handle fields, const char* name) {
  if (PyDict_Check(fields.ptr())) {
    nb::object key = nb::bytes(name);
    PyObject* v = PyDict_GetItemWithError(fields.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    if (!v) {
      nb::object text_key = nb::str(name);
      v = PyDict_GetItemWithError(fields.ptr(), text_key.ptr());
      if (!v && PyErr_Occurred()) throw nb::python_error();
    }
    return v ? nb::borrow(v) : nb::object();
  }
  nb::object getter = nb::borrow(fields).attr("get");
  nb::object v = getter(nb::bytes(name));
  if (v.is_none()) v = getter(nb::str(name));
  return v.is_none() ? nb::object() : v;
}

LockHold::LockHold(nb::handle lock) : lock_(nb::borrow(lock)) {
  lock_.attr("acquire")();
  // Set only once acquire() has returned.
  held_ = true;
}

LockHold::~LockHold() {
  if (!held_) return;
  held_ = false;
  PyObject *type, *value, *tb;
  // The destructor may run during unwinding, so a pending Python error is kept aside while
  // release() is called.
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  PyErr_Restore(type, value, tb);
}

void LockHold::release() {
  if (!held_) return;
  // Cleared first, so the destructor does not release again if this call throws.
  held_ = false;
  lock_.attr("release")();
}

}  // namespace vexor::bind
