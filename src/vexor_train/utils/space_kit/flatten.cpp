// Flattening of nested objects into one vector or one batch matrix.
//
// The joined result is computed in one pass by the core: the walk below only
// collects the leaves (host arrays and tensors outside autograd) in visiting
// order. Whenever a value is not of that plain form (a tensor that tracks
// gradients, a subclass, an element type or layout the core does not take, or
// anything the tensor library would refuse), the call is done step by step
// with the tensor library instead, so results and errors are the library's own.
#include "state.hpp"

namespace space_kit {

namespace {

using vexor::FlattenMode;

[[noreturn]] void unsupported_object(nb::handle value) {
  vexor::bind::raise_value_error("Unsupported object type: " +
                                 vexor::bind::py_str(nb::handle((PyObject*)Py_TYPE(value.ptr()))));
}

// ------------------------------------------------------ collecting leaves ---

// A NumPy leaf the tensor library wraps as it is (no negative strides,
// strides in whole elements).
bool wrappable(const vexor::ArrayView& v) {
  auto item = static_cast<std::int64_t>(vexor::dtype_size(v.dtype));
  for (int i = 0; i < v.ndim; ++i)
    if (v.strides[i] < 0 || v.strides[i] % item != 0) return false;
  return true;
}

class Collector {
 public:
  explicit Collector(LeafSet& leaves) : leaves_(leaves) {}

  // False when the value is not of the plain form; no error is left pending.
  bool walk(nb::handle value) {
    if (++depth_ > 200) return false;
    bool ok = visit(value);
    --depth_;
    return ok;
  }

 private:
  bool visit(nb::handle value) {
    if (is_ndarray(value)) return leaves_.add_ndarray(value) && wrappable(leaves_.views().back());
    if (is_tensor(value)) return leaves_.add_tensor(value);
    if (exact(value, &PyDict_Type)) {
      if (PyDict_GET_SIZE(value.ptr()) == 0) return false;  // nothing to join
      Py_ssize_t pos = 0;
      PyObject *key, *item;
      while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
        nb::object hold = nb::borrow(item);
        if (!walk(hold)) return false;
      }
      return true;
    }
    if (exact(value, L.nested_dict)) return visit_nested(value);
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
      // The keys() or lookup of a dictionary subclass inside may change a
      // list being walked: the length is read again at every step, as the
      // list's own iterator does.
      nb::object seq = nb::borrow(value);
      if (PySequence_Fast_GET_SIZE(seq.ptr()) == 0) return false;
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
        nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
        if (!walk(item)) return false;
      }
      return true;
    }
    if (is_dict(value)) {
      // Ordered and other dictionaries: their own keys() and lookup.
      try {
        nb::list keys = mapping_keys(value);
        if (keys.size() == 0) return false;
        for (nb::handle key : keys) {
          if (!walk(value[key])) return false;
        }
        return true;
      } catch (nb::python_error&) {
        return false;
      }
    }
    return false;  // sequences of other kinds and unsupported values go step by step
  }

  // A nested dictionary yields its leaves depth first in insertion order,
  // an empty branch counting as a leaf (which cannot be joined).
  bool visit_nested(nb::handle nested) {
    PyObject* data = PyObject_GetAttr(nested.ptr(), L.s_data.get().ptr());
    if (!data) {
      PyErr_Clear();
      return false;
    }
    nb::object hold = nb::steal(data);
    if (!exact(hold, &PyDict_Type) || PyDict_GET_SIZE(data) == 0) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(data, &pos, &key, &item)) {
      nb::object value = nb::borrow(item);
      bool ok = is_nested_dict(value) ? (exact(value, L.nested_dict) && visit_nested(value)) : walk(value);
      if (!ok) return false;
    }
    return true;
  }

  LeafSet& leaves_;
  int depth_ = 0;
};

// The joined result of a container in one pass, or nothing when the value is
// not of the plain form (or cannot be joined).
std::optional<nb::object> join(nb::handle container, FlattenMode mode) {
  LeafSet leaves;
  Collector collector(leaves);
  if (!collector.walk(container)) return std::nullopt;
  vexor::ConcatResult res = vexor::plan_concat(leaves.views(), mode);
  if (res.issue != vexor::ConcatIssue::None) return std::nullopt;
  const vexor::ConcatPlan& plan = res.plan;
  std::int64_t shape[2] = {plan.rows, plan.cols};
  std::span<const std::int64_t> out_shape = mode == FlattenMode::KeepBatch
                                                ? std::span<const std::int64_t>(shape, 2)
                                                : std::span<const std::int64_t>(shape + 1, 1);
  Output out = new_tensor(out_shape, plan.dtype);
  std::size_t bytes = static_cast<std::size_t>(plan.rows * plan.cols) * vexor::dtype_size(plan.dtype);
  maybe_without_gil(bytes, [&] { vexor::concat_into(leaves.views(), plan, out.data); });
  return std::move(out.obj);
}

// ------------------------------------------------------- step by step ---

nb::object torch_flatten(nb::handle t, FlattenMode mode) {
  if (mode == FlattenMode::KeepBatch) return L.torch_flatten.obj()(t, nb::arg("start_dim") = 1);
  return L.torch_flatten.obj()(t);
}

nb::object torch_cat(nb::handle pieces, FlattenMode mode) {
  if (mode == FlattenMode::KeepBatch) return L.torch_cat.obj()(pieces, nb::arg("dim") = 1);
  return L.torch_cat.obj()(pieces);
}

nb::object stepwise(nb::handle value, FlattenMode mode);

// One child, through the function the module currently binds.
nb::object child(nb::handle value, FlattenMode mode) {
  RecursionGuard level(" while flattening a nested value");
  Name name = mode == FlattenMode::KeepBatch ? Name::flatten_object_batch : Name::flatten_object_torch;
  if (is_own(name)) return stepwise(value, mode);
  return global(name)(value);
}

nb::object stepwise(nb::handle value, FlattenMode mode) {
  if (is_ndarray(value)) return torch_flatten(L.torch_from_numpy.obj()(value), mode);
  if (is_tensor(value)) return torch_flatten(value, mode);
  if (is_dict(value) || is_nested_dict(value)) {
    nb::list pieces;
    nb::object keys = call_method(value, L.s_keys);
    for (nb::handle key : keys) pieces.append(child(value[key], mode));
    return torch_cat(pieces, mode);
  }
  if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
    nb::list pieces;
    for (nb::handle item : value) pieces.append(child(item, mode));
    return torch_cat(pieces, mode);
  }
  unsupported_object(value);
}

nb::object flatten(nb::handle object, FlattenMode mode) {
  // Containers are joined in one pass when their leaves allow it. A lone leaf
  // goes to the tensor library, whose flatten returns a view where it can.
  if (!is_ndarray(object) && !is_tensor(object)) {
    Name name = mode == FlattenMode::KeepBatch ? Name::flatten_object_batch : Name::flatten_object_torch;
    // Each container level is an ordinary call of the public function; the
    // one-pass join stands for the whole tree only while that function is ours.
    if (is_own(name)) {
      if (auto joined = join(object, mode)) return std::move(*joined);
    }
  }
  return stepwise(object, mode);
}

}  // namespace

nb::object flatten_object_torch(nb::handle object) { return flatten(object, FlattenMode::Whole); }

nb::object flatten_object_batch(nb::handle object) { return flatten(object, FlattenMode::KeepBatch); }

nb::object flatten_object_numpy(nb::handle obj) {
  if (is_tensor(obj)) {
    nb::object flat = L.torch_flatten.obj()(obj);
    nb::object detached = call_method(flat, L.s_detach);
    return call_method(detached, L.s_numpy);
  }
  if (is_nested_dict(obj)) {
    nb::object plain = call_method(obj, L.s_asdict);
    return global(Name::flatten_object_numpy_core)(plain);
  }
  return global(Name::flatten_object_numpy_core)(obj);
}

}  // namespace space_kit
