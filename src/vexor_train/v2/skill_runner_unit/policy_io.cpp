// Around one policy inference: the batched input dictionary the policy reads,
// the unbatching of its answer, the coercion of any action into the exact
// form of an action space, and the flattening of structured masks.
#include <vector>

#include "unit.hpp"
#include "vexor/action_choice.hpp"
#include "vexor/bind/arrays.hpp"
#include "vexor/train/action_mask.hpp"

namespace skill_runner_unit {

using namespace vexor::bind;
using namespace vexor::train;

namespace {

Late np_asarray("numpy", "asarray");
Late np_clip("numpy", "clip");
Late make_tensor("vexor_train.utils.space_kit", "make_tensor");

// The six space kinds, each as the agent package's class and Gymnasium's.
struct KindClasses {
  Late outside, gym;
};
KindClasses k_discrete{{"vexor_core.spaces", "Discrete"}, {"gymnasium.spaces", "Discrete"}};
KindClasses k_multi_discrete{{"vexor_core.spaces", "MultiDiscrete"}, {"gymnasium.spaces", "MultiDiscrete"}};
KindClasses k_multi_binary{{"vexor_core.spaces", "MultiBinary"}, {"gymnasium.spaces", "MultiBinary"}};
KindClasses k_box{{"vexor_core.spaces", "Box"}, {"gymnasium.spaces", "Box"}};
KindClasses k_tuple{{"vexor_core.spaces", "Tuple"}, {"gymnasium.spaces", "Tuple"}};
KindClasses k_dict{{"vexor_core.spaces", "Dict"}, {"gymnasium.spaces", "Dict"}};

// A space matches when it is an instance of either class, so spaces from both packages take the
// same path through coerce. The second class is looked up only when the first does not match.
bool is_kind(nb::handle space, KindClasses& k) {
  return isinstance(space, k.outside.get()) || isinstance(space, k.gym.get());
}

// ----------------------------------------------------------- coercion ----

nb::object discrete_choice(nb::handle action) {
  // A plain scalar already is the choice. A sequence or array is flattened and read by its size:
  // nothing in it gives 0, a single entry is the choice itself, and more entries are scores whose
  // best index is the choice. So 3 and [3] both give 3, while [0.1, 0.7, 0.2] gives 1.
  if (!(is_seq(action) || is_ndarray(action))) return py_int(action);
  nb::object flat = np_asarray(action).attr("reshape")(-1);
  std::size_t n = nb::cast<std::size_t>(flat.attr("size"));
  switch (vexor::choice_source(n)) {
    case vexor::ChoiceSource::none:
      return nb::int_(0);
    case vexor::ChoiceSource::single:
      return py_int(flat[0]);
    case vexor::ChoiceSource::argmax:
      break;
  }
  // Scores read exactly as doubles (floats, truth values, integers of up to
  // 32 bits) are ranked here; wider integers keep NumPy's own ranking.
  nb::object dtype = flat.attr("dtype");
  std::string kind = text(dtype.attr("kind"));
  long itemsize = nb::cast<long>(dtype.attr("itemsize"));
  // A double holds integers exactly only up to 2^53: as doubles, the 64-bit scores
  // 9007199254740992 and 9007199254740993 would tie and the wrong index could win.
  if (kind == "f" || kind == "b" || ((kind == "i" || kind == "u") && itemsize <= 4)) {
    std::vector<double> scores = float64_values(flat);
    return nb::int_(vexor::argmax_lowest(std::span<const double>(scores)));
  }
  return py_int(flat.attr("argmax")());
}

// Converts to the space's dtype, reshapes only when the shape differs, then clips to the bounds.
// With shape (2,), low -1 and high 1, the action [[1.5, -0.2]] becomes [1.0, -0.2]. An action
// whose element count does not fit the shape raises from reshape, and nothing here catches it.
nb::object coerce_box(nb::handle action, nb::handle space) {
  nb::object sp = nb::borrow(space);
  nb::object dtype = sp.attr("dtype");
  nb::object arr = np_asarray(action, nb::arg("dtype") = dtype);
  nb::object shape = sp.attr("shape");
  if (!eq(as_tuple(arr.attr("shape")), as_tuple(shape))) arr = arr.attr("reshape")(shape);
  nb::object clipped = np_clip(arr, sp.attr("low"), sp.attr("high"));
  // Clipping against bounds of another dtype can promote the result, so the dtype is restored;
  // without a change of dtype no copy is made.
  return clipped.attr("astype")(dtype, nb::arg("copy") = false);
}

// Reads a non-structured action as a flat vector and lets the space
// unflatten it; nothing when that fails in an ordinary way.
std::optional<nb::object> unflattened(nb::handle action, nb::handle space, bool require_method) {
  // With require_method set, a space that lacks unflatten_sample fails in the call and yields
  // nothing. Without it, such a space hands the action back as it came, which lets coerce_dict
  // look up keys in a mapping that is_dict does not accept.
  return guarded(
      [&]() -> std::optional<nb::object> {
        nb::object flat = np_asarray(action).attr("reshape")(-1);
        if (!require_method && !hasattr(space, "unflatten_sample")) return nb::borrow(action);
        return nb::object(nb::borrow(space).attr("unflatten_sample")(flat));
      },
      [](const std::string&) -> std::optional<nb::object> { return std::nullopt; });
}

nb::object coerce(nb::handle action, nb::handle space);

// Pairs items with member spaces by position. Items past the last member are dropped and a short
// action gives a short tuple: two items against three members return two. An action that can't be
// unflattened is returned unchanged, not as an error.
nb::object coerce_tuple(nb::handle action, nb::handle space) {
  nb::object value = nb::borrow(action);
  if (!is_seq(value)) {
    std::optional<nb::object> u = unflattened(action, space, true);
    if (!u) return nb::borrow(action);
    value = *u;
  }
  nb::list members = as_list(nb::borrow(space).attr("spaces"));
  nb::list out;
  std::size_t i = 0, count = nb::len(members);
  for (nb::handle item : value) {
    if (i >= count) break;
    out.append(coerce(item, members[i]));
    ++i;
  }
  return as_tuple(out);
}

// The space decides the keys and their order: a key the space lacks is dropped, and one the action
// lacks is left out, not filled in. As with tuples, a failed unflattening returns the action
// unchanged.
nb::object coerce_dict(nb::handle action, nb::handle space) {
  nb::object value = nb::borrow(action);
  if (!is_dict(value)) {
    std::optional<nb::object> u = unflattened(action, space, false);
    if (!u) return nb::borrow(action);
    value = *u;
  }
  nb::dict out;
  for (nb::handle item : nb::borrow(space).attr("spaces").attr("items")()) {
    nb::object name = item[0];
    if (contains(value, name)) out[name] = coerce(getitem(value, name), item[1]);
  }
  return out;
}

// Tuple and Dict spaces come back here for each member, so the guard covers the nesting depth. A
// missing space or one of another kind leaves the action as it is.
nb::object coerce(nb::handle action, nb::handle space) {
  RecursionGuard level(" while coercing an action");
  if (space.is_none()) return nb::borrow(action);
  if (is_kind(space, k_discrete)) return discrete_choice(action);
  if (is_kind(space, k_multi_discrete) || is_kind(space, k_multi_binary)) {
    // Only the dtype is enforced here; shape and range are not checked, unlike for Box.
    return np_asarray(action, nb::arg("dtype") = nb::borrow(space).attr("dtype"));
  }
  if (is_kind(space, k_box)) return coerce_box(action, space);
  if (is_kind(space, k_tuple)) return coerce_tuple(action, space);
  if (is_kind(space, k_dict)) return coerce_dict(action, space);
  return nb::borrow(action);
}

// ------------------------------------------------------- policy input ----

nb::object tensorize(nb::handle value) {
  // Dicts and tuples keep their structure and have their leaves converted. A list is ambiguous: if
  // one entry is a mask container the list is structure and is converted entry by entry, otherwise
  // it is a single mask, so [1, 0, 1] becomes one tensor.
  RecursionGuard level(" while tensorizing a mask");
  if (is_dict(value)) {
    nb::dict out;
    for (auto [k, v] : checked<nb::dict>(value, "mask")) out[k] = tensorize(v);
    return out;
  }
  if (PyTuple_Check(value.ptr())) {
    nb::list out;
    for (nb::handle v : value) out.append(tensorize(v));
    return as_tuple(out);
  }
  if (is_list(value)) {
    bool nested = false;
    for (nb::handle v : value) {
      if (is_mask_container(v)) {
        nested = true;
        break;
      }
    }
    if (nested) {
      nb::list out;
      for (nb::handle v : value) out.append(tensorize(v));
      return out;
    }
    return make_tensor(np_asarray(value));
  }
  if (is_ndarray(value)) return make_tensor(value);
  return make_tensor(np_asarray(value));
}

// Builds {"obs": {"observation": ..., "action_mask": ...}} with a batch dimension added by the
// observation space's own members. observation_space is None after construction, so it must be set
// before this is called.
nb::object build_policy_input_dict(nb::handle self, nb::handle sensors_filtered) {
  nb::object observation_space = self.attr("observation_space");
  nb::dict inner;
  inner["observation"] =
      getitem(observation_space, "observation")
          .attr("expand_dims_of_batch")(make_tensor(getitem(sensors_filtered, "observation")));
  nb::object mask = get(sensors_filtered, "action_mask");
  nb::object no_mask = self.attr("no_action_mask");
  // Without a mask from the sensors, the space's no-action mask stands in. If the unit has no
  // action_mask_space, the key is left out even when the sensors carry a mask.
  if (mask.is_none() && !no_mask.is_none()) mask = no_mask;
  if (!mask.is_none() && !self.attr("action_mask_space").is_none()) {
    nb::object t = tensorize(mask);
    // Only the outermost list becomes a tuple; lists nested inside it stay lists.
    if (is_list(t)) t = as_tuple(t);
    inner["action_mask"] = getitem(observation_space, "action_mask").attr("expand_dims_of_batch")(t);
  }
  nb::dict out;
  out["obs"] = inner;
  return out;
}

// The space's own unbatch_sample has priority, and an ordinary failure in it falls through to the
// array rule below. That rule strips a leading dimension of exactly one: shape (1, 3) becomes
// (3,), while (4, 3) is returned whole.
nb::object unbatch_policy_action(nb::handle self, nb::handle action) {
  nb::object space = self.attr("action_space");
  if (!space.is_none() && hasattr(space, "unbatch_sample")) {
    std::optional<nb::object> r = guarded(
        [&]() -> std::optional<nb::object> { return nb::object(space.attr("unbatch_sample")(action)); },
        [](const std::string&) -> std::optional<nb::object> { return std::nullopt; });
    if (r) return *r;
  }
  if (is_ndarray(action)) {
    nb::object first = getitem(action.attr("shape"), nb::int_(0));
    if (eq(first, nb::int_(1))) return getitem(action, nb::int_(0));
  }
  return nb::borrow(action);
}

nb::object flatten_action_mask(nb::handle, nb::handle mask) {
  std::vector<float> values;
  flatten_mask(mask, values);
  return f32_array(values);
}

}  // namespace

void bind_policy_io(PyClass& cls) {
  cls.def("_build_policy_input_dict", &build_policy_input_dict, nb::arg("sensors_filtered"));
  cls.def("_unbatch_policy_action", &unbatch_policy_action, nb::arg("action"));
  cls.def(
      "_tensorize_nested_sample", [](nb::handle, nb::handle value) { return tensorize(value); },
      nb::arg("value"));
  // The selector path in resolution.cpp calls this method by name on the unit, passing a child's
  // space, so the space is an argument and not read from the unit.
  cls.def(
      "_coerce_action_to_space",
      [](nb::handle, nb::handle action, nb::handle space) { return coerce(action, space); },
      nb::arg("action"), nb::arg("space"));
  cls.def("_flatten_action_mask", &flatten_action_mask, nb::arg("action_mask"));
}

// The module's initialisation calls this function, so it must be defined even though it registers
// nothing.
void bind_module_functions(nb::module_&) {}

}  // namespace skill_runner_unit
