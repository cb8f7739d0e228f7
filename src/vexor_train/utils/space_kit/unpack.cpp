// From flat policy outputs back to the structure of a space.
#include "state.hpp"
#include "vexor/bind/py.hpp"

namespace space_kit {

using vexor::bind::add;

namespace {

// logits[..., start:stop]
nb::object last_dim_slice(nb::handle logits, nb::handle start, nb::handle stop) {
  // A null step stands for None. The ellipsis keeps the leading dimensions, however many there
  // are.
  nb::object sl = nb::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr));
  if (!sl.is_valid()) throw nb::python_error();
  nb::object key = nb::make_tuple(L.ellipsis.obj(), sl);
  return vexor::bind::getitem(logits, key);
}

nb::object unpack_step(nb::handle logits, nb::handle space) {
  // Each nested sub-space counts as one recursion level, so a space nested too deep ends in a
  // RecursionError instead of a stack overflow. The name is checked again at every step, so a
  // replacement takes effect even in the middle of a walk.
  RecursionGuard level(" while unpacking logits");
  if (is_own(Name::unpack_logits)) return unpack_logits(logits, space);
  return global(Name::unpack_logits)(logits, space);
}

// The next part of the last dimension, reshaped to the batch dimensions
// followed by the sub-space's shape and unpacked with that sub-space.
nb::object part(nb::handle logits, nb::handle sub, nb::object& offset, nb::handle batch_dims) {
  // With batch dimensions (5), offset 0 and a sub-space of size 6 and shape (2, 3), this takes
  // 0:6, reshapes it to (5, 2, 3) and leaves offset at 6. As offset is shared between calls, parts
  // must be taken in the order they were laid out.
  nb::object size = sub.attr(L.s_size.get());
  nb::object end = add(offset, size);
  nb::object slice = last_dim_slice(logits, offset, end);
  offset = end;
  nb::list target = as_list(batch_dims);
  for (nb::handle extent : sub.attr(L.s_shape.get())) target.append(extent);
  nb::object reshaped = L.torch_reshape.obj()(slice, target);
  return unpack_step(reshaped, sub);
}

}  // namespace

// Walks the space: Dict and Tuple split the last dimension among their sub-spaces through part(),
// which comes back here for each one, and MultiDiscrete splits it by category counts.
nb::object unpack_logits(nb::handle logits, nb::handle space) {
  nb::object spaces_mod = nb::borrow(global(Name::vexor_spaces));
  nb::object dict_kind = spaces_mod.attr("Dict");
  bool is_dict_space = vexor::bind::isinstance(space, dict_kind);
  bool is_tuple_space = !is_dict_space && vexor::bind::isinstance(space, spaces_mod.attr("Tuple"));
  if (is_dict_space || is_tuple_space) {
    // Logits that already have the container form are returned as they are, so unpacking twice
    // does no harm.
    if (is_tuple_space && (PyList_Check(logits.ptr()) || PyTuple_Check(logits.ptr())))
      return nb::borrow(logits);
    if (is_dict_space && is_dict(logits)) return nb::borrow(logits);
    nb::object offset = nb::int_(0);
    nb::object shape = logits.attr(L.s_shape.get());
    // All dimensions but the last, as a list: shape[:-1].
    nb::object head = nb::steal(PySequence_GetSlice(shape.ptr(), 0, -1));
    if (!head.is_valid()) throw nb::python_error();
    nb::object batch_dims = nb::steal(PySequence_List(head.ptr()));
    if (!batch_dims.is_valid()) throw nb::python_error();
    nb::object subs = space.attr(L.s_spaces.get());
    if (is_tuple_space) {
      nb::list out;
      for (nb::handle sub : subs) out.append(part(logits, sub, offset, batch_dims));
      return std::move(out);
    }
    // The order of the space's items decides which logits a key gets: sizes 2 and 3 take 0:2 and
    // 2:5. The generic PyObject_SetItem is used because the module's OrderedDict name can be
    // rebound to another mapping type.
    nb::object out = global(Name::OrderedDict)();
    nb::object items = call_method(subs, L.s_items);
    for (nb::handle item : items) {
      nb::object key = item[0];
      nb::object value = part(logits, item[1], offset, batch_dims);
      if (PyObject_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
    }
    return out;
  }
  if (vexor::bind::isinstance(space, spaces_mod.attr("MultiDiscrete"))) {
    nb::list out;
    nb::object offset = nb::int_(0);
    // Counts of [3, 2] give the slices 0:3 and 3:5, one tensor per sub-action.
    for (nb::handle n : space.attr(L.s_nvec.get())) {
      nb::object end = add(offset, n);
      out.append(last_dim_slice(logits, offset, end));
      offset = end;
    }
    return std::move(out);
  }
  // Other spaces need no splitting; as part of a container, their logits were already reshaped by
  // part().
  return nb::borrow(logits);
}

nb::object unsquash_action_batch(nb::handle action_batch, nb::handle action_space_struct) {
  // Bound here, at each call: loading this module does not depend on it.
  nb::object unsquash_action = import_from("vexor_core.utils.space_kit", "unsquash_action");
  nb::dict out;
  nb::object keys = call_method(action_batch, L.s_keys);
  for (nb::handle key : keys) {
    nb::list actions;
    nb::object batch = action_batch[key];
    // Iterates over the first dimension, one sample at a time. An empty batch gives an empty list,
    // and its key is then never looked up in the space structure.
    for (nb::handle sample : batch) {
      nb::object action = call_method(sample, L.s_numpy);
      nb::object space = action_space_struct[key];
      actions.append(unsquash_action(action, space));
    }
    out[key] = actions;
  }
  return out;
}

}  // namespace space_kit
