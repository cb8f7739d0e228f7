// The Python face of Task<T>: a coroutine object that drives a C++ frame.
//
// The object is its own await-iterator (like a generator-based coroutine), so
// Python's `await`, asyncio's tasks and `yield from` reach it through the
// am_send slot without a per-await wrapper. While the frame is suspended on a
// Python awaitable, send/throw go to that awaitable's iterator first, exactly
// as `yield from` delegates; the frame resumes only when the iterator has
// returned or raised.
#include "vexor/bind/task.hpp"

#include <structmember.h>

#include "vexor/bind/common.hpp"
#include "vexor/bind/py.hpp"

namespace vexor::bind {
namespace task_detail {
namespace {

// created: the frame has never been resumed. suspended: promise->current holds the iterator that
// last yielded. running: the frame or an iterator it awaits is executing, and re-entry is refused.
// finished: the frame is gone.
enum class State : unsigned char { created, suspended, running, finished };

// Owns the C++ frame. The promise lives inside that frame, so both pointers are cleared together
// and the promise must not be read once the frame is destroyed.
struct CoroObject {
  PyObject_HEAD std::coroutine_handle<> frame;
  PromiseBase* promise;
  PyObject* name;
  PyObject* qualname;
  PyObject* weakrefs;
  State state;
};

PyTypeObject* g_type = nullptr;
Pinned g_rethrow;  // translates the pending C++ exception through nanobind
// Points at the exception being translated, which is translate_error's own parameter, and is null
// outside such a call. The function in g_rethrow reads it.
std::exception_ptr* g_pending = nullptr;

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

void destroy_frame(CoroObject* c) noexcept {
  if (c->frame) {
    // The fields are cleared before destroy() because destructors in the frame can run Python code
    // that reaches this object again; it then finds no frame instead of destroying it twice.
    std::coroutine_handle<> f = c->frame;
    c->frame = {};
    c->promise = nullptr;
    f.destroy();
  }
}

}  // namespace

// Leaves a Python error set for `e`. A nb::python_error is restored directly; another type is
// thrown from inside a nanobind function so that nanobind picks the Python type, for example
// IndexError for std::out_of_range.
void translate_error(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (nb::python_error& err) {
    err.restore();
  } catch (...) {
    if (!g_rethrow) {
      try {
        g_rethrow = nb::cpp_function([]() { std::rethrow_exception(*g_pending); });
      } catch (...) {
        PyErr_SetString(PyExc_SystemError,
                        "coroutine failed with a C++ exception that could not be translated");
        return;
      }
    }
    // Calls can nest if the translation itself runs Python code, so the outer pointer is put back
    // afterwards. Leaving &e in place would keep the address of a parameter that dies on return.
    std::exception_ptr* saved = g_pending;
    g_pending = &e;
    PyObject* r = PyObject_CallNoArgs(g_rethrow.get().ptr());
    g_pending = saved;
    // The call normally fails, which is how the error gets set, so `r` is usually null.
    Py_XDECREF(r);
  }
}

namespace {

// Raises the C++ exception `e` as the Python error nanobind would make of it.
void restore_error(std::exception_ptr e) noexcept {
  translate_error(e);
  // A StopIteration leaving a coroutine would read as its return value.
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // The cause must be an exception instance, and a fetched error may still be a bare type with
    // its argument.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    PyObject* replacement = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
    if (replacement) {
      // PyException_SetCause steals a reference too, so the fetched one is not enough for both
      // calls.
      Py_INCREF(value);
      PyException_SetCause(replacement, value);
      PyException_SetContext(replacement, value);  // steals `value`
      PyErr_SetObject(PyExc_RuntimeError, replacement);
      Py_DECREF(replacement);
    }
    Py_DECREF(type);
    Py_XDECREF(tb);
  }
}

// StopIteration carrying `value` (a tuple or an exception stays itself).
void set_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    PyErr_SetNone(PyExc_StopIteration);
    return;
  }
  // The instance is built here because PyErr_SetObject would unpack a tuple into arguments: (1, 2)
  // would become StopIteration(1, 2), whose value is 1.
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (!exc) return;
  PyErr_SetObject(PyExc_StopIteration, exc);
  Py_DECREF(exc);
}

// Takes the result of an iterator that finished (returned or raised) into `d`.
void deliver(Delegation* d, PySendResult r, PyObject* res) noexcept {
  // An invalid iter marks the await as over, which close_suspended and get_await test for. In the
  // error case the Python error must still be set on entry, and `res` is not used.
  d->iter = nb::object();
  if (r == PYGEN_RETURN) {
    d->value = nb::steal(res);
  } else {
    d->error.emplace();
  }
}

// The frame has finished: hand out its result or raise its error.
PySendResult finish(CoroObject* c, PyObject** out) noexcept {
  c->state = State::finished;
  PromiseBase* p = c->promise;
  // Both are moved out first because destroy_frame frees the promise along with the frame.
  std::exception_ptr error = std::move(p->error);
  nb::object result = std::move(p->result);
  destroy_frame(c);
  if (error) {
    result = nb::object();
    // The error is set only after the frame is gone, so destructors that call Python do not run
    // with it pending.
    restore_error(std::move(error));
    *out = nullptr;
    return PYGEN_ERROR;
  }
  *out = result.is_valid() ? result.release().ptr() : Py_NewRef(Py_None);
  return PYGEN_RETURN;
}

// Resumes the frame, and starts every await it reaches, until an awaited
// iterator yields (the value goes to our caller) or the frame finishes.
PySendResult run(CoroObject* c, PyObject** out) noexcept {
  // Awaits that finish without yielding are handled by looping, so a long chain of them does not
  // grow the stack. If an iterator yields A and later returns 5, this call returns A to the
  // caller; the later send delivers 5 and calls run() again to resume the frame.
  for (;;) {
    // The frame has to set current again before it suspends: a frame that is not done is taken to
    // be waiting on an iterator, and `d` is used without a check.
    c->promise->current = nullptr;
    c->frame.resume();
    if (c->frame.done()) return finish(c, out);
    Delegation* d = c->promise->current;
    PyObject* res = nullptr;
    // A generator or coroutine that has not started accepts only None as its first value.
    PySendResult r = PyIter_Send(d->iter.ptr(), Py_None, &res);
    if (r == PYGEN_NEXT) {
      c->state = State::suspended;
      *out = res;
      return PYGEN_NEXT;
    }
    deliver(d, r, res);
  }
}

// Refuses re-entry, as when an awaited object calls send() on the very coroutine that awaits it.
// Resuming a C++ frame that is not suspended is undefined behaviour.
bool enter(CoroObject* c) {
  if (c->state == State::running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return false;
  }
  return true;
}

PySendResult coro_send(CoroObject* c, PyObject* value, PyObject** out) noexcept {
  *out = nullptr;
  if (!enter(c)) return PYGEN_ERROR;
  switch (c->state) {
    case State::finished:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case State::created:
      // The state stays created on this error, so a later send(None) can still start the
      // coroutine.
      if (value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      c->state = State::running;
      return run(c, out);
    // Only suspended gets here, since enter() has turned running away. The value goes to the
    // awaited iterator and not to the frame, which stays where it is for as long as the iterator
    // keeps yielding.
    default: {
      c->state = State::running;
      Delegation* d = c->promise->current;
      PyObject* res = nullptr;
      PySendResult r = PyIter_Send(d->iter.ptr(), value, &res);
      if (r == PYGEN_NEXT) {
        c->state = State::suspended;
        *out = res;
        return PYGEN_NEXT;
      }
      deliver(d, r, res);
      return run(c, out);
    }
  }
}

// Calls iter.close() if it has one (as `yield from` does on GeneratorExit).
int close_iter(PyObject* iter) {
  // A result of -1 means that close() itself raised and its error is still set. A missing method
  // counts as closed; a lookup that fails in another way is reported as unraisable and counts as
  // closed too.
  PyObject* meth = PyObject_GetAttrString(iter, "close");
  if (!meth) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      return 0;
    }
    PyErr_WriteUnraisable(iter);
    return 0;
  }
  PyObject* r = PyObject_CallNoArgs(meth);
  Py_DECREF(meth);
  if (!r) return -1;
  Py_DECREF(r);
  return 0;
}

// throw(exc) with exc an exception instance, normalised by the caller.
PyObject* coro_throw_exc(CoroObject* c, PyObject* exc) {
  // The result follows m_send: a yielded value is returned, and the coroutine's return value
  // leaves as StopIteration. The reference to `exc` stays with the caller.
  if (!enter(c)) return nullptr;
  if (c->state != State::suspended) {
    // Not started: the exception is raised at the start and the coroutine
    // is done. Finished: it is simply raised.
    if (c->state == State::created) {
      c->state = State::finished;
      destroy_frame(c);
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    return nullptr;
  }
  // Set before the iterator is called, so that Python code in its throw() or close() cannot drive
  // this coroutine again.
  c->state = State::running;
  Delegation* d = c->promise->current;
  PyObject* iter = d->iter.ptr();
  // GeneratorExit closes the awaited iterator instead of being thrown into it. If close() raises,
  // that error takes the place of the GeneratorExit. In both cases the await ends with an error
  // and run() below resumes the frame.
  if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
    if (close_iter(iter) == 0) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    deliver(d, PYGEN_ERROR, nullptr);
  } else {
    PyObject* meth = PyObject_GetAttrString(iter, "throw");
    if (!meth) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        deliver(d, PYGEN_ERROR, nullptr);
      } else {
        // An iterator without throw() has no way to handle the exception, so the exception counts
        // as raised by the await itself.
        PyErr_Clear();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        deliver(d, PYGEN_ERROR, nullptr);
      }
    } else {
      PyObject* res = PyObject_CallOneArg(meth, exc);
      Py_DECREF(meth);
      if (res) {
        c->state = State::suspended;
        return res;  // the awaitable handled it and yields again
      }
      // The iterator caught the exception and then returned, so this is a result and not a
      // failure: StopIteration(5) is delivered to the frame as the value 5.
      if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        PyObject* ret = value ? PyObject_GetAttrString(value, "value") : Py_NewRef(Py_None);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        if (ret) {
          deliver(d, PYGEN_RETURN, ret);
        } else {
          deliver(d, PYGEN_ERROR, nullptr);
        }
      } else {
        deliver(d, PYGEN_ERROR, nullptr);
      }
    }
  }
  // The await is over on each path that gets here, with its value or error delivered, so the frame
  // can go on.
  PyObject* out = nullptr;
  PySendResult r = run(c, &out);
  if (r == PYGEN_NEXT) return out;
  if (r == PYGEN_RETURN) {
    set_stop_iteration(out);
    Py_DECREF(out);
  }
  return nullptr;
}

// Closes a suspended frame: the awaited iterator is closed, then the frame
// is destroyed. Returns -1 with an error set when the iterator's close failed.
int close_suspended(CoroObject* c) {
  // The frame is not resumed, so its body sees no GeneratorExit; only the destructors of what it
  // still holds run.
  Delegation* d = c->promise->current;
  // Makes enter() refuse calls that come back from the iterator's close(), and makes tp_finalize
  // leave the object alone meanwhile.
  c->state = State::running;
  int rc = d->iter.is_valid() ? close_iter(d->iter.ptr()) : 0;
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Destructors in the frame may run Python code, which must not start with an error pending and
  // could overwrite it.
  if (rc < 0) PyErr_Fetch(&type, &value, &tb);
  destroy_frame(c);
  c->state = State::finished;
  if (rc < 0) PyErr_Restore(type, value, tb);
  return rc;
}

// ------------------------------------------------------------ type slots ---

PySendResult am_send(PyObject* self, PyObject* arg, PyObject** out) {
  return coro_send(as_coro(self), arg, out);
}

PyObject* am_await(PyObject* self) { return Py_NewRef(self); }

PyObject* tp_iternext(PyObject* self) {
  PyObject* out = nullptr;
  PySendResult r = coro_send(as_coro(self), Py_None, &out);
  if (r == PYGEN_NEXT) return out;
  if (r == PYGEN_RETURN) {
    // For None, a null return without an exception is enough, since the tp_iternext protocol reads
    // it as the end. m_send has to set StopIteration even then, because a method may not return
    // null without an error.
    if (out != Py_None) set_stop_iteration(out);
    Py_DECREF(out);
  }
  return nullptr;
}

PyObject* m_send(PyObject* self, PyObject* arg) {
  PyObject* out = nullptr;
  PySendResult r = coro_send(as_coro(self), arg, &out);
  if (r == PYGEN_NEXT) return out;
  if (r == PYGEN_RETURN) {
    set_stop_iteration(out);
    Py_DECREF(out);
  }
  return nullptr;
}

// Reduces the accepted forms to one exception instance: throw(ValueError("x")) and
// throw(ValueError, "x") reach coro_throw_exc alike. A traceback, if given, is attached to that
// instance.
PyObject* m_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  if (tb != Py_None && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* exc = nullptr;
  if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(typ);
  } else if (PyExceptionClass_Check(typ)) {
    // PyErr_NormalizeException replaces the references it is given, so it needs owned ones. With
    // ValueError and "x", `v` becomes ValueError("x"); with None as the value, the class is called
    // without arguments.
    PyObject *t = Py_NewRef(typ), *v = Py_NewRef(val), *b = nullptr;
    PyErr_NormalizeException(&t, &v, &b);
    Py_XDECREF(b);
    Py_DECREF(t);
    if (!v || PyErr_Occurred()) {
      Py_XDECREF(v);
      return nullptr;
    }
    exc = v;
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (tb != Py_None) PyException_SetTraceback(exc, tb);
  PyObject* r = coro_throw_exc(as_coro(self), exc);
  Py_DECREF(exc);
  return r;
}

PyObject* m_close(PyObject* self, PyObject*) {
  CoroObject* c = as_coro(self);
  if (!enter(c)) return nullptr;
  if (c->state == State::suspended) {
    if (close_suspended(c) < 0) return nullptr;
  } else {
    // A coroutine that never started is simply destroyed, and as its frame is gone, tp_finalize
    // gives no "never awaited" warning later. On a finished one this does nothing.
    destroy_frame(c);
    c->state = State::finished;
  }
  Py_RETURN_NONE;
}

void tp_finalize(PyObject* self) {
  CoroObject* c = as_coro(self);
  if (!c->frame || c->state == State::running) return;
  PyObject *type, *value, *tb;
  // An object can be finalised while an exception is propagating, so that exception is put aside
  // and restored at the end.
  PyErr_Fetch(&type, &value, &tb);
  if (c->state == State::created) {
    destroy_frame(c);
    c->state = State::finished;
    // The result is negative when warnings are turned into errors. A finaliser has no caller to
    // raise to, so the error is reported as unraisable.
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", c->qualname) < 0) {
      PyErr_WriteUnraisable(self);
    }
  } else if (c->state == State::suspended) {
    if (close_suspended(c) < 0) PyErr_WriteUnraisable(self);
  }
  PyErr_Restore(type, value, tb);
}

int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroObject* c = as_coro(self);
  // An instance of a heap type owns a reference to its type, which the collector has to know
  // about; tp_dealloc gives it back.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->name);
  Py_VISIT(c->qualname);
  // The promise can be read only while the frame lives. Py_VISIT skips null, so an unset iterator
  // or result needs no test.
  if (c->frame && c->promise) {
    if (c->promise->current) Py_VISIT(c->promise->current->iter.ptr());
    Py_VISIT(c->promise->result.ptr());
  }
  return 0;
}

int tp_clear(PyObject* self) {
  CoroObject* c = as_coro(self);
  // A running frame is still executing and cannot be destroyed from here. A suspended one has
  // normally been closed already, because the collector calls tp_finalize before tp_clear.
  if (c->state != State::running) {
    destroy_frame(c);
    c->state = State::finished;
  }
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  return 0;
}

void tp_dealloc(PyObject* self) {
  CoroObject* c = as_coro(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // Only a frame still alive has anything to finalise (a warning, closing
  // the awaited object); a finished coroutine, the usual case, skips the
  // finaliser's resurrection dance.
  if (c->frame && c->state != State::running && PyObject_CallFinalizerFromDealloc(self) < 0)
    return;  // resurrected
  if (c->weakrefs) PyObject_ClearWeakRefs(self);
  destroy_frame(c);
  Py_CLEAR(c->name);
  Py_CLEAR(c->qualname);
  PyObject_GC_Del(self);
  Py_DECREF(tp);
}

PyObject* tp_repr(PyObject* self) {
  return PyUnicode_FromFormat("<vexor coroutine object %S at %p>", as_coro(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_coro(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_coro(self)->qualname); }
int set_text(PyObject* self, PyObject* value, PyObject** slot, const char* what) {
  // `value` is null when Python code deletes the attribute, which is refused like a value that is
  // not a string.
  if (!value || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  // Py_SETREF stores the new string before it releases the old one, so the slot does not point at
  // a freed object in between.
  Py_SETREF(*slot, Py_NewRef(value));
  (void)self;
  return 0;
}
int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(self, value, &as_coro(self)->name, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(self, value, &as_coro(self)->qualname, "__qualname__");
}
PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(as_coro(self)->state == State::running);
}
PyObject* get_await(PyObject* self, void*) {
  CoroObject* c = as_coro(self);
  // While the coroutine is running this gives None, even if the code now executing belongs to the
  // awaited iterator.
  if (c->state == State::suspended && c->promise && c->promise->current &&
      c->promise->current->iter.is_valid()) {
    return Py_NewRef(c->promise->current->iter.ptr());
  }
  Py_RETURN_NONE;
}
PyObject* get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(as_coro(self)->state == State::suspended);
}

PyMethodDef methods[] = {
    {"send", (PyCFunction)m_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", (PyCFunction)(void (*)(void))m_throw, METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated "
     "value or raise StopIteration."},
    {"close", (PyCFunction)m_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr}};

// The cr_ names are those of Python's own coroutine objects, so code that inspects coroutines can
// read them here as well.
PyGetSetDef getset[] = {{"__name__", get_name, set_name, nullptr, nullptr},
                        {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
                        {"cr_running", get_running, nullptr, nullptr, nullptr},
                        {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
                        {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
                        {nullptr, nullptr, nullptr, nullptr, nullptr}};

// PyType_FromSpec reads this special member to learn where the weak reference list is kept;
// without it the type would not support weak references.
PyMemberDef members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyTypeObject* coroutine_type() {
  if (g_type) return g_type;
  PyType_Slot slots[] = {{Py_am_await, (void*)am_await},
                         {Py_am_send, (void*)am_send},
                         {Py_tp_iternext, (void*)tp_iternext},
                         {Py_tp_methods, methods},
                         {Py_tp_getset, getset},
                         {Py_tp_members, members},
                         {Py_tp_finalize, (void*)tp_finalize},
                         {Py_tp_traverse, (void*)tp_traverse},
                         {Py_tp_clear, (void*)tp_clear},
                         {Py_tp_dealloc, (void*)tp_dealloc},
                         {Py_tp_repr, (void*)tp_repr},
                         {Py_tp_doc, (void*)"A coroutine whose body is C++."},
                         {0, nullptr}};
  PyType_Spec spec = {"vexor_train.coroutine", sizeof(CoroObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) throw nb::python_error();
  g_type = reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
  return g_type;
}

Pinned g_default_name;

}  // namespace

// Takes ownership of the frame: it ends up in the new object or, on failure, is destroyed before
// the exception leaves. The caller must not destroy it in either case.
nb::object make_coroutine(std::coroutine_handle<> frame, PromiseBase* promise) {
  PyTypeObject* tp;
  try {
    tp = coroutine_type();
    if (!g_default_name) g_default_name = nb::str("task");
  } catch (...) {
    frame.destroy();
    throw;
  }
  CoroObject* c = PyObject_GC_New(CoroObject, tp);
  if (!c) {
    frame.destroy();
    throw nb::python_error();
  }
  c->frame = frame;
  c->promise = promise;
  c->name = Py_NewRef(g_default_name.get().ptr());
  c->qualname = Py_NewRef(g_default_name.get().ptr());
  c->weakrefs = nullptr;
  c->state = State::created;
  // PyObject_GC_New does not initialise these fields and tp_traverse reads them, so tracking comes
  // after the last one is set.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(c));
  return nb::steal(reinterpret_cast<PyObject*>(c));
}

// Finds the iterator as Python's `await` does and returns an owned reference to it. Coroutines are
// their own iterators; other objects are asked through am_await, the slot that a Python class's
// __await__ fills.
nb::object await_iter(nb::handle awaitable) {
  PyObject* o = awaitable.ptr();
  PyTypeObject* t = Py_TYPE(o);
  if (PyCoro_CheckExact(o)) return nb::borrow(o);
  // g_type is null until the first coroutine is made, and then no object matches. Comparing exact
  // types is enough, as the type does not allow subclasses.
  if (t == g_type) return nb::borrow(o);
  if (PyGen_CheckExact(o)) {
    // A generator-based coroutine (types.coroutine) is its own iterator.
    PyObject* code = PyObject_GetAttrString(o, "gi_code");
    if (!code) throw nb::python_error();
    PyObject* flags = PyObject_GetAttrString(code, "co_flags");
    Py_DECREF(code);
    if (!flags) throw nb::python_error();
    long f = PyLong_AsLong(flags);
    Py_DECREF(flags);
    if (f & CO_ITERABLE_COROUTINE) return nb::borrow(o);
  }
  unaryfunc getter = t->tp_as_async ? t->tp_as_async->am_await : nullptr;
  if (!getter) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
    throw nb::python_error();
  }
  PyObject* it = getter(o);
  if (!it) throw nb::python_error();
  if (PyCoro_CheckExact(it)) {
    Py_DECREF(it);
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    throw nb::python_error();
  }
  if (!PyIter_Check(it)) {
    // The message reads the name from the object's type, so the reference is dropped only
    // afterwards.
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
    Py_DECREF(it);
    throw nb::python_error();
  }
  return nb::steal(it);
}

}  // namespace task_detail
}  // namespace vexor::bind
