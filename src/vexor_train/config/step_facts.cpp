// Records of one step as a teacher scored it, for benchmark files and dataset
// validation. Arrays are held as NumPy arrays and written as NumPy's printed
// text in both the dictionary and the JSON form.
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/records.hpp"
#include "vexor/bind/unpack.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

Pinned g_ndarray, g_np_generic;

// The value a step field holds, as it is written out: arrays anywhere inside
// become their printed text; dictionaries (in their own key order), tuples and
// lists are rebuilt as plain containers around the written items; NumPy
// scalars become the Python number they hold; everything else, nothing
// included, is left to Pydantic as it is.
nb::object written(nb::handle x) {
  if (isinstance(x, g_ndarray)) return as_str(x);
  if (is_dict(x)) {
    RecursionGuard level(" while writing a step value");
    nb::dict out;
    for (nb::handle item : x.attr("items")()) {
      auto [key, value] = unpack<2>(item);
      out[key] = written(value);
    }
    return out;
  }
  if (is_seq(x)) {
    RecursionGuard level(" while writing a step value");
    nb::list out;
    for (nb::handle item : x) out.append(written(item));
    if (PyTuple_Check(x.ptr())) return nb::tuple(out);
    return out;
  }
  if (isinstance(x, g_np_generic)) return x.attr("item")();
  return nb::borrow(x);
}

}  // namespace

NB_MODULE(step_facts, m) {
  m.doc() = "Records of one step as a teacher scored it, for benchmark files and dataset validation.";
  nb::module_ np = nb::module_::import_("numpy");
  g_ndarray = np.attr("ndarray");
  g_np_generic = np.attr("generic");
  nb::module_ pydantic = nb::module_::import_("pydantic");
  nb::object str_t = py_type::builtin("str"), int_t = py_type::builtin("int"),
             float_t = py_type::builtin("float"), bool_t = py_type::builtin("bool"),
             dict_t = py_type::builtin("dict"), tuple_t = py_type::builtin("tuple");

  nb::object before_validator = PyClass::function(
      m, "nd_array_custom_before_validator", false, [](nb::object x) { return x; }, nb::arg("x").none());
  m.attr("nd_array_custom_before_validator") = before_validator;

  nb::object serializer = PyClass::function(
      m, "nd_array_custom_serializer", false, [](nb::handle x) { return as_str(x); }, nb::arg("x").none());
  m.attr("nd_array_custom_serializer") = serializer;

  // A missing array is written as nothing, not as the text "None".
  nb::object ndarray_t = py_type::annotated(
      g_ndarray.get(), {pydantic.attr("BeforeValidator")(before_validator),
                        pydantic.attr("PlainSerializer")(serializer, nb::arg("return_type") = str_t,
                                                         nb::arg("when_used") = "unless-none")});
  m.attr("NdArray") = ndarray_t;

  // An action: an array, a number, a dictionary or a tuple. Pydantic would
  // write every member of such a union with the array's serializer (an integer
  // turned into the text "5"), so the union carries its own writer that turns
  // only arrays into text and keeps every other kind.
  nb::object step_value_writer = PyClass::function(
      m, "write_step_value", false, [](nb::handle x) { return written(x); }, nb::arg("x").none());
  nb::object action_t = py_type::annotated(py_type::union_of({ndarray_t, int_t, float_t, dict_t, tuple_t}),
                                           {pydantic.attr("PlainSerializer")(step_value_writer)});

  // A state value the validator kept as a tuple of NumPy scalars (a float32
  // array from a perceptor) has no JSON form of its own: the JSON writer turns
  // such scalars into the Python numbers they hold. The dictionary form keeps
  // the values as validated.
  auto json_written = [&](nb::object type) {
    return py_type::annotated(
        type, {pydantic.attr("PlainSerializer")(step_value_writer, nb::arg("when_used") = "json")});
  };

  nb::none nothing;

  Record teacher(m, "TeacherStepData");
  teacher.setting("arbitrary_types_allowed", nb::bool_(true))
      .field("state",
             json_written(py_type::dict_of(str_t, py_type::union_of({float_t, dict_t, tuple_t, str_t}))),
             nothing)
      .field("action", action_t, nothing)
      .field("top_selector_action", py_type::optional(action_t), nothing)
      .field("teacher_reward", float_t, nothing)
      .field("coordinated_reward", py_type::optional(py_type::dict_of(str_t, float_t)), nothing)
      .field("teacher_success", bool_t, nothing)
      .field("teacher_terminal", bool_t, nothing);
  teacher.finish();

  Record coordinated(m, "CoordinatedTeacherStepData");
  coordinated.setting("arbitrary_types_allowed", nb::bool_(true))
      .field(
          "state",
          json_written(py_type::dict_of(str_t, py_type::dict_of(str_t, py_type::union_of({float_t, str_t})))),
          nothing)
      .field("action", py_type::dict_of(str_t, action_t), nothing)
      .field("teacher_reward", py_type::dict_of(str_t, float_t), nothing)
      .field("teacher_success", py_type::dict_of(str_t, bool_t), nothing)
      .field("teacher_terminal", py_type::dict_of(str_t, bool_t), nothing)
      .field("coordinated_reward",
             py_type::optional(py_type::dict_of(str_t, py_type::dict_of(str_t, float_t))), nothing);
  coordinated.finish();
  vexor::bind::document(m, {{"nd_array_custom_before_validator",
                             "A NumPy array from an array, a list or NumPy's printed text."},
                            {"nd_array_custom_serializer", "NumPy's printed text of an array."}});
}
