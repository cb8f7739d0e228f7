/*
 * Builds Python classes from C++ and makes the functions that go into them. PyClass gathers fields
 * and methods in a namespace dict until finish() calls the metaclass; after that, attributes are
 * set on the class itself. A DirectCall becomes a builtin function whose self is a capsule owning
 * it. fast_method pairs such a function with a Python one: plain calls with the exact argument
 * count go straight to C++, and the others go to the Python function.
 */
#include "vexor/bind/pyclass.hpp"

#include <structmember.h>

namespace vexor::bind {

nb::list Sig::params() const {
  nb::object empty = adapter().attr("EMPTY");
  nb::list out;
  for (const auto& it : items_) {
    // A parameter with no default gets the EMPTY marker, so that a default of None stays distinct
    // from none at all.
    out.append(nb::make_tuple(it.name, it.kind, it.def.is_valid() ? it.def : empty));
  }
  return out;
}

// The two-argument form, because super() without arguments needs the calling Python method's
// frame.
nb::object super_(nb::handle cls, nb::handle self) {
  return nb::borrow(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, self);
}

nb::module_ adapter() { return nb::module_::import_("vexor_train._adapter"); }

void finish_module(nb::handle module) { adapter().attr("finish_module")(module); }

PyClass::PyClass(nb::handle module, const char* name, std::initializer_list<nb::handle> bases)
    : PyClass(module, name, [&] {
        nb::list l;
        for (nb::handle b : bases) l.append(b);
        return nb::tuple(l);
      }()) {}

PyClass::PyClass(nb::handle module, const char* name, nb::tuple bases)
    : module_(nb::borrow(module)), name_(name), bases_(bases) {
  module_name_ = nb::cast<std::string>(module.attr("__name__"));
  // Set by hand: a class made by calling its metaclass from C++ has no class body to fill these
  // in.
  ns_["__module__"] = module_name_;
  ns_["__qualname__"] = name_;
}

PyClass& PyClass::doc(const char* text) {
  if (cls_.is_valid()) {
    cls_.attr("__doc__") = text;
  } else {
    ns_["__doc__"] = text;
  }
  return *this;
}

// Fields go into __annotations__, which class creation may read, so declaring one after finish()
// is an error.
PyClass& PyClass::field(const char* name, nb::handle annotation, nb::handle default_value) {
  if (cls_.is_valid()) {
    raise_runtime_error("Field '" + std::string(name) + "' of " + name_ +
                        " must be declared before the class is created");
  }
  nb::object annotations;
  if (ns_.contains("__annotations__")) {
    annotations = ns_["__annotations__"];
  } else {
    annotations = nb::dict();
    ns_["__annotations__"] = annotations;
  }
  annotations[name] = annotation;
  // Without a default the name is only annotated, and no class attribute is made.
  if (default_value.is_valid()) ns_[name] = default_value;
  return *this;
}

// Works on either side of finish(): before it the value joins the namespace, after it the value is
// set on the class.
PyClass& PyClass::attr(const char* name, nb::handle value) {
  if (cls_.is_valid()) {
    nb::setattr(cls_, name, value);
  } else {
    ns_[name] = value;
  }
  return *this;
}

nb::object PyClass::wrap_with(nb::handle module, const std::string& name, const std::string& qualname,
                              nb::handle impl, const char* factory, nb::handle params, bool kw_by_name) {
  nb::object mod_name = module.attr("__name__");
  nb::object doc = nb::getattr(impl, "__doc__", nb::none());
  return adapter().attr(factory)(impl, name, qualname, mod_name, doc, params, nb::bool_(kw_by_name));
}

// The qualified name joins class and method, so "run" on a class "Job" becomes "Job.run".
nb::object PyClass::wrap(nb::handle impl, const char* name, bool is_async, nb::handle params,
                         bool kw_by_name) {
  return wrap_with(module_, name, name_ + "." + name, impl, is_async ? "async_function" : "function", params,
                   kw_by_name);
}

// Applies the decorator Python code would write above the method, then stores the result through
// attr().
PyClass& PyClass::put(const char* name, nb::object fn, Kind kind) {
  nb::object builtins = nb::module_::import_("builtins");
  nb::object value = fn;
  switch (kind) {
    case Kind::plain:
      break;
    case Kind::classmethod:
      value = builtins.attr("classmethod")(fn);
      break;
    case Kind::staticmethod:
      value = builtins.attr("staticmethod")(fn);
      break;
    case Kind::property:
      value = builtins.attr("property")(fn);
      break;
  }
  return attr(name, value);
}

nb::object PyClass::finish() { return finish(nb::dict()); }

nb::object PyClass::finish(nb::dict class_kwargs) {
  // The first base's type serves as the metaclass, so a base with a custom one has its class
  // creation run; with no bases it is plain type.
  nb::handle meta = bases_.size() ? nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr())))
                                  : nb::handle(reinterpret_cast<PyObject*>(&PyType_Type));
  nb::tuple bases =
      bases_.size() ? bases_ : nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  nb::tuple args = nb::make_tuple(name_, bases, ns_);
  PyObject* made = PyObject_Call(meta.ptr(), args.ptr(), class_kwargs.ptr());
  if (!made) throw nb::python_error();
  cls_ = nb::steal(made);
  // Published under its name in the module, as a class statement would do.
  nb::setattr(module_, name_.c_str(), cls_);
  return cls_;
}

namespace detail {

namespace {

void release_direct(PyObject* capsule) {
  delete static_cast<DirectCall*>(PyCapsule_GetPointer(capsule, nullptr));
}

// The entry point shared by all direct functions; the capsule passed as self tells which
// DirectCall to run. Python sees a null return with an error set on failure.
PyObject* direct_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  auto* call = static_cast<DirectCall*>(PyCapsule_GetPointer(self, nullptr));
  if (!call) return nullptr;
  // The implementation reads args by position without a count, so a wrong number must stop here.
  // With argc 2 and three arguments given, a TypeError is raised.
  if (nargs != call->argc) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given",
                 call->name.c_str(), call->argc, nargs);
    return nullptr;
  }
  try {
    return call->call(args);
  } catch (nb::python_error& e) {
    e.restore();
  } catch (...) {
    // No C++ exception may cross the interpreter's C frames, so the rest are turned into Python
    // errors as well.
    task_detail::translate_error(std::current_exception());
  }
  return nullptr;
}

}  // namespace

nb::object make_direct(std::unique_ptr<DirectCall> call) {
  DirectCall* c = call.get();
  // The method definition points into the DirectCall's own name, and the function keeps a pointer
  // to that definition. Both stay valid because the function holds the capsule, which owns the
  // DirectCall; the name must not change from here on.
  c->def.ml_name = c->name.c_str();
  c->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&direct_entry));
  c->def.ml_flags = METH_FASTCALL;
  c->def.ml_doc = nullptr;
  // Made with a null name, so each PyCapsule_GetPointer on it must pass null too.
  PyObject* capsule = PyCapsule_New(c, nullptr, &release_direct);
  if (!capsule) throw nb::python_error();
  call.release();  // owned by the capsule from here on
  // Drops this function's reference on return; the new function holds its own, and if creating it
  // fails the capsule frees the DirectCall.
  nb::object holder = nb::steal(capsule);
  PyObject* fn = PyCFunction_NewEx(&c->def, capsule, nullptr);
  if (!fn) throw nb::python_error();
  return nb::steal(fn);
}

namespace {

// A callable descriptor holding the Python function fn, the direct function impl, and a borrowed
// pointer to the DirectCall that impl keeps alive.
struct FastMethod {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* fn;
  PyObject* impl;  // owns `call`
  DirectCall* call;
  Py_ssize_t argc;  // -1: every call goes through fn
};

FastMethod* as_fast(PyObject* o) { return reinterpret_cast<FastMethod*>(o); }

PyObject* fast_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FastMethod* m = as_fast(self);
  // argc counts self, because the interpreter puts the object first when it calls a method
  // descriptor. With argc 2, obj.m(x) goes straight to C++, while obj.m() and obj.m(x=1) go
  // through fn.
  if (!kwnames && PyVectorcall_NARGS(nargsf) == m->argc) {
    try {
      return m->call->call(args);
    } catch (nb::python_error& e) {
      e.restore();
    } catch (...) {
      task_detail::translate_error(std::current_exception());
    }
    return nullptr;
  }
  // nargsf is passed on whole, since its flag bit as well as the count matters to the callee.
  return PyObject_Vectorcall(m->fn, args, nargsf, kwnames);
}

// Read from the class it gives the Python function; read from an instance, a bound method of that
// function. Stored methods therefore take the fn path, not the direct one.
PyObject* fast_get(PyObject* self, PyObject* obj, PyObject*) {
  FastMethod* m = as_fast(self);
  if (!obj || obj == Py_None) return Py_NewRef(m->fn);
  return PyMethod_New(m->fn, obj);
}

// Anything else read from the attribute itself (its name, code, signature)
// is the function's.
PyObject* fast_getattr(PyObject* self, PyObject* name) { return PyObject_GetAttr(as_fast(self)->fn, name); }

PyObject* fast_repr(PyObject* self) { return PyObject_Repr(as_fast(self)->fn); }

int fast_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type own a reference to it, which the collector must be shown.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_fast(self)->fn);
  Py_VISIT(as_fast(self)->impl);
  return 0;
}

int fast_clear(PyObject* self) {
  FastMethod* m = as_fast(self);
  // Releasing impl may free the DirectCall, so the pointer goes first, and an argc of -1 matches
  // no argument count.
  m->call = nullptr;
  m->argc = -1;
  Py_CLEAR(m->fn);
  Py_CLEAR(m->impl);
  return 0;
}

void fast_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // Untracked first, so the collector cannot visit an object whose fields are being cleared.
  PyObject_GC_UnTrack(self);
  fast_clear(self);
  tp->tp_free(self);
  // The type is released last, as tp_free is read from it just above.
  Py_DECREF(tp);
}

PyTypeObject* fast_method_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  // A type made from a spec states where its vectorcall pointer lies through this special member.
  static PyMemberDef members[] = {
      {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(FastMethod, vectorcall)),
       READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  // An ordinary tp_call is routed to the same vectorcall pointer, so both ways of calling behave
  // alike.
  static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                {Py_tp_descr_get, reinterpret_cast<void*>(fast_get)},
                                {Py_tp_getattro, reinterpret_cast<void*>(fast_getattr)},
                                {Py_tp_repr, reinterpret_cast<void*>(fast_repr)},
                                {Py_tp_traverse, reinterpret_cast<void*>(fast_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(fast_clear)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(fast_dealloc)},
                                {Py_tp_members, members},
                                {0, nullptr}};
  static PyType_Spec spec = {"vexor_train.async_method", sizeof(FastMethod), 0,
                             // Immutable: the interpreter specialises method loads only
                             // through descriptors of immutable types.
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                 Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                 Py_TPFLAGS_IMMUTABLETYPE,
                             slots};
  PyObject* made = PyType_FromSpec(&spec);
  if (!made) throw nb::python_error();
  type = reinterpret_cast<PyTypeObject*>(made);  // kept for the life of the process
  return type;
}

}  // namespace

// impl must come from make_direct: its self is read without a type check and taken to be the
// capsule. argc must equal the DirectCall's count including self, or be -1 to send every call
// through fn, as the fast path does no further check.
nb::object fast_method(nb::handle fn, nb::handle impl, int argc) {
  PyObject* holder = PyCFunction_GET_SELF(impl.ptr());
  auto* call = static_cast<DirectCall*>(PyCapsule_GetPointer(holder, nullptr));
  if (!call) throw nb::python_error();
  FastMethod* m = PyObject_GC_New(FastMethod, fast_method_type());
  if (!m) throw nb::python_error();
  // The allocation leaves these fields unset, so each one is filled in here.
  m->vectorcall = &fast_call;
  m->fn = Py_NewRef(fn.ptr());
  m->impl = Py_NewRef(impl.ptr());
  m->call = call;
  m->argc = argc;
  // Tracked only once complete, since a collection may traverse it from then on.
  PyObject_GC_Track(reinterpret_cast<PyObject*>(m));
  return nb::steal(reinterpret_cast<PyObject*>(m));
}

}  // namespace detail

}  // namespace vexor::bind
