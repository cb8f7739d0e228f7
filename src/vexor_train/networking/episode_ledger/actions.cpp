// Action coercion: the training action of a step, coerced into its action
// space and laid out flat.
#include <cmath>
#include <limits>

#include "ledger.hpp"

namespace episode_ledger {

using namespace vexor::bind;
using namespace vexor::train;

namespace {

// Finds the action in a step's skill data, fits it to its action space and lays it out flat where
// the space calls for it. action_candidate picks the raw action, and extract_action or action_row
// shapes it, with or without a space. Coercing and flattening recurse through coerce_via and
// flatten_via, which ask the Dispatch at each level whether the native function or the one it
// supplies instead is to run. action_row also has short cuts for simple spaces, driven by an
// ActionShape worked out beforehand, and these hold only while the operations they skip are
// native.
nb::object asarray(nb::handle v) { return shared().np_asarray.obj()(v); }
nb::object asarray(nb::handle v, nb::handle dtype) {
  return shared().np_asarray.obj()(v, nb::arg("dtype") = dtype);
}

// A Python int clamped into 0 .. n - 1.
nb::object clamp_int(nb::handle value, std::int64_t n) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is also a legal value, so only a pending Python error marks a failure.
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  // An int beyond 64 bits is reported through overflow without a Python error. Saturating it keeps
  // its side of the range: with n = 4, 2**70 ends as 3 and -2**70 as 0.
  if (overflow > 0) v = std::numeric_limits<long long>::max();
  if (overflow < 0) v = std::numeric_limits<long long>::min();
  return nb::int_(vl::clamp_choice(v, n));
}

// The single element of a discrete action as a Python int (truncated).
nb::object discrete_value(nb::handle action) {
  PyObject* o = action.ptr();
  // The exact check leaves out bool, a subclass of int, which the next line turns into 0 or 1.
  if (PyLong_CheckExact(o)) return nb::borrow(action);
  if (PyBool_Check(o)) return nb::int_(o == Py_True ? 1 : 0);
  if (PyFloat_CheckExact(o)) return py_int(action);  // NaN / infinity raise as int() does
  if (PyList_Check(o) && PyList_GET_SIZE(o) == 1) {
    // Nested one-element lists such as [[2]] are unwrapped level by level. The guard is needed
    // because a list can contain itself.
    RecursionGuard level(" while reading a discrete action");
    return discrete_value(PyList_GET_ITEM(o, 0));
  }
  // reshape(1) raises unless there is exactly one element, so [1, 2] is refused rather than cut. A
  // fraction is truncated toward zero: 2.7 gives 2.
  nb::object one = asarray(action).attr("reshape")(1);
  return py_int(one[0]);
}

std::int64_t int_attr(nb::handle space, const Pinned& name) {
  return nb::cast<std::int64_t>(py_int(nb::borrow(space).attr(name.get())));
}

nb::object space_dtype(nb::handle space, nb::handle fallback) {
  nb::object t = attr_if_present(space, shared().k.dtype.get());
  return t.is_valid() ? t : nb::borrow(fallback);
}

// Member spaces of a tuple or dict space as (name or none, space) pairs.
std::vector<std::pair<nb::object, nb::object>> members_of(nb::handle space, vl::SpaceKind kind) {
  std::vector<std::pair<nb::object, nb::object>> out;
  nb::object spaces = nb::borrow(space).attr(shared().k.spaces.get());
  if (kind == vl::SpaceKind::dict) {
    for (nb::handle item : spaces.attr("items")()) out.emplace_back(nb::borrow(item[0]), nb::borrow(item[1]));
  } else {
    for (nb::handle member : spaces) out.emplace_back(nb::none(), nb::borrow(member));
  }
  return out;
}

// Members of tuple and dict spaces are coerced through here, not by a direct call of
// coerce_action, so that a replaced function also applies to nested actions.
nb::object coerce_via(const Dispatch& d, const Kinds& k, nb::handle action, nb::handle space) {
  RecursionGuard level(" while coercing an action");
  if (d.native(op_coerce_action_to_space)) return coerce_action(d, k, action, space);
  return d.attr(op_coerce_action_to_space)(action, space);
}

nb::object flatten_via(const Dispatch& d, const Kinds& k, nb::handle action, nb::handle space) {
  RecursionGuard level(" while flattening an action");
  if (d.native(op_flatten_action_for_rllib)) return flatten_action(d, k, action, space);
  return d.attr(op_flatten_action_for_rllib)(action, space);
}

}  // namespace

nb::object coerce_action(const Dispatch& d, const Kinds& k, nb::handle action, nb::handle space) {
  // Until the kinds are loaded the space is not looked at and the action comes back as it is, just
  // as for a kind the switch does not handle.
  if (!k.loaded) return nb::borrow(action);
  const Keys& keys = shared().k;
  switch (k.kind(space)) {
    case vl::SpaceKind::discrete:
      return clamp_int(discrete_value(action), int_attr(space, keys.n));
    case vl::SpaceKind::box: {
      nb::object sp = nb::borrow(space);
      // The cast to the space's dtype comes before the clipping, and reshape raises when the
      // number of elements does not fit. With bounds 0 and 1, [0.5, 9] becomes [0.5, 1.0]; a NaN
      // stays NaN.
      nb::object arr = asarray(action, sp.attr(keys.dtype.get())).attr("reshape")(sp.attr(keys.shape.get()));
      return shared().np_clip.obj()(arr, sp.attr(keys.low.get()), sp.attr(keys.high.get()));
    }
    case vl::SpaceKind::multi_discrete:
    case vl::SpaceKind::multi_binary: {
      bool md = k.kind(space) == vl::SpaceKind::multi_discrete;
      // Only dtype and shape are enforced for these two kinds; the values are not clamped as they
      // are for discrete and box.
      nb::object dtype = space_dtype(space, md ? shared().np_int64.get() : shared().np_int8.get());
      return asarray(action, dtype).attr("reshape")(nb::borrow(space).attr(keys.shape.get()));
    }
    case vl::SpaceKind::tuple: {
      nb::object value = nb::borrow(action);
      // An action that is no sequence is taken as one flat array for the whole tuple, which the
      // space itself splits into members.
      if (!is_seq(value)) value = nb::borrow(space).attr(keys.unflatten_sample.get())(asarray(value));
      auto members = members_of(space, vl::SpaceKind::tuple);
      nb::list out;
      std::size_t i = 0;
      for (nb::handle item : value) {
        // Items pair with members by position. Surplus items are dropped, and too few items give a
        // shorter tuple.
        if (i >= members.size()) break;
        out.append(coerce_via(d, k, item, members[i].second));
        ++i;
      }
      return nb::tuple(out);
    }
    case vl::SpaceKind::dict: {
      nb::object value = nb::borrow(action);
      if (!is_dict(value)) value = nb::borrow(space).attr(keys.unflatten_sample.get())(asarray(value));
      nb::dict out;
      // The space decides names and order: for members a and b, an action with b and c keeps only
      // b. A missing member is left out, not filled in.
      for (auto& [name, member] : members_of(space, vl::SpaceKind::dict)) {
        if (contains(value, name)) out[name] = coerce_via(d, k, value[name], member);
      }
      return std::move(out);
    }
    default:
      return nb::borrow(action);
  }
}

namespace {

// The flat parts of an action, joined natively when every part is a plain
// numeric run, else by NumPy.
struct Parts {
  std::vector<vl::TypedRun> runs;
  // Holds each part, even one that has a run, so that join can still fall back to NumPy when a
  // later part is not plain.
  std::vector<nb::object> arrays;
  bool native = true;

  void add(nb::object flat) {
    if (native) {
      std::optional<vl::TypedRun> r = run_of_array(flat);
      if (r) {
        runs.push_back(std::move(*r));
      } else {
        // From here on runs is incomplete and must not be joined.
        native = false;
      }
    }
    arrays.push_back(std::move(flat));
  }
  nb::object join() {
    // Without parts native is still true, so concat_runs must accept an empty list; NumPy's
    // concatenate would raise on one.
    if (native) return typed_array(vl::concat_runs(runs));
    nb::list l;
    for (auto& a : arrays) l.append(a);
    return shared().np_concatenate.obj()(l);
  }
};

nb::object ravel(nb::handle v) { return asarray(v).attr("reshape")(-1); }

}  // namespace

nb::object flatten_action(const Dispatch& d, const Kinds& k, nb::handle action, nb::handle space) {
  if (!k.loaded) return ravel(action);
  const Keys& keys = shared().k;
  // Members are coerced here as part of the whole and again by their own flatten call, so coercing
  // a coerced value must not change it.
  nb::object coerced = coerce_via(d, k, action, space);
  vl::SpaceKind kind = k.kind(space);
  switch (kind) {
    case vl::SpaceKind::discrete: {
      // The choice is stored as its index in an array of shape (1), not one-hot: choice 2 gives
      // [2].
      std::int64_t v = nb::cast<std::int64_t>(py_int(coerced));
      return typed_array(vl::TypedRun::of(vexor::DType::Int64, &v, 1, {1}));
    }
    case vl::SpaceKind::box:
      return asarray(coerced, nb::borrow(space).attr(keys.dtype.get())).attr("reshape")(-1);
    case vl::SpaceKind::multi_discrete:
      return asarray(coerced, space_dtype(space, shared().np_int64.get())).attr("reshape")(-1);
    case vl::SpaceKind::multi_binary:
      return asarray(coerced, space_dtype(space, shared().np_int8.get())).attr("reshape")(-1);
    case vl::SpaceKind::tuple: {
      // For a discrete member with n = 3 and a two-element box bounded by 0 and 1, the action (5,
      // [0.5, 9]) gives the parts [2] and [0.5, 1.0], joined to three elements.
      Parts parts;
      auto members = members_of(space, kind);
      std::size_t i = 0;
      for (nb::handle item : coerced) {
        if (i >= members.size()) break;
        parts.add(flatten_via(d, k, item, members[i].second));
        ++i;
      }
      return parts.join();
    }
    case vl::SpaceKind::dict: {
      Parts parts;
      // Walking the space keeps the layout independent of the action's key order. An absent member
      // adds no elements, so the result is then shorter.
      for (auto& [name, member] : members_of(space, kind)) {
        if (contains(coerced, name)) parts.add(flatten_via(d, k, coerced[name], member));
      }
      return parts.join();
    }
    default:
      return ravel(coerced);
  }
}

// ------------------------------------------------------ action choice ----

nb::object action_candidate(const Dispatch& d, nb::handle skill_half) {
  checked<nb::dict>(skill_half, "skill_data");
  const Keys& k = shared().k;
  nb::object result;
  // The skill data itself comes before its nested result, which is fetched at most once and only
  // when a key is absent at the top. A key present there with None counts as found, so the nested
  // result is not asked for it.
  auto lookup = [&](const Pinned& key) -> nb::object {
    nb::handle top = dict_get(skill_half, key);
    if (top.is_valid()) return nb::borrow(top);
    if (!result.is_valid()) result = skill_result(d, skill_half);
    nb::handle nested = is_dict(result) ? dict_get(result, key) : nb::handle();
    if (!is_dict(result)) {
      nb::object v = result.attr("get")(key.get());
      return v;
    }
    return nested.is_valid() ? nb::borrow(nested) : nb::none();
  };
  nb::object candidate = lookup(k.top_selector_action);
  if (candidate.is_none()) candidate = lookup(k.action);
  return candidate;
}

namespace {

bool is_scalar(nb::handle v) {
  PyObject* o = v.ptr();
  // Strings count as scalars, so they are caught before the sequence test in shape_without_space.
  // These cheap type checks also spare most plain values the NumPy call.
  if (PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o) || PyBool_Check(o)) return true;
  return truthy(shared().np_isscalar.obj()(v));
}

nb::object shape_without_space(nb::handle candidate) {
  if (is_ndarray(candidate)) return nb::borrow(candidate);
  if (is_scalar(candidate)) {
    // NumPy scalars become plain Python values. np.float64 needs this too, because it passes for a
    // Python float in is_scalar.
    if (isinstance(candidate, shared().np_generic.get()))
      return nb::borrow(candidate).attr(shared().k.item.get())();
    return nb::borrow(candidate);
  }
  if (is_seq(candidate) || is_dict(candidate)) return nb::borrow(candidate);
  nb::object arr = asarray(candidate);
  if (arr.attr("dtype").equal(shared().np_object.obj())) return nb::borrow(candidate);
  return arr;
}

nb::object shape_with_space(const Dispatch& d, const Kinds& k, nb::handle candidate, nb::handle space) {
  nb::object coerced = coerce_via(d, k, candidate, space);
  if (k.outside_composite(space)) return flatten_via(d, k, coerced, space);
  nb::object arr = asarray(coerced);
  // An object array, which NumPy makes of a dict for example, would merely wrap the value, so the
  // coerced value itself is returned.
  if (arr.attr("dtype").equal(shared().np_object.obj())) return coerced;
  return arr;
}

}  // namespace

nb::object extract_action(const Dispatch& d, const Kinds& k, nb::handle skill_half, nb::handle space) {
  nb::object candidate = action_candidate(d, skill_half);
  if (candidate.is_none()) return candidate;
  if (space.is_none()) return shape_without_space(candidate);
  return shape_with_space(d, k, candidate, space);
}

ActionShape ActionShape::of(const Dispatch& d, const Kinds& k, nb::handle space) {
  ActionShape a;
  // The short cuts in action_row bypass both functions, so with either one replaced the shape
  // stays at its defaults, which must not describe a discrete space.
  if (space.is_none() || !d.native(op_extract_action) || !d.native(op_coerce_action_to_space)) return a;
  a.kind = k.kind(space);
  if (a.kind == vl::SpaceKind::discrete) {
    a.n = int_attr(space, shared().k.n);
  } else if (a.kind == vl::SpaceKind::multi_discrete) {
    nb::object dtype = attr_if_present(space, shared().k.dtype.get());
    // Both sides go through np.dtype so that different spellings of int64 compare equal. Any other
    // dtype takes the general route.
    a.plain_multi_discrete =
        !dtype.is_valid() || shared().np.obj().attr("dtype")(dtype).equal(
                                 shared().np.obj().attr("dtype")(shared().np_int64.obj()));
    // The product starts at 1, so shape (2, 3) gives 6 elements and an empty shape gives 1.
    a.elements = 1;
    for (nb::handle dim : nb::borrow(space).attr(shared().k.shape.get())) {
      a.shape.push_back(nb::cast<std::int64_t>(py_int(dim)));
      a.elements *= a.shape.back();
    }
  }
  return a;
}

namespace {

// A flat list of plain integers (or truth values) as 64-bit integers.
bool plain_ints(nb::handle v, std::int64_t count, std::vector<std::int64_t>& out) {
  // On false, out may be partly filled and must be ignored. A wrong length, a nested list, a float
  // or an int beyond 64 bits leaves the action to the general route.
  if (!PyList_Check(v.ptr()) || PyList_GET_SIZE(v.ptr()) != count) return false;
  out.resize(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    PyObject* o = PyList_GET_ITEM(v.ptr(), i);
    if (PyBool_Check(o)) {
      out[static_cast<std::size_t>(i)] = o == Py_True;
    } else if (PyLong_CheckExact(o)) {
      int overflow = 0;
      long long x = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow) return false;
      out[static_cast<std::size_t>(i)] = x;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// No value means that the step has no action. The discrete and multi-discrete short cuts fill only
// run; the other routes set value, and run as well where a typed form exists. The known shape must
// have been made for this same space and dispatch.
std::optional<ActionRow> action_row(const Dispatch& d, const Kinds& k, nb::handle skill_half,
                                    nb::handle space, const ActionShape& known) {
  if (!d.native(op_extract_action)) {
    nb::object v = d.attr(op_extract_action)(skill_half, nb::arg("action_space") = space);
    if (v.is_none()) return std::nullopt;
    ActionRow row;
    if (is_ndarray(v)) row.run = run_of_array(v);
    row.value = std::move(v);
    return row;
  }
  nb::object candidate = action_candidate(d, skill_half);
  if (candidate.is_none()) return std::nullopt;
  ActionRow row;
  PyObject* o = candidate.ptr();
  if (space.is_none()) {
    row.value = candidate;
    // Plain numbers stack natively; everything else as NumPy stacks it.
    if (PyLong_CheckExact(o)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
      // An int too large for 64 bits gets no run and stays a Python int in value.
      if (!overflow) {
        std::int64_t x = v;
        row.run = vl::TypedRun::of(vexor::DType::Int64, &x, 1, {});
        return row;
      }
    } else if (PyFloat_CheckExact(o)) {
      double x = PyFloat_AS_DOUBLE(o);
      row.run = vl::TypedRun::of(vexor::DType::Float64, &x, 1, {});
      return row;
    } else if (PyBool_Check(o)) {
      bool x = o == Py_True;
      row.run = vl::TypedRun::of(vexor::DType::Bool, &x, 1, {});
      return row;
    }
    row.value = shape_without_space(candidate);
    if (is_ndarray(row.value)) row.run = run_of_array(row.value);
    return row;
  }
  if (known.kind == vl::SpaceKind::discrete) {
    // With n = 4, the action [7] is unwrapped to 7 and clamped to 3. The empty shape makes the row
    // a scalar, unlike the one-element array of flatten_action.
    std::int64_t x = nb::cast<std::int64_t>(clamp_int(discrete_value(candidate), known.n));
    row.run = vl::TypedRun::of(vexor::DType::Int64, &x, 1, {});
    return row;
  }
  if (known.plain_multi_discrete) {
    std::vector<std::int64_t> values;
    // For shape (2), [1, True] is stored as 1, 1, while [1, 2.5] falls through to
    // shape_with_space.
    if (plain_ints(candidate, known.elements, values)) {
      row.run = vl::TypedRun::of(vexor::DType::Int64, values.data(), values.size(), known.shape);
      return row;
    }
  }
  row.value = shape_with_space(d, k, candidate, space);
  if (is_ndarray(row.value)) row.run = run_of_array(row.value);
  return row;
}

}  // namespace episode_ledger
