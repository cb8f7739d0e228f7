/*
 * Builds Python classes from C++: the py_type functions make the type objects used as field
 * annotations, and Record gathers fields, defaults and settings for a pydantic model. Nothing
 * gathered in annotations_ or settings_ reaches the class until finish() puts it there, so
 * finish() comes last. finish_data_record() does the same job for a dataclass.
 */
#include "vexor/bind/records.hpp"

namespace vexor::bind {

namespace py_type {

nb::object builtin(const char* name) { return nb::module_::import_("builtins").attr(name); }

nb::object any() { return nb::module_::import_("typing").attr("Any"); }

// Subscripting a typing form with several arguments takes one tuple: Union[(int, str)] is
// Union[int, str].
static nb::tuple to_tuple(std::initializer_list<nb::handle> items) {
  nb::list l;
  for (nb::handle h : items) l.append(h);
  return nb::tuple(l);
}

nb::object union_of(std::initializer_list<nb::handle> members) {
  nb::object u = nb::module_::import_("typing").attr("Union");
  return u[to_tuple(members)];
}

nb::object optional(nb::handle type) { return nb::module_::import_("typing").attr("Optional")[type]; }

nb::object dict_of(nb::handle key, nb::handle value) { return builtin("dict")[nb::make_tuple(key, value)]; }

// Annotated needs at least one piece of metadata after the type, so an empty list raises
// TypeError.
nb::object annotated(nb::handle type, std::initializer_list<nb::handle> metadata) {
  nb::list l;
  l.append(type);
  for (nb::handle h : metadata) l.append(h);
  return nb::module_::import_("typing").attr("Annotated")[nb::tuple(l)];
}

}  // namespace py_type

static nb::object base_model() { return nb::module_::import_("pydantic").attr("BaseModel"); }

// An invalid base handle selects pydantic's BaseModel.
Record::Record(nb::handle module, const char* name, nb::handle base)
    : cls_(module, name, {base.is_valid() ? base : nb::handle(base_model())}) {}

Record& Record::doc(const char* text) {
  cls_.doc(text);
  return *this;
}

Record& Record::setting(const char* key, nb::handle value) {
  settings_[key] = value;
  return *this;
}

Record& Record::field(const char* name, nb::handle type) {
  annotations_[name] = type;
  return *this;
}

// The default becomes a class attribute, where pydantic looks for it; a field without one is
// required.
Record& Record::field(const char* name, nb::handle type, nb::handle default_value) {
  annotations_[name] = type;
  cls_.attr(name, default_value);
  return *this;
}

nb::object Record::finish() {
  cls_.attr("__annotations__", annotations_);
  // Without settings no model_config is set, and the class keeps the one it inherits.
  if (PyDict_Size(settings_.ptr()) > 0) {
    nb::object config_dict = nb::module_::import_("pydantic").attr("ConfigDict");
    // Equivalent to ConfigDict(**settings), hence the empty positional tuple.
    PyObject* cfg = PyObject_Call(config_dict.ptr(), nb::tuple().ptr(), settings_.ptr());
    if (!cfg) throw nb::python_error();
    cls_.attr("model_config", nb::steal(cfg));
  }
  // The annotations are type objects, not strings: nothing needs resolving in
  // the caller's frame (which, from C++, would be the import machinery's).
  nb::dict kwargs;
  kwargs["__pydantic_reset_parent_namespace__"] = false;
  return cls_.finish(kwargs);
}

nb::object finish_data_record(PyClass& cls) {
  nb::object made = cls.finish();
  // The decorator completes the class in place (no slots), so the module's
  // name for it stays valid.
  return nb::module_::import_("dataclasses").attr("dataclass")(made);
}

}  // namespace vexor::bind
