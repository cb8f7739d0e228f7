// Stable SHA-256 identities for the weights of every policy of an algorithm.
#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/digest.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

ModuleLogger g_log("vexor_train.utils.weight_digest");
Pinned g_ndarray, g_np_floating, g_np_integer;

// Writes the canonical byte form of a value into `out` (a Digest or a string).
template <class Out>
void append(Out& out, std::string_view bytes) {
  if constexpr (std::is_same_v<Out, std::string>) {
    out.append(bytes);
  } else {
    out.update(bytes);
  }
}

template <class Out>
void encode(Out& out, nb::handle obj) {
  // Python's own recursion limit bounds the nesting, as it would bound a
  // recursive encoder written in Python: too deep a value is a RecursionError
  // (caught by the digest's failure guard) instead of a crash.
  RecursionGuard depth(" while encoding weights");
  if (isinstance(obj, g_ndarray)) {
    // Row-major element bytes, as tobytes() gives them: zero-copy when a plain
    // array is already C-contiguous. A subclass may give its own byte dump
    // (a masked array writes its fill value in place of masked elements), so
    // its tobytes() is asked.
    Py_buffer view;
    if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(g_ndarray.get().ptr())) {
      if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS) == 0) {
        append(out, std::string_view(static_cast<const char*>(view.buf), static_cast<size_t>(view.len)));
        PyBuffer_Release(&view);
        return;
      }
      PyErr_Clear();
    }
    nb::object dump = obj.attr("tobytes")();
    if (!nb::isinstance<nb::bytes>(dump)) {
      raise_type_error("tobytes() of " + kind_name(obj) + " returned " + kind_name(dump) + ", not bytes");
    }
    append(out, std::string_view(PyBytes_AS_STRING(dump.ptr()),
                                 static_cast<size_t>(PyBytes_GET_SIZE(dump.ptr()))));
    return;
  }
  if (isinstance(obj, g_np_floating) || isinstance(obj, g_np_integer)) {
    append(out, py_float_repr(as_float(obj)));
    return;
  }
  if (PyDict_Check(obj.ptr())) {
    nb::object keys = nb::module_::import_("builtins").attr("sorted")(obj);
    for (nb::handle key : keys) {
      if (PyUnicode_Check(key.ptr())) {
        append(out, nb::cast<std::string_view>(key));
      } else {
        append(out, py_str(key));
      }
      encode(out, obj[key]);
    }
    return;
  }
  if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
    for (nb::handle item : obj) encode(out, item);
    return;
  }
  if (PyBool_Check(obj.ptr())) {
    append(out, obj.ptr() == Py_True ? "True" : "False");
    return;
  }
  if (PyLong_Check(obj.ptr())) {
    append(out, py_str(nb::steal(PyNumber_Long(obj.ptr()))));
    return;
  }
  if (PyFloat_Check(obj.ptr())) {
    append(out, py_float_repr(PyFloat_AsDouble(obj.ptr())));
    return;
  }
  if (obj.is_none()) {
    append(out, "null");
    return;
  }
  if (PyUnicode_Check(obj.ptr())) {
    append(out, nb::cast<std::string_view>(obj));
    return;
  }
  append(out, py_str(obj));
}

nb::bytes to_hashable_bytes(nb::handle obj) {
  std::string out;
  encode(out, obj);
  return nb::bytes(out.data(), out.size());
}

nb::object compute_weight_digest(nb::handle algorithm) {
  return guarded(
      [&]() -> nb::object {
        nb::object weights = algorithm.attr("get_weights")();
        if (weights.is_none()) return nb::none();
        if (!truthy(weights)) return nb::none();
        nb::list ids = as_list(import("builtins").attr("sorted")(weights.attr("keys")()));
        nb::dict per_policy;
        Digest combined("sha256");
        for (nb::handle policy_id : ids) {
          Digest h("sha256");
          encode(h, weights[policy_id]);
          std::string policy_hash = h.hexdigest().substr(0, 16);
          per_policy[policy_id] = nb::str(policy_hash.c_str());
          combined.update(policy_hash);
        }
        std::string combined_hash = combined.hexdigest().substr(0, 16);
        return nb::make_tuple(nb::str(combined_hash.c_str()), per_policy);
      },
      [&](const std::string& text) -> nb::object {
        g_log.warning("Failed to compute weight digest: %s", text.c_str());
        return nb::none();
      });
}

}  // namespace

NB_MODULE(weight_digest, m) {
  m.doc() = "Stable SHA-256 identities for the weights of every policy of an algorithm.";
  g_log.bind(m);
  nb::module_ np = nb::module_::import_("numpy");
  g_ndarray = np.attr("ndarray");
  g_np_floating = np.attr("floating");
  g_np_integer = np.attr("integer");

  m.def("_to_hashable_bytes", &to_hashable_bytes, nb::arg("obj").none(),
        "Canonical byte form of a nested weights value.");
  m.def("compute_weight_digest", &compute_weight_digest, nb::arg("algorithm").none(),
        "Per-policy and combined SHA-256 digests (16 hex characters) of an algorithm's weights, "
        "or None when the weights are empty or cannot be digested.");
}
