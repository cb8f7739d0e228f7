/*
 * Holds a Python lock for a scope; held_ makes release() and the destructor give it back at most
 * once.
 */
#include "vexor/bind/lock_hold.hpp"

namespace vexor::bind {

LockHold::LockHold(nb::handle lock) : lock_(nb::borrow(lock)) {
  lock_.attr("acquire")();
  held_ = true;
}

LockHold::~LockHold() {
  if (!held_) return;
  held_ = false;
  PyObject *type, *value, *tb;
  // A pending Python error is set aside across the call.
  PyErr_Fetch(&type, &value, &tb);
  PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
  if (!r) PyErr_Clear();
  Py_XDECREF(r);
  PyErr_Restore(type, value, tb);
}

void LockHold::release() {
  if (!held_) return;
  held_ = false;
  lock_.attr("release")();
}

}  // namespace vexor::bind
