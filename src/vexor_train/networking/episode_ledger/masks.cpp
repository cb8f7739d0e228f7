// Action masks: reading a step's mask, flattening nested masks, the mask-width
// rule and the patching of stacked masks so that each row permits its action.
#include <limits>

#include "ledger.hpp"

namespace episode_ledger {

using namespace vexor::bind;
using namespace vexor::train;

// ------------------------------------------------------------ flattening ----

void flatten_mask_into(const Dispatch& d, nb::handle mask, std::vector<float>& out) {
  // Members go through the class's own _flatten_action_mask when a subclass
  // replaces it.
  auto member = [&d](nb::handle part, std::vector<float>& into) {
    // native() is true while the class still has its own version of the operation. Then the C++
    // function recurses and writes straight into the shared vector; otherwise the replacement is
    // called through Python and its result is appended as float32.
    if (d.native(op_flatten_action_mask)) {
      flatten_mask_into(d, part, into);
    } else {
      append_f32(d.attr(op_flatten_action_mask)(part), into);
    }
  };
  // This level is flattened here whether or not the class replaces the method. An override is
  // consulted for the members alone, so an override that calls the base version does not loop on
  // the same mask.
  flatten_mask_with(mask, out, member, append_f32);
}

// ----------------------------------------------------------- step masks ----

void mask_into(const Dispatch& d, nb::handle skill_half, nb::handle mask_size, nb::handle space,
               std::vector<float>& out) {
  // The native route appends straight to out and skips building a Python array. A replaced method
  // is called with mask_size and action_space as keywords, so an override has to accept both
  // names.
  if (d.native(op_extract_action_mask)) return mask_into_native(d, skill_half, mask_size, space, out);
  append_f32(d.attr(op_extract_action_mask)(skill_half, nb::arg("mask_size") = mask_size,
                                            nb::arg("action_space") = space),
             out);
}

// Appends the mask of one step to out without clearing it, so several steps can be gathered in one
// vector. Three sources are tried in order: the mask in the filtered sensors, the no-action mask
// offered by the space, and a row of ones. A source that gives None counts as absent and the next
// one is tried.
void mask_into_native(const Dispatch& d, nb::handle skill_half, nb::handle mask_size, nb::handle space,
                      std::vector<float>& out) {
  checked<nb::dict>(skill_half, "skill_data");
  // Parsed before the mask is looked up, so a bad mask_size raises even for a step that carries
  // its own mask and would not need the size.
  std::optional<std::int64_t> size;
  if (!mask_size.is_none()) size = int_param(mask_size, "mask_size");
  const Keys& k = shared().k;

  nb::object result = skill_result(d, skill_half);
  nb::object mask;
  // sensors is a handle without ownership. For a dict result the dict keeps the value alive; for
  // another mapping, get() may return a fresh object, which keep has to own until the mask has
  // been read.
  nb::handle sensors = is_dict(result) ? dict_get(result, k.sensors_filtered) : nb::handle();
  nb::object keep;
  if (!is_dict(result)) {
    keep = result.attr("get")(k.sensors_filtered.get());
    if (!keep.is_none()) sensors = keep;
  }
  if (sensors.is_valid()) {
    // A None stored under the sensors key of a dict result is a valid handle but not a dict, so it
    // goes on to the get lookup below and raises AttributeError. A None returned by the get of
    // another mapping was already treated as absent above.
    nb::handle m = is_dict(sensors) ? dict_get(sensors, k.action_mask) : nb::handle();
    if (!is_dict(sensors)) {
      nb::object v = nb::borrow(sensors).attr("get")(k.action_mask.get());  // error from the lookup
      if (!v.is_none()) mask = v;
    } else if (m.is_valid() && !m.is_none()) {
      mask = nb::borrow(m);
    }
  }
  // The space is asked only when the step itself had no mask. A space without the method, or one
  // whose method returns None, leads on to the row of ones.
  if (!mask.is_valid() && !space.is_none()) {
    nb::object fn = attr_if_present(space, k.get_no_action_mask.get());
    if (fn.is_valid()) {
      nb::object m = fn();
      if (!m.is_none()) mask = m;
    }
  }
  if (!mask.is_valid()) {
    // With no mask_size the row has two slots, so out grows by 1.0, 1.0. A size of 0 adds nothing.
    // Both limits are checked before the insert because a negative n cast to size_t would become a
    // huge count.
    std::int64_t n = size.value_or(2);
    if (n < 0) raise_value_error("negative dimensions are not allowed");
    if (n > vl::kMaxMaskWidth) {
      raise_value_error("mask_size " + std::to_string(n) + " is wider than any action mask can be (at most " +
                        std::to_string(vl::kMaxMaskWidth) + " slots)");
    }
    out.insert(out.end(), static_cast<std::size_t>(n), 1.0f);
    return;
  }
  // A mask that was found, from the step or from the space, still passes through the flattening of
  // the class. The row of ones above has returned already and does not.
  if (d.native(op_flatten_action_mask)) {
    flatten_mask_into(d, mask, out);
  } else {
    append_f32(d.attr(op_flatten_action_mask)(mask), out);
  }
}

// -------------------------------------------------------------- spaces ----

namespace {

// Converts through py_int first, so values that are not plain ints are accepted where py_int
// accepts them. A result of -1 is ambiguous in the C API, hence the extra PyErr_Occurred test: a
// real -1 is returned, a failed conversion throws.
std::int64_t to_int(nb::handle v) {
  nb::object i = py_int(v);
  int overflow = 0;
  long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow) raise(PyExc_OverflowError, "integer too large");
  if (r == -1 && PyErr_Occurred()) throw nb::python_error();
  return r;
}

// Returns owned references, so members stay alive even if the container builds them on the fly.
// Dict members come in the order of values(); counting and patching both use this order, and the
// column offsets depend on the two agreeing.
std::vector<nb::object> member_spaces(nb::handle space, vl::SpaceKind kind) {
  std::vector<nb::object> out;
  nb::object spaces = nb::borrow(space).attr(shared().k.spaces.get());
  nb::object it = kind == vl::SpaceKind::dict ? spaces.attr("values")() : spaces;
  for (nb::handle m : it) out.push_back(nb::borrow(m));
  return out;
}

// The product of the dimensions: a shape of (2, 3) gives 6, and an empty shape gives 1 because the
// product starts at 1.
std::int64_t shape_elements(nb::handle space) {
  std::int64_t e = 1;
  for (nb::handle dim : nb::borrow(space).attr(shared().k.shape.get())) e *= to_int(dim);
  return e;
}

// The node of one space. For the count only `n` of the other kinds is read,
// for the walk only their flat_action_size().
vl::SpaceNode node_of(const Kinds& k, nb::handle space, bool walk) {
  // One guard per nesting level, since tuple and dict spaces call this function again for their
  // members.
  RecursionGuard level(" while reading an action space");
  vl::SpaceNode node;
  node.kind = k.kind(space);
  const Keys& keys = shared().k;
  switch (node.kind) {
    case vl::SpaceKind::discrete:
      node.n = to_int(nb::borrow(space).attr(keys.n.get()));
      break;
    case vl::SpaceKind::box:
      node.elements = shape_elements(space);
      break;
    case vl::SpaceKind::multi_discrete: {
      // reshape(-1) turns a multi-dimensional nvec into one row-major list: [[2, 3], [4, 5]]
      // becomes 2, 3, 4, 5.
      nb::object flat =
          shared().np_asarray.obj()(nb::borrow(space).attr(keys.nvec.get())).attr("reshape")(-1);
      for (nb::handle v : flat) node.nvec.push_back(to_int(v));
      break;
    }
    case vl::SpaceKind::tuple:
    case vl::SpaceKind::dict:
      for (nb::object& m : member_spaces(space, node.kind)) node.members.push_back(node_of(k, m, walk));
      break;
    case vl::SpaceKind::multi_binary:
    case vl::SpaceKind::other:
      // Multi-binary spaces are folded into the other kind, so later code sees a single case. Both
      // widths fall back to 1 when the space lacks the attribute that is read.
      node.kind = vl::SpaceKind::other;
      if (walk) {
        nb::object fn = attr_if_present(space, keys.flat_action_size.get());
        node.walk_width = fn.is_valid() ? to_int(fn()) : 1;
      } else {
        nb::object n = attr_if_present(space, keys.n.get());
        node.n = n.is_valid() ? to_int(n) : 1;
      }
      break;
  }
  return node;
}

// Counts one space through the class, so an override sees nested members as well as the outer
// space. The guard covers the recursion between this function and count_mask_slots.
std::int64_t count_via(const Dispatch& d, const Kinds& k, nb::handle space, std::int64_t box_mult) {
  RecursionGuard level(" while counting mask slots");
  if (d.native(op_count_mask_slots)) return count_mask_slots(d, k, space, box_mult);
  return to_int(d.attr(op_count_mask_slots)(space, box_mult));
}

}  // namespace

// Containers are summed here rather than turned into one node tree, because each member has to go
// back through count_via to reach a possible override. Leaves are counted from a node built with
// walk false. An empty container has 0 slots.
std::int64_t count_mask_slots(const Dispatch& d, const Kinds& k, nb::handle space, std::int64_t box_mult) {
  vl::SpaceKind kind = k.kind(space);
  if (kind == vl::SpaceKind::tuple || kind == vl::SpaceKind::dict) {
    std::int64_t total = 0;
    for (nb::object& m : member_spaces(space, kind)) total += count_via(d, k, m, box_mult);
    return total;
  }
  return vl::count_mask_slots(node_of(k, space, false), box_mult, python_depth());
}

// ------------------------------------------------------------ patching ----

namespace {

// Mask rows written through Python item assignment (any array-like).
struct PyMask {
  // Borrowed: the caller keeps the mask alive for the length of the walk.
  nb::handle array;
  void permit(std::int64_t row, std::int64_t column) const {
    nb::object index = nb::make_tuple(row, column);
    nb::object one = nb::float_(1.0);
    if (PyObject_SetItem(array.ptr(), index.ptr(), one.ptr()) < 0) throw nb::python_error();
  }
};

// Row actions read through Python indexing (object arrays, other shapes).
struct PyActions {
  nb::handle array;
  std::int64_t n_rows;
  bool one_d;
  std::int64_t rows() const { return n_rows; }
  // A one-dimensional action array has one value per row, so column is ignored there. Integers
  // beyond 64 bits are clamped to the nearest limit instead of raising as to_int does: 2**70 is
  // returned as the int64 maximum.
  std::int64_t index(std::int64_t row, std::int64_t column) const {
    nb::object v = one_d ? nb::borrow(array)[nb::int_(row)] : nb::borrow(array)[nb::make_tuple(row, column)];
    nb::object i = py_int(v);
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    return r;
  }
};

template <class Mask>
vl::Offsets walk_with(const vl::SpaceNode& node, Mask& mask, nb::handle actions, vl::Offsets at,
                      std::int64_t box_mult) {
  // arr has to stay in scope until the walk returns, because the view and the dense reader point
  // into its memory.
  nb::object arr = shared().np_asarray.obj()(actions);
  ArrayView view(arr);
  if (view.ok && (view.shape.size() == 1 || view.shape.size() == 2)) {
    std::int64_t rows = view.shape[0];
    // One-dimensional actions are passed on with cols set to 0.
    std::int64_t cols = view.shape.size() == 2 ? view.shape[1] : 0;
    switch (view.dtype) {
// Generates one case per dtype, so the walk is compiled for that element type and reads the array
// without creating Python objects.
#define VEXOR_WALK(DT, T)                                                                                  \
  case vexor::DType::DT:                                                                                   \
    return vl::patch_walk(node, mask, vl::DenseActions<T>{static_cast<const T*>(view.data()), rows, cols}, \
                          at, box_mult, python_depth());
      VEXOR_WALK(Bool, bool)
      VEXOR_WALK(Int8, std::int8_t)
      VEXOR_WALK(Int16, std::int16_t)
      VEXOR_WALK(Int32, std::int32_t)
      VEXOR_WALK(Int64, std::int64_t)
      VEXOR_WALK(UInt8, std::uint8_t)
      VEXOR_WALK(UInt16, std::uint16_t)
      VEXOR_WALK(UInt32, std::uint32_t)
      VEXOR_WALK(UInt64, std::uint64_t)
      VEXOR_WALK(Float32, float)
      VEXOR_WALK(Float64, double)
#undef VEXOR_WALK
      default:
        // Other dtypes, object arrays among them, leave the switch and are read through Python
        // indexing below, as are arrays with an unusual number of dimensions.
        break;
    }
  }
  // Actions without a first dimension fail here: the shape of a scalar array is an empty tuple, so
  // shape[0] raises IndexError.
  nb::object shape = arr.attr("shape");
  std::int64_t rows = to_int(shape[0]);
  bool one_d = to_int(arr.attr(shared().k.ndim.get())) == 1;
  return vl::patch_walk(node, mask, PyActions{arr, rows, one_d}, at, box_mult, python_depth());
}

// Picks how the mask is written: directly in memory for a two-dimensional float32 array, otherwise
// by Python item assignment. Both routes change the mask that was passed in.
vl::Offsets walk_node(const vl::SpaceNode& node, nb::handle mask, nb::handle actions, vl::Offsets at,
                      std::int64_t box_mult) {
  ArrayView mview(mask, true);
  if (mview.ok && mview.dtype == vexor::DType::Float32 && mview.shape.size() == 2) {
    vl::DenseMask dense{static_cast<float*>(const_cast<void*>(mview.data())), mview.shape[0], mview.shape[1]};
    return walk_with(node, dense, actions, at, box_mult);
  }
  PyMask generic{mask};
  return walk_with(node, generic, actions, at, box_mult);
}

// Whether the walk writes anything for the space (a discrete or
// multi-discrete block somewhere). Reads the kinds only.
bool has_patched_blocks(const Kinds& k, nb::handle space) {
  RecursionGuard level(" while reading an action space");
  vl::SpaceKind kind = k.kind(space);
  if (kind == vl::SpaceKind::discrete || kind == vl::SpaceKind::multi_discrete) return true;
  if (kind != vl::SpaceKind::tuple && kind != vl::SpaceKind::dict) return false;
  // Depth first, stopping at the first block found. An empty container, or one holding just box
  // and other spaces, gives false.
  for (nb::object& m : member_spaces(space, kind)) {
    if (has_patched_blocks(k, m)) return true;
  }
  return false;
}

vl::Offsets offsets_of(nb::handle pair) {
  return vl::Offsets{to_int(nb::borrow(pair)[0]), to_int(nb::borrow(pair)[1])};
}

}  // namespace

// Patches the mask in place and returns the offsets just past the space. With the native walk, the
// whole space becomes one node tree and is walked once. With a replaced walk, members are handed
// to the override one by one, and the pair it returns is where the next member starts.
vl::Offsets patch_mask(const Dispatch& d, const Kinds& k, nb::handle mask, nb::handle actions,
                       nb::handle space, vl::Offsets at, std::int64_t box_mult) {
  vl::SpaceKind kind = k.kind(space);
  if (!d.native(op_patch_mask_recursive) && (kind == vl::SpaceKind::tuple || kind == vl::SpaceKind::dict)) {
    // Members go through the class's own walk.
    nb::object walk = d.attr(op_patch_mask_recursive);
    for (nb::object& m : member_spaces(space, kind)) {
      at = offsets_of(walk(mask, actions, m, at.mask, at.action, box_mult));
    }
    return at;
  }
  return walk_node(node_of(k, space, true), mask, actions, at, box_mult);
}

// Works out which box convention the mask was built with, then patches a copy. When the space
// kinds are not loaded, the mask that came in is returned as it is, not copied.
nb::object ensure_mask_permits_action(const Dispatch& d, const Kinds& k, nb::handle mask, nb::handle actions,
                                      nb::handle space) {
  if (!k.loaded) return nb::borrow(mask);
  // np.array copies by default, so the mask of the caller stays unchanged while the walk writes in
  // place.
  nb::object copy = shared().np_array.obj()(mask);
  nb::object shape = copy.attr("shape");
  // The width is the second dimension of stacked masks and the sole dimension of a single row:
  // shapes (8, 5) and (5,) both give 5.
  std::int64_t width = to_int(to_int(copy.attr(shared().k.ndim.get())) > 1 ? shape[1] : shape[0]);
  // Both conventions are counted through the class, as the walk is run.
  std::int64_t box_mult = 2;
  // The convention with two slots per box unit is tried first and wins when both counts are equal,
  // as for a space without boxes.
  std::int64_t slots = count_via(d, k, space, 2);
  if (width != slots) {
    // A width that fits neither convention would put the discrete blocks in
    // the wrong columns: refused when the space has blocks to patch.
    box_mult = 1;
    // With counts of 7 and 5, a width of 7 keeps box_mult at 2, a width of 5 selects 1, and a
    // width of 6 raises if there is a block to patch. Without such a block the mismatch is let
    // through, as the walk has nothing to write.
    std::int64_t narrow = count_via(d, k, space, 1);
    if (width != narrow && has_patched_blocks(k, space)) {
      raise_value_error(vl::mask_width_message(slots, narrow, width));
    }
  }
  if (d.native(op_patch_mask_recursive)) {
    patch_mask(d, k, copy, actions, space, {}, box_mult);
  } else {
    // The value returned by a replaced walk is dropped here, so an override has to write into the
    // array it is given for its changes to show.
    d.attr(op_patch_mask_recursive)(copy, actions, space, 0, 0, box_mult);
  }
  return copy;
}

}  // namespace episode_ledger
