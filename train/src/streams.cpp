/*
 * Converts between message bodies and the flat field maps that carry them. envelope_fields writes
 * the body as JSON with a timestamp and optional ids; envelope_message reads such a map back
 * through entry_field and field_text, then builds the message object. Reading accepts bytes or
 * text for both keys and values.
 */
#include "vexor/train/streams.hpp"

#include "vexor/bind/json.hpp"

namespace vexor::train {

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
    // The copy is now a bytes object, so this recursion ends in the first branch, where invalid
    // UTF-8 raises.
    return field_text(b);
  }
  return nb::str(value);
}

nb::object entry_field(nb::handle fields, const char* name) {
  if (PyDict_Check(fields.ptr())) {
    nb::object key = nb::bytes(name);
    PyObject* v = PyDict_GetItemWithError(fields.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    // A bytes key wins if both forms exist; the text key is tried only after a miss without an
    // error.
    if (!v) {
      nb::object text_key = nb::str(name);
      v = PyDict_GetItemWithError(fields.ptr(), text_key.ptr());
      if (!v && PyErr_Occurred()) throw nb::python_error();
    }
    // The dict lookup returns a borrowed reference, so a new one is taken. A missing field gives
    // an invalid object, which callers test with is_valid().
    return v ? nb::borrow(v) : nb::object();
  }
  nb::object getter = nb::borrow(fields).attr("get");
  nb::object v = getter(nb::bytes(name));
  if (v.is_none()) v = getter(nb::str(name));
  return v.is_none() ? nb::object() : v;
}

nb::dict envelope_fields(nb::handle body, nb::handle session_id) {
  static Late clock("time", "time");
  nb::dict fields;
  fields["data"] = json_dumps_default(body);
  fields["timestamp"] = nb::str(py_float_repr(nb::cast<double>(clock())).c_str());
  // A falsy session id leaves both id fields out, which envelope_message reads back as None.
  if (truthy(session_id)) {
    fields["correlation_id"] = session_id;
    fields["unique_id"] = session_id;
  }
  return fields;
}

nb::object envelope_message(nb::handle message_cls, nb::handle entry_id, nb::handle fields) {
  nb::object data_field = entry_field(fields, "data");
  nb::object data = json_loads_default(data_field.is_valid() ? field_text(data_field) : nb::str("{}"));
  nb::object ts_field = entry_field(fields, "timestamp");
  // A missing timestamp becomes 0.0, while text that does not parse as a float raises.
  nb::object ts_text = ts_field.is_valid() ? field_text(ts_field) : nb::str("0");
  PyObject* ts = PyFloat_FromString(ts_text.ptr());
  if (!ts) throw nb::python_error();
  nb::object timestamp = nb::steal(ts);
  nb::object corr_field = entry_field(fields, "correlation_id");
  nb::object correlation = corr_field.is_valid() ? field_text(corr_field) : nb::str("");
  // Missing and empty ids both end up as None.
  if (PyUnicode_GetLength(correlation.ptr()) == 0) correlation = nb::none();
  return nb::borrow(message_cls)(nb::arg("message_id") = field_text(entry_id),
                                 nb::arg("timestamp") = timestamp, nb::arg("data") = data,
                                 nb::arg("correlation_id") = correlation, nb::arg("unique_id") = correlation);
}

}  // namespace vexor::train
