// Array and tensor conversion, mask combination.
#include "state.hpp"

namespace space_kit {

namespace {

nb::object torch_tensor(nb::handle x, nb::handle dtype) {
  return L.torch_tensor.obj()(x, nb::arg("dtype") = dtype);
}

// make_tensor as the module currently binds it.
nb::object make_tensor_step(nb::handle x, nb::handle dtype) {
  RecursionGuard level(" while converting a nested value");
  if (is_own(Name::make_tensor)) return make_tensor(x, dtype);
  return global(Name::make_tensor)(x, dtype);
}

}  // namespace

// Rebuilds the nesting with plain containers: a dictionary subclass comes back as dict, a tuple
// subclass as tuple, a list subclass as list. For example {"a": (arr1, [arr2])} gives {"a": (t1,
// [t2])}, children being converted in iteration order.
nb::object make_tensor(nb::handle x, nb::handle dtype) {
  if (is_ndarray(x)) return torch_tensor(x, dtype);
  if (is_dict(x)) {
    nb::dict out;
    if (exact(x, &PyDict_Type)) {
      // Snapshot the items: a replaced make_tensor may run arbitrary code.
      nb::list items = as_list(x.attr("items")());
      for (nb::handle item : items) out[item[0]] = make_tensor_step(item[1], dtype);
    } else {
      for (nb::handle key : mapping_keys(x)) out[key] = make_tensor_step(x[key], dtype);
    }
    return out;
  }
  if (PyTuple_Check(x.ptr()) || PyList_Check(x.ptr())) {
    nb::list parts;
    for (nb::handle item : x) parts.append(make_tensor_step(item, dtype));
    if (PyTuple_Check(x.ptr())) return nb::steal(PyList_AsTuple(parts.ptr()));
    return std::move(parts);
  }
  return torch_tensor(x, dtype);
}

nb::object make_np_array(nb::handle x, nb::handle dtype) {
  if (is_tensor(x)) {
    // Tensor.numpy() raises on a tensor that requires gradients, so detach comes first. The array
    // it returns shares the tensor's memory; astype copies by default, which keeps the result
    // independent of x.
    nb::object detached = call_method(x, L.s_detach);
    nb::object array = call_method(detached, L.s_numpy);
    return array.attr(L.s_astype.get())(dtype);
  }
  return global(Name::make_np_array_core)(x, nb::arg("dtype") = dtype);
}

nb::object combine_masks(nb::handle mask1, nb::handle mask2) {
  // The type of mask1 alone picks the path; mask2 is passed on unconverted, whatever it is.
  if (is_tensor(mask1)) return L.torch_mul.obj()(mask1, mask2);
  return global(Name::combine_masks_core)(mask1, mask2);
}

}  // namespace space_kit
