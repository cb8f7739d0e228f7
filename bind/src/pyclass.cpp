#include "vexor/bind/pyclass.hpp"

namespace vexor::bind {

nb::list Sig::params() const {
  nb::object empty = adapter().attr("EMPTY");
  nb::list out;
  for (const auto& it : items_) {
    out.append(nb::make_tuple(it.name, it.kind, it.def.is_valid() ? it.def : empty));
  }
  return out;
}

nb::object super_(nb::handle cls, nb::handle self) {
  return nb::borrow(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, self);
}

nb::module_ adapter() { return nb::module_::import_("vexor_train._adapter"); }

PyClass::PyClass(nb::handle module, const char* name, std::initializer_list<nb::handle> bases)
    : PyClass(module, name, [&] {
        nb::list l;
        for (nb::handle b : bases) l.append(b);
        return nb::tuple(l);
      }()) {}

PyClass::PyClass(nb::handle module, const char* name, nb::tuple bases)
    : module_(nb::borrow(module)), name_(name), bases_(bases) {
  module_name_ = nb::cast<std::string>(module.attr("__name__"));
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

PyClass& PyClass::field(const char* name, nb::handle annotation, nb::handle default_value) {
  if (cls_.is_valid()) {
    raise_runtime_error("Field '" + std::string(name) + "' of " + name_ + " must be declared before the class is created");
  }
  nb::object annotations;
  if (ns_.contains("__annotations__")) {
    annotations = ns_["__annotations__"];
  } else {
    annotations = nb::dict();
    ns_["__annotations__"] = annotations;
  }
  annotations[name] = annotation;
  if (default_value.is_valid()) ns_[name] = default_value;
  return *this;
}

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

nb::object PyClass::wrap(nb::handle impl, const char* name, bool is_async, nb::handle params, bool kw_by_name) {
  return wrap_with(module_, name, name_ + "." + name, impl, is_async ? "async_function" : "function", params,
                   kw_by_name);
}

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
  nb::handle meta = bases_.size() ? nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(bases_[0].ptr())))
                                  : nb::handle(reinterpret_cast<PyObject*>(&PyType_Type));
  nb::tuple bases = bases_.size() ? bases_ : nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  nb::tuple args = nb::make_tuple(name_, bases, ns_);
  PyObject* made = PyObject_Call(meta.ptr(), args.ptr(), class_kwargs.ptr());
  if (!made) throw nb::python_error();
  cls_ = nb::steal(made);
  nb::setattr(module_, name_.c_str(), cls_);
  return cls_;
}

namespace detail {

namespace {

void release_direct(PyObject* capsule) {
  delete static_cast<DirectCall*>(PyCapsule_GetPointer(capsule, nullptr));
}

PyObject* direct_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  auto* call = static_cast<DirectCall*>(PyCapsule_GetPointer(self, nullptr));
  if (!call) return nullptr;
  if (nargs != call->argc) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", call->name.c_str(),
                 call->argc, nargs);
    return nullptr;
  }
  try {
    return call->call(args);
  } catch (nb::python_error& e) {
    e.restore();
  } catch (...) {
    task_detail::translate_error(std::current_exception());
  }
  return nullptr;
}

}  // namespace

nb::object make_direct(std::unique_ptr<DirectCall> call) {
  DirectCall* c = call.get();
  c->def.ml_name = c->name.c_str();
  c->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&direct_entry));
  c->def.ml_flags = METH_FASTCALL;
  c->def.ml_doc = nullptr;
  PyObject* capsule = PyCapsule_New(c, nullptr, &release_direct);
  if (!capsule) throw nb::python_error();
  call.release();  // owned by the capsule from here on
  nb::object holder = nb::steal(capsule);
  PyObject* fn = PyCFunction_NewEx(&c->def, capsule, nullptr);
  if (!fn) throw nb::python_error();
  return nb::steal(fn);
}

}  // namespace detail

}  // namespace vexor::bind

