// Pydantic records and typing annotations built from C++.
//
// A record is a real subclass of pydantic.BaseModel, created at module load
// the way a class statement creates it: annotations, defaults and
// `model_config` go into the namespace and Pydantic's metaclass builds the
// validators and serialisers from them.
//
//   Record rec(m, "TrainingStartData");
//   rec.doc("Telemetry emitted at start of skill training.")
//      .setting("extra", nb::str("forbid"))
//      .field("skill_name", py_type::builtin("str"))                     // required
//      .field("scenario_count", py_type::optional(py_type::builtin("int")), nb::none());
//   nb::object cls = rec.finish();  // also sets m.TrainingStartData
#pragma once

#include <initializer_list>

#include "vexor/bind/pyclass.hpp"

namespace vexor::bind {

namespace nb = nanobind;

// Type annotations, as typing spells them.
namespace py_type {
// A builtin type by name: builtin("int"), builtin("dict").
nb::object builtin(const char* name);
// typing.Any
nb::object any();
// typing.Union[m1, m2, ...]
nb::object union_of(std::initializer_list<nb::handle> members);
// typing.Optional[t]
nb::object optional(nb::handle type);
// dict[key, value]
nb::object dict_of(nb::handle key, nb::handle value);
// typing.Annotated[t, meta1, meta2, ...]
nb::object annotated(nb::handle type, std::initializer_list<nb::handle> metadata);
}  // namespace py_type

class Record {
 public:
  // `base` defaults to pydantic.BaseModel.
  Record(nb::handle module, const char* name, nb::handle base = nb::handle());

  // The class docstring (Pydantic's description of the record).
  Record& doc(const char* text);
  // One entry of the record's `model_config` (a pydantic.ConfigDict). A record
  // given no setting inherits its base's configuration unchanged.
  Record& setting(const char* key, nb::handle value);
  // A required field.
  Record& field(const char* name, nb::handle type);
  // A field with a default value (a plain value or a pydantic.Field(...)).
  Record& field(const char* name, nb::handle type, nb::handle default_value);

  // Methods and other class attributes.
  PyClass& cls() { return cls_; }

  // Creates the class with Pydantic's metaclass; sets it on the module.
  nb::object finish();

 private:
  PyClass cls_;
  nb::dict annotations_;
  nb::dict settings_;
};

// A plain mutable data record, as Python's @dataclass makes one: the fields
// declared on `cls` with field() (in order; defaults after the required
// ones) become the constructor's parameters, by position or name; two
// records are equal when they are of the same class and all fields are equal
// pairwise; the printed form is Name(field=repr, ...); there is no ordering
// and no hash. Creates the class (cls.finish()) and returns it.
//   PyClass rec(m, "JobRecord");
//   rec.field("job_id", py_type::builtin("str")).field("error", opt_str, nb::none())
//      .def("to_dict", [](nb::handle self) {...});
//   nb::object JobRecord = finish_data_record(rec);
nb::object finish_data_record(PyClass& cls);

}  // namespace vexor::bind
