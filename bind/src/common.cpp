#include "vexor/bind/common.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>

#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/telemetry.hpp"

namespace vexor::bind {

nb::module_ import(const char* module_name) {
  // A loaded module comes straight from sys.modules; the import machinery
  // runs for a first import, for a module still being initialised (it waits
  // for another thread to finish it), and for a None entry, Python's marker
  // of a blocked import, which it refuses with its own ImportError. An entry
  // need not be a module (a module may put any object there in its place,
  // and import hands that back); the module_ wrapper is only ever used for
  // attribute reads, which work on any object, so no kind check is made.
  PyObject* mod = PyImport_GetModule(nb::str(module_name).ptr());
  if (mod && mod != Py_None) {
    nb::module_ m = nb::steal<nb::module_>(mod);
    nb::object spec = nb::getattr(m, "__spec__", nb::none());
    if (spec.is_none() || !nb::bool_(nb::getattr(spec, "_initializing", nb::bool_(false)))) return m;
  } else if (mod) {
    Py_DECREF(mod);
  } else if (PyErr_Occurred()) {
    throw nb::python_error();
  }
  PyObject* imported = PyImport_ImportModule(module_name);
  if (!imported) throw nb::python_error();
  return nb::steal<nb::module_>(imported);
}

namespace {

// `from module import name` once the plain attribute read failed: a package's
// submodule not imported yet is imported now (it then is the attribute, or
// the sys.modules entry), as Python's import statement does.
nb::object import_from(nb::handle module, const char* module_name, const char* attr) {
  std::string sub = std::string(module_name) + "." + attr;
  PyObject* path = PyObject_GetAttrString(module.ptr(), "__path__");
  if (!path) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
  } else {
    Py_DECREF(path);
    PyObject* imported = PyImport_ImportModule(sub.c_str());
    if (imported) {
      Py_DECREF(imported);
      PyObject* value = PyObject_GetAttrString(module.ptr(), attr);
      if (value) return nb::steal(value);
      PyErr_Clear();
      value = PyImport_GetModule(nb::str(sub.c_str()).ptr());
      if (value) return nb::steal(value);
      if (PyErr_Occurred()) throw nb::python_error();
    } else {
      // Only "no such submodule" means the name is missing; any other
      // failure of the submodule's own import is that failure.
      nb::python_error e;
      bool missing = e.matches(PyExc_ModuleNotFoundError);
      if (missing) {
        nb::object name = nb::getattr(e.value(), "name", nb::none());
        missing = !name.is_none() && nb::cast<std::string>(nb::str(name)) == sub;
      }
      if (!missing) throw e;
    }
  }
  nb::object file = nb::getattr(module, "__file__", nb::none());
  std::string where = file.is_none() ? "unknown location" : nb::cast<std::string>(nb::str(file));
  PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%s)", attr, module_name, where.c_str());
  throw nb::python_error();
}

}  // namespace

nb::object late(const char* module_name, const char* attr) {
  nb::module_ m = import(module_name);
  PyObject* value = PyObject_GetAttrString(m.ptr(), attr);
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return import_from(m, module_name, attr);
}

nb::object Late::get() const {
  if (!name_) {
    // Modules stay in sys.modules for the life of the process (a reload
    // keeps the module object), so the module is kept; its attribute is not.
    module_ = import(module_name_);
    name_ = interned(attr_);
  }
  // A plain module's attribute is its namespace entry, read directly (as
  // Python's own specialised attribute read of a module does); anything
  // else, or a name not there, goes through getattr (module __getattr__).
  PyObject* module = module_.get().ptr();
  if (PyModule_CheckExact(module)) {
    PyObject* dict = PyModule_GetDict(module);
    // Every change of a dict gives it a new, never reused version (this
    // interpreter's dict version tags), so an unchanged version means the
    // name still holds the value read last time.
    std::uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    if (cached_ && version == version_) return nb::borrow(cached_);
    PyObject* value = PyDict_GetItemWithError(dict, name_.get().ptr());
    if (value) {
      cached_ = value;
      version_ = version;
      return nb::borrow(value);
    }
    if (PyErr_Occurred()) throw nb::python_error();
  }
  PyObject* value = PyObject_GetAttr(module, name_.get().ptr());
  if (value) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  return import_from(module_.get(), module_name_, attr_);
}

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

nb::handle interned(std::string_view text) {
  // Keyed by content, not by address: a caller's buffer may be reused for
  // other text. Never freed, like Pinned: the strings outlive the modules.
  static auto* strings = new std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>>();
  auto it = strings->find(text);
  if (it != strings->end()) return it->second;
  PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!str) throw nb::python_error();
  PyUnicode_InternInPlace(&str);
  strings->emplace(std::string(text), str);
  return str;
}

void enable_function_pickling() {
  static bool done = false;
  if (done) return;
  // The type of every function created with m.def.
  nb::object probe = nb::cpp_function([]() {});
  nb::object loader = late("vexor_train._adapter", "load_by_name");
  nb::object reducer = nb::cpp_function([loader](nb::handle fn) {
    return nb::make_tuple(loader, nb::make_tuple(fn.attr("__module__"), fn.attr("__qualname__")));
  });
  import("copyreg").attr("pickle")(nb::handle((PyObject*)Py_TYPE(probe.ptr())), reducer);
  done = true;
}

std::string py_repr(nb::handle obj) { return nb::cast<std::string>(nb::repr(obj)); }

std::string py_str(nb::handle obj) { return nb::cast<std::string>(nb::str(obj)); }

std::string py_float_repr(double value) {
  char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!text) throw nb::python_error();
  std::string out(text);
  PyMem_Free(text);
  return out;
}

std::string py_fixed(double value, int precision) {
  char* text = PyOS_double_to_string(value, 'f', precision, 0, nullptr);
  if (!text) throw nb::python_error();
  std::string out(text);
  PyMem_Free(text);
  return out;
}

double py_round(double value, int ndigits) {
  nb::object r = nb::module_::import_("builtins").attr("round")(value, ndigits);
  return nb::cast<double>(r);
}

std::string py_percent(const char* fmt, nb::handle args) {
  nb::object f = nb::str(fmt);
  PyObject* out = PyUnicode_Format(f.ptr(), args.ptr());
  if (!out) throw nb::python_error();
  return nb::cast<std::string>(nb::steal(out));
}

std::string py_json_dumps(nb::handle obj, nb::kwargs kwargs) {
  return nb::cast<std::string>(import("json").attr("dumps")(obj, **kwargs));
}

std::string kind_name(nb::handle obj) {
  return nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(obj.ptr())).attr("__name__"));
}

bool truthy(nb::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

void raise(nb::handle exc_type, const std::string& message) {
  PyErr_SetString(exc_type.ptr(), message.c_str());
  throw nb::python_error();
}
void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }
void raise_runtime_error(const std::string& message) { raise(PyExc_RuntimeError, message); }

nb::handle exception_class(vexor::ErrorKind kind) {
  switch (kind) {
    case vexor::ErrorKind::value:
      return PyExc_ValueError;
    case vexor::ErrorKind::type:
      return PyExc_TypeError;
    case vexor::ErrorKind::key:
      return PyExc_KeyError;
    case vexor::ErrorKind::index:
      return PyExc_IndexError;
    case vexor::ErrorKind::timeout:
      return PyExc_TimeoutError;
    case vexor::ErrorKind::not_implemented:
      return PyExc_NotImplementedError;
    case vexor::ErrorKind::overflow:
      return PyExc_OverflowError;
    case vexor::ErrorKind::recursion:
      return PyExc_RecursionError;
    case vexor::ErrorKind::runtime:
      break;
  }
  return PyExc_RuntimeError;
}

void raise_core_error(const vexor::Error& error) { raise(exception_class(error.kind()), error.what()); }

void register_core_errors() {
  // One translator per process: the translator list is shared by all modules.
  static const char* key = "vexor_train.core_error_translator";
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!state) throw nb::python_error();
  if (PyDict_GetItemString(state, key)) return;
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const vexor::Error& e) {
      PyErr_SetString(exception_class(e.kind()).ptr(), e.what());
    }
  });
  if (PyDict_SetItemString(state, key, Py_True) < 0) throw nb::python_error();
}

bool is_exception(const nb::python_error& e) { return e.matches(PyExc_Exception); }

std::string error_text(const nb::python_error& e) { return py_str(e.value()); }

std::string ordinary_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
    return error_text(e);
  } catch (std::exception& e) {
    return e.what();
  }
}

nb::object py_int(nb::handle value) {
  PyObject* r = PyNumber_Long(value.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object py_float(nb::handle value) {
  PyObject* r = PyNumber_Float(value.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

long long as_int(nb::handle value) {
  // An int beyond 64 bits is Python's OverflowError, as for any C integer.
  nb::object number = py_int(value);
  long long out = PyLong_AsLongLong(number.ptr());
  if (out == -1 && PyErr_Occurred()) throw nb::python_error();
  return out;
}
double as_float(nb::handle value) { return nb::cast<double>(py_float(value)); }

void emit_telemetry(const char* category, const char* category_sub, nb::handle data, const ModuleLogger* log,
                    bool never_fail) {
  auto send = [&]() {
    emit_telemetry_to(late("vexor_core.singletons.telemetry_historian", "telemetry_historian"), category,
                      category_sub, data);
  };
  if (!never_fail) {
    send();
    return;
  }
  guarded(send, [&](const std::string& text) {
    if (log) log->debug("Failed to emit %s telemetry: %s", category_sub, text.c_str());
  });
}

}  // namespace vexor::bind
