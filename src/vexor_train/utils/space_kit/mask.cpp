// Action masks: the all-zero test and the application of a mask to logits.
#include <string>

#include "state.hpp"

namespace space_kit {

namespace {

using vexor::bind::kind_name;
using vexor::bind::py_str;
using vexor::bind::truthy;

// ------------------------------------------------------------ all-zero ---

bool all_zero_step(nb::handle value) {
  RecursionGuard level(" while testing a nested mask");
  if (is_own(Name::mask_all_zero)) return mask_all_zero(value);
  // A replacement bound in the module may return any object, not just a bool, so its truth value
  // is taken.
  return truthy(global(Name::mask_all_zero)(value));
}

// Tells an empty branch from one with entries, so that nested_all_zero can hand the empty one on
// as a leaf. A negative length means that a Python error is already pending, and it is raised as
// it is.
bool branch_is_empty(nb::handle nested) {
  PyObject* data = PyObject_GetAttr(nested.ptr(), L.s_data.get().ptr());
  if (!data) throw nb::python_error();
  nb::object hold = nb::steal(data);
  Py_ssize_t n = PyObject_Length(data);
  if (n < 0) throw nb::python_error();
  return n == 0;
}

// A nested dictionary's item listing yields its leaves depth first, an empty
// branch being a leaf of its own; the walk stops at the first leaf that is
// not all zero.
bool nested_all_zero(nb::handle nested) {
  RecursionGuard level(" while testing a nested mask");
  PyObject* data = PyObject_GetAttr(nested.ptr(), L.s_data.get().ptr());
  if (!data) throw nb::python_error();
  nb::object hold = nb::steal(data);
  // The items are copied to a list first because a replaced mask_all_zero may run arbitrary code,
  // including code that changes this dictionary during the walk.
  nb::list items = as_list(hold.attr("items")());
  for (nb::handle item : items) {
    nb::handle value = item[1];
    bool zero;
    // Non-empty branches recurse right here and bypass the module's mask_all_zero binding, so a
    // replacement sees leaves and empty branches but not the inner levels. An empty NestedDict
    // passed on to our own mask_all_zero has no items and counts as all zero: {"a": {}, "b":
    // zeros} gives true.
    if (is_nested_dict(value) && !branch_is_empty(value)) {
      zero = nested_all_zero(value);
    } else {
      zero = all_zero_step(value);
    }
    if (!zero) return false;
  }
  return true;
}

// --------------------------------------------------------------- masking ---

nb::object apply_step(nb::handle logits, nb::handle mask) {
  RecursionGuard level(" while applying a nested mask");
  if (is_own(Name::apply_mask)) return apply_mask(logits, mask);
  return global(Name::apply_mask)(logits, mask);
}

bool is_mapping(nb::handle h) { return is_dict(h) || is_nested_dict(h); }
bool is_array(nb::handle h) { return is_ndarray(h) || is_tensor(h); }

// Turns the shape into a plain tuple so that both libraries compare and print alike:
// torch.Size([2, 3]) and NumPy's (2, 3) both become (2, 3), and the error text does not depend on
// the kind of array.
nb::object shape_of(nb::handle array) {
  nb::object shape = array.attr(L.s_shape.get());
  PyObject* t = PySequence_Tuple(shape.ptr());
  if (!t) throw nb::python_error();
  return nb::steal(t);
}

// Serves array shapes and sequence lengths alike. The parentheses are added here, so lengths 3 and
// 2 read "(3)" and "(2)", while array shapes, which bring their own, read "((2, 3))".
[[noreturn]] void shape_mismatch(const std::string& mask_shape, const std::string& logits_shape) {
  vexor::bind::raise_value_error("Action mask shape (" + mask_shape + ") does not match logits shape (" +
                                 logits_shape + ")");
}

// Cast both to NumPy (float32 logits, int8 mask) and try again; any failure
// on the way is reported with both values as they stood when it happened.
nb::object cast_and_retry(nb::handle logits, nb::handle mask) {
  // These two are overwritten one at a time, and the fail lambda captures them by reference. If
  // the mask's conversion fails, the message therefore shows logits already converted and the mask
  // still in its first form.
  nb::object cur_logits = nb::borrow(logits);
  nb::object cur_mask = nb::borrow(mask);
  auto convert = [](nb::handle value, const Pinned& dtype) -> nb::object {
    if (is_own(Name::make_np_array)) return make_np_array(value, dtype.get());
    return global(Name::make_np_array)(value, nb::arg("dtype") = dtype.obj());
  };
  auto fail = [&](const std::string& text, nb::handle cause) {
    std::string blanks(34, ' ');
    raise_value_error_from("Cannot apply mask of type " + kind_name(cur_mask) + " to logits of type" +
                               blanks + kind_name(cur_logits) + " -- " + py_str(cur_mask) + " -- " +
                               py_str(cur_logits) + ". Tried to cast both to" + blanks +
                               "np.ndarray and failed with error: " + text,
                           cause);
  };
  try {
    cur_logits = convert(logits, L.np_float32);
    cur_mask = convert(mask, L.np_int8);
    // Once both conversions have returned arrays, apply_mask takes the array path instead of
    // coming back here. The call sits inside the try block, so a shape mismatch found on this
    // second attempt is also reported through fail, with the first error as its cause.
    return apply_step(cur_logits, cur_mask);
  } catch (nb::python_error& e) {
    if (!vexor::bind::is_exception(e)) throw;
    // The cause and the text are taken while e still owns the error. restore() hands it back to
    // the interpreter and PyErr_Clear drops it, so no error is pending when fail formats both
    // values and raises its own.
    nb::object cause = nb::borrow(e.value());
    std::string text = vexor::bind::error_text(e);
    e.restore();
    PyErr_Clear();
    fail(text, cause);
  } catch (nb::builtin_exception& e) {
    // nanobind's built-in exceptions are C++ objects with no Python exception behind them yet, so
    // there is no cause to chain and a null handle is passed.
    fail(e.what(), nb::handle());
  } catch (std::exception& e) {
    // Both types caught above derive from std::exception, so this handler has to stay last or it
    // would take their errors too.
    fail(e.what(), nb::handle());
  }
  return nb::none();  // not reached
}

// --------------------------------------------------------- array leaves ---

// The masking term of a NumPy mask: log(mask) with 0 -> -inf, as a floating
// NumPy array (the mask's own floating type, else float32), computed by the
// core where it takes the element type and by NumPy otherwise.
nb::object numpy_term(nb::handle mask) {
  LeafSet leaves;
  // When add_ndarray refuses the mask, or the core cannot compute on its element type, control
  // falls through to NumPy's logarithm below.
  if (leaves.add_ndarray(mask) && vexor::is_computable(leaves[0].dtype)) {
    const vexor::ArrayView& m = leaves[0];
    vexor::DType term = vexor::mask_term_dtype(m.dtype);
    Output out = new_ndarray(std::span<const std::int64_t>(m.shape, static_cast<std::size_t>(m.ndim)), term);
    maybe_without_gil(static_cast<std::size_t>(m.numel()) * vexor::dtype_size(term),
                      [&] { vexor::log_mask_into(m, term, out.data); });
    return std::move(out.obj);
  }
  // Types the core does not compute on (16-bit and extended floats, complex,
  // objects): NumPy's logarithm, with its divide-by-zero warning silenced as
  // the bound at -inf is intended.
  nb::object dtype = mask.attr(L.s_dtype.get());
  // Floating and complex masks keep their own type, so a float16 mask gives a float16 term. Other
  // kinds that get here, such as object arrays, are cast to float32 before the logarithm.
  std::string kind = nb::cast<std::string>(dtype.attr(L.s_kind.get()));
  nb::object source =
      (kind == "f" || kind == "c") ? nb::borrow(mask) : mask.attr(L.s_astype.get())(L.np_float32.obj());
  nb::object guard = L.np_errstate.obj()(nb::arg("divide") = "ignore", nb::arg("invalid") = "ignore");
  // The context manager is driven by hand, so __exit__ has to run on both the normal and the
  // failing path; otherwise the silenced warnings would stay silenced for the caller.
  call_method(guard, L.s_enter);
  nb::object term;
  try {
    term = L.np_log.obj()(source);
  } catch (...) {
    guard.attr(L.s_exit.get())(nb::none(), nb::none(), nb::none());
    throw;
  }
  guard.attr(L.s_exit.get())(nb::none(), nb::none(), nb::none());
  return term;
}

// logits + log(mask) for two host arrays of exactly NumPy's base type.
std::optional<nb::object> numpy_fused(nb::handle logits, nb::handle mask) {
  // A subclass may define its own addition and result type, so it is left to PyNumber_Add in
  // apply_to_arrays. An empty return here means "not handled" and is not an error.
  if (!exact(logits, L.ndarray) || !exact(mask, L.ndarray)) return std::nullopt;
  LeafSet leaves;
  if (!leaves.add_ndarray(logits) || !leaves.add_ndarray(mask)) return std::nullopt;
  const vexor::ArrayView &l = leaves[0], &m = leaves[1];
  if (!vexor::is_computable(l.dtype) || !vexor::is_computable(m.dtype)) return std::nullopt;
  vexor::DType term = vexor::mask_term_dtype(m.dtype);
  auto result = vexor::promote_array(l.dtype, term);
  if (!result) return std::nullopt;
  // The output is a Python object, so it is created while the GIL is still held. The computation
  // after it touches just the views and the raw buffer, which lets maybe_without_gil release the
  // lock.
  Output out = new_ndarray(std::span<const std::int64_t>(l.shape, static_cast<std::size_t>(l.ndim)), *result);
  bool ok = true;
  maybe_without_gil(static_cast<std::size_t>(l.numel()) * vexor::dtype_size(*result),
                    [&] { ok = vexor::add_log_mask(l, m, term, *result, out.data); });
  // When the core declines, the new buffer is dropped and the caller computes the sum with NumPy.
  if (!ok) return std::nullopt;
  // NumPy arithmetic on 0-d arrays gives a scalar.
  if (l.ndim == 0) return nb::steal(PyObject_GetItem(out.obj.ptr(), L.empty_tuple.get().ptr()));
  return std::move(out.obj);
}

// logits + clamp(log(mask), min=-inf) for two host tensors outside autograd.
std::optional<nb::object> tensor_fused(nb::handle logits, nb::handle mask) {
  LeafSet leaves;
  if (!leaves.add_tensor(logits) || !leaves.add_tensor(mask)) return std::nullopt;
  const vexor::ArrayView &l = leaves[0], &m = leaves[1];
  if (!vexor::is_computable(l.dtype) || !vexor::is_computable(m.dtype)) return std::nullopt;
  // The logarithm of an integer tensor comes in the library's default float type.
  auto default_float = dtype_of_torch(L.torch_get_default_dtype.obj()());
  // With another default such as float16 the fused path steps aside, and torch.log picks the type
  // of the term itself.
  if (!default_float || (*default_float != vexor::DType::Float32 && *default_float != vexor::DType::Float64))
    return std::nullopt;
  vexor::DType term = vexor::mask_term_dtype(m.dtype, *default_float);
  auto result = vexor::promote_tensor(l.dtype, term);
  // A pair without a common type, or whose common type is not floating, goes back to the library
  // operations.
  if (!result || !vexor::is_floating(*result)) return std::nullopt;
  Output out = new_tensor(std::span<const std::int64_t>(l.shape, static_cast<std::size_t>(l.ndim)), *result);
  bool ok = true;
  maybe_without_gil(static_cast<std::size_t>(l.numel()) * vexor::dtype_size(*result),
                    [&] { ok = vexor::add_log_mask(l, m, term, *result, out.data); });
  if (!ok) return std::nullopt;
  return std::move(out.obj);
}

// Adds log(mask) to the logits: logits [1, 2, 3] with mask [1, 0, 1] get the term [0, -inf, 0] and
// become [1, -inf, 3]. The shapes must be equal, as nothing is broadcast: a mask of shape (3,) on
// logits of shape (2, 3) raises. The one-pass versions are tried first, and an empty result from
// them leads to the same sum through the library.
nb::object apply_to_arrays(nb::handle logits, nb::handle mask) {
  nb::object mask_shape = shape_of(mask);
  nb::object logits_shape = shape_of(logits);
  if (!mask_shape.equal(logits_shape)) shape_mismatch(py_str(mask_shape), py_str(logits_shape));
  if (is_tensor(mask)) {
    if (exact(logits, L.tensor) && exact(mask, L.tensor)) {
      if (auto fused = tensor_fused(logits, mask)) return std::move(*fused);
    }
    // Also the route for tensors that tensor_fused refuses. Those under autograd go through
    // ordinary torch operations here, so gradients still reach the logits.
    nb::object term = L.torch_clamp.obj()(L.torch_log.obj()(mask), nb::arg("min") = L.neg_inf.obj());
    // NumPy logits with a tensor mask: NumPy does not add tensors, so the
    // logits are taken into the tensor library and the result is a tensor.
    nb::object lhs = nb::borrow(logits);
    // torch.from_numpy refuses arrays with negative strides, such as a reversed slice;
    // ascontiguousarray copies these into row-major order first.
    if (is_ndarray(logits)) lhs = L.torch_from_numpy.obj()(L.np_ascontiguousarray.obj()(logits));
    PyObject* sum = PyNumber_Add(lhs.ptr(), term.ptr());
    if (!sum) throw nb::python_error();
    return nb::steal(sum);
  }
  if (auto fused = numpy_fused(logits, mask)) return std::move(*fused);
  nb::object term = numpy_term(mask);
  PyObject* sum = PyNumber_Add(logits.ptr(), term.ptr());
  if (!sum) throw nb::python_error();
  return nb::steal(sum);
}

// ------------------------------------------------------------ containers ---

nb::object apply_to_mappings(nb::handle logits, nb::handle mask) {
  nb::list mask_keys = mapping_keys(mask);
  nb::list logits_keys = mapping_keys(logits);
  bool same;
  if (exact(mask, &PyDict_Type) && exact(logits, &PyDict_Type)) {
    // Keys within a dict are unique, so equal sizes plus every mask key being found in the logits
    // prove equal key sets without building any set. A negative answer from PyDict_Contains is an
    // error raised by hashing or comparing a key.
    same = PyDict_GET_SIZE(mask.ptr()) == PyDict_GET_SIZE(logits.ptr());
    for (Py_ssize_t i = 0; same && i < PyList_GET_SIZE(mask_keys.ptr()); ++i) {
      int has = PyDict_Contains(logits.ptr(), PyList_GET_ITEM(mask_keys.ptr(), i));
      if (has < 0) throw nb::python_error();
      same = has == 1;
    }
  } else {
    // For other mappings the listed keys are compared as sets, so their order does not matter.
    // PySet_New fails on an unhashable key, and that error is passed on.
    nb::object a = nb::steal(PySet_New(mask_keys.ptr()));
    if (!a.is_valid()) throw nb::python_error();
    nb::object b = nb::steal(PySet_New(logits_keys.ptr()));
    if (!b.is_valid()) throw nb::python_error();
    same = a.equal(b);
  }
  if (!same) {
    vexor::bind::raise_value_error("Action mask keys (" + py_str(mask_keys) + ") do not match logits keys (" +
                                   py_str(logits_keys) + ")");
  }
  nb::dict out;
  // The result is a plain dict in the mask's key order: a mask with keys b, a over logits with
  // keys a, b gives b, a.
  for (nb::handle key : mask_keys) out[key] = apply_step(logits[key], mask[key]);
  return out;
}

// Pairs the elements by position after checking that the lengths agree; two empty sequences give
// an empty result. The mask decides the container, so a tuple mask over list logits returns a
// tuple, and a named tuple comes back as a plain one.
nb::object apply_to_sequences(nb::handle logits, nb::handle mask) {
  Py_ssize_t n = PyObject_Length(mask.ptr());
  if (n < 0) throw nb::python_error();
  Py_ssize_t m = PyObject_Length(logits.ptr());
  if (m < 0) throw nb::python_error();
  if (n != m) shape_mismatch(std::to_string(n), std::to_string(m));
  nb::list parts;
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object index = nb::int_(i);
    parts.append(apply_step(logits[index], mask[index]));
  }
  if (PyTuple_Check(mask.ptr())) return nb::steal(PyList_AsTuple(parts.ptr()));
  return std::move(parts);
}

}  // namespace

// Stops at the first part with a non-zero element; an empty container counts as all zero. Leaves
// have to be arrays or tensors: a Python list of numbers such as [0, 0] reaches the error at the
// end, because each number is tested as a mask of its own.
bool mask_all_zero(nb::handle action_mask) {
  nb::handle m = action_mask;
  if (is_ndarray(m)) {
    LeafSet leaves;
    if (leaves.add_ndarray(m)) return !vexor::any_nonzero(leaves[0]);
    return !truthy(L.np_any.obj()(m));
  }
  if (is_dict(m) || is_nested_dict(m)) {
    // Just the exact NestedDict type is walked through its inner data. A subclass may override
    // items(), so it takes the general path below, which calls that method.
    if (exact(m, L.nested_dict)) return nested_all_zero(m);
    nb::object items;
    if (exact(m, &PyDict_Type)) {
      // PyDict_Items builds a new list, so the loop is unaffected if a replaced mask_all_zero
      // changes the dictionary.
      items = nb::steal(PyDict_Items(m.ptr()));
    } else {
      items = call_method(m, L.s_items);
    }
    for (nb::handle item : items) {
      if (!all_zero_step(item[1])) return false;
    }
    return true;
  }
  if (PyTuple_Check(m.ptr()) || PyList_Check(m.ptr())) {
    for (nb::handle item : m) {
      if (!all_zero_step(item)) return false;
    }
    return true;
  }
  if (is_tensor(m)) {
    LeafSet leaves;
    if (leaves.add_tensor(m)) return !vexor::any_nonzero(leaves[0]);
    return !truthy(L.torch_any.obj()(m));
  }
  vexor::bind::raise_value_error("Unsupported mask type: " + kind_name(m));
}

nb::object apply_mask(nb::handle logits, nb::handle action_mask) {
  nb::handle mask = action_mask;
  // The mask is unwrapped to what asdict returns and sent through the module's binding again.
  // Logits may still be a NestedDict afterwards, which is why is_mapping accepts both kinds.
  if (is_nested_dict(mask)) return apply_step(logits, call_method(mask, L.s_asdict));
  // Different types may still pair up within one family: dict with OrderedDict, list with tuple,
  // ndarray with tensor. A list mask on tensor logits fits none of these, so both are cast to
  // NumPy and tried again.
  if (Py_TYPE(mask.ptr()) != Py_TYPE(logits.ptr())) {
    bool reconciled = (is_mapping(mask) && is_mapping(logits)) || (is_seq(mask) && is_seq(logits)) ||
                      (is_array(mask) && is_array(logits));
    if (!reconciled) return cast_and_retry(logits, mask);
  }
  if (is_array(mask)) return apply_to_arrays(logits, mask);
  if (is_dict(mask)) return apply_to_mappings(logits, mask);
  if (is_seq(mask)) return apply_to_sequences(logits, mask);
  // Reached when both values have the same type but it is no container or array, for instance two
  // plain numbers.
  vexor::bind::raise_value_error("Unsupported mask type: " + kind_name(mask));
}

}  // namespace space_kit
