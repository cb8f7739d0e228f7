// The steward's spaces: the rebuild of a discovered observation space from
// its JSON form, and the bookkeeping that sets up PPO once the observation
// space and the action space are both known.
#include "steward.hpp"
#include "vexor/bind/trace.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

const char* kRebuild = "[_reconstruct_space_from_json]";

nb::object gym_spaces() { return G().names("gym").attr("spaces"); }

// A type that is not text, such as 3 or null, matches no name, because the string comparison is
// only defined for a Python str and is not reached.
bool type_is(nb::handle t, const char* name) {
  return PyUnicode_Check(t.ptr()) && PyUnicode_CompareWithASCIIString(t.ptr(), name) == 0;
}

// The fallback stands in for a missing key only. A key present with null hands None on, so {"n":
// null} does not become the default 2.
nb::object value_or(nb::handle d, const char* key, nb::handle fallback) {
  return contains(d, key) ? nb::object(nb::borrow(d)[key]) : nb::borrow(fallback);
}

nb::object reconstruct(nb::handle self, nb::handle space_dict);

// Recursion goes through the Python attribute, so each nested space passes the same dict check,
// depth guard and error handling as the outermost one.
nb::object rebuild_member(nb::handle self, nb::handle member) {
  return nb::borrow(self).attr("_reconstruct_space_from_json")(member);
}

nb::object rebuild(nb::handle self, nb::handle d) {
  nb::object spaces = gym_spaces();
  nb::object np = G().names("np");
  nb::object t = get(d, "type");
  nb::list keys(nb::borrow(d).attr("keys")());
  log().info("%s Input: type=%s, keys=%s", kRebuild, contains(d, "type") ? nb::str(t) : nb::str("None"),
             keys);
  if (contains(d, "type")) {
    if (type_is(t, "Box")) {
      // Bounds become arrays so that their ndim can be asked: a plain number gives 0, a list such
      // as [0, 0] gives 1.
      nb::object low = np.attr("array")(value_or(d, "low", nb::int_(0)));
      nb::object high = np.attr("array")(value_or(d, "high", nb::int_(1)));
      // JSON carries a shape as a list, while numpy and the space take a tuple. A missing shape
      // becomes the empty tuple, which skips the widening below.
      nb::object shape = as_tuple(value_or(d, "shape", nb::list()));
      nb::object dtype = np.attr("dtype")(value_or(d, "dtype", nb::str("float32")));
      // Single-number bounds next to a shape hold for every element.
      if (nb::len(shape) > 0) {
        // With low = -1 and shape [3], low becomes [-1, -1, -1] in the space's dtype. A bound that
        // already has dimensions is passed on as it came.
        if (as_int(low.attr("ndim")) == 0) low = np.attr("full")(shape, low, nb::arg("dtype") = dtype);
        if (as_int(high.attr("ndim")) == 0) high = np.attr("full")(shape, high, nb::arg("dtype") = dtype);
      }
      nb::object box = spaces.attr("Box")(nb::arg("low") = low, nb::arg("high") = high,
                                          nb::arg("shape") = shape, nb::arg("dtype") = dtype);
      log().info("%s Reconstructed Box: shape=%s", kRebuild, shape);
      return box;
    }
    if (type_is(t, "Discrete")) {
      // start shifts the range: n = 3 with start = -1 covers -1, 0 and 1. The defaults give 0 and
      // 1.
      nb::object n = value_or(d, "n", nb::int_(2)), start = value_or(d, "start", nb::int_(0));
      nb::object space = spaces.attr("Discrete")(nb::arg("n") = n, nb::arg("start") = start);
      log().info("%s Reconstructed Discrete: n=%s", kRebuild, n);
      return space;
    }
    if (type_is(t, "MultiDiscrete")) {
      nb::list two;
      two.append(2);
      two.append(2);
      // Each entry is the number of choices on one axis, so the default [2, 2] means two axes that
      // each take 0 or 1.
      nb::object nvec = value_or(d, "nvec", two);
      nb::object dtype = np.attr("dtype")(value_or(d, "dtype", nb::str("int64")));
      nb::object space = spaces.attr("MultiDiscrete")(nb::arg("nvec") = nvec, nb::arg("dtype") = dtype);
      log().info("%s Reconstructed MultiDiscrete: nvec=%s", kRebuild, nvec);
      return space;
    }
    if (type_is(t, "Tuple")) {
      nb::list members;
      // Members keep their listed order, which fixes their positions in the tuple. One that could
      // not be rebuilt arrives here as None and is still handed to the constructor.
      for (nb::handle m : value_or(d, "spaces", nb::list())) members.append(rebuild_member(self, m));
      nb::object space = spaces.attr("Tuple")(nb::arg("spaces") = members);
      log().info("%s Reconstructed Tuple with %s spaces", kRebuild, nb::int_(members.size()));
      return space;
    }
    if (type_is(t, "Dict")) {
      // The members must be a mapping from key to description, since items() is called on it. A
      // list here raises, and the whole Dict is given up by the guard in reconstruct.
      nb::object listed = value_or(d, "spaces", nb::dict());
      nb::dict members;
      nb::list order;
      for (nb::handle item : listed.attr("items")()) {
        members[item[0]] = rebuild_member(self, item[1]);
        order.append(item[0]);
      }
      nb::object space = spaces.attr("Dict")(nb::arg("spaces") = members);
      log().info("%s Reconstructed Dict with keys: %s", kRebuild, order);
      return space;
    }
    if (type_is(t, "Text")) {
      // Only the maximum length is read from the description. Other properties of the text space
      // keep the constructor's defaults.
      nb::object max_length = value_or(d, "max_length", nb::int_(16));
      nb::object space = spaces.attr("Text")(nb::arg("max_length") = max_length);
      log().info("%s Reconstructed Text: max_length=%s", kRebuild, max_length);
      return space;
    }
    log().error("%s Unknown space type: %s", kRebuild, t);
  }
  // Reached both when the type is absent and when it matched none of the branches above.
  if (hasattr(spaces, "from_json")) {
    log().info("%s Trying gym.spaces.from_json fallback", kRebuild);
    return spaces.attr("from_json")(d);
  }
  log().error("%s No 'type' field and no from_json fallback available", kRebuild);
  return nb::none();
}

// The dict check stands outside the guard, so a wrong argument is refused to the caller, while a
// failure during the rebuild is logged and gives None. Callers must therefore be ready for None.
nb::object reconstruct(nb::handle self, nb::handle space_dict) {
  if (!is_dict(space_dict)) refuse_kind(space_dict, "space_dict", "dict");
  return guarded(
      [&]() -> nb::object {
        // A description nested deeper than any real space is refused as an
        // error of this level, not followed to a native stack overflow.
        RecursionGuard level(" while rebuilding a space from JSON");
        return rebuild(self, space_dict);
      },
      [&](const std::string& text) -> nb::object {
        log().warning("%s Could not reconstruct space from JSON: %s", kRebuild, text);
        return nb::none();
      });
}

void set_spaces(nb::handle self, nb::handle observation_space, nb::handle action_space) {
  log().info(
      "[set_spaces] Received sim observation_space (not filtered). Storing action_space. Waiting for "
      "discovery "
      "message with filtered observation_space. action_space type=%s",
      nb::str(kind_name(action_space).c_str()));
  // The mask space is derived before anything is stored, so an action space that cannot supply one
  // raises and leaves both fields as they were. The observation space passed in is not stored;
  // that field is set by discovery.
  nb::object mask = action_space.attr("get_action_mask_space")();
  set_attr(self, "action_space", action_space);
  set_attr(self, "sim_action_mask_space", mask);
}

void handle_action_space_response(nb::handle self, nb::handle data) {
  if (!is_dict(data)) refuse_kind(data, "data", "dict");
  guarded(
      [&]() {
        nb::object result = get(data, "result");
        // A missing, null or empty result leaves both action-space fields untouched.
        if (!truthy(result)) return;
        nb::object space = G().names("zantrel_spaces").attr("from_json")(result);
        set_attr(self, "sim_action_space", space);
        // The simulator's space fills action_space only while that is still None, so one given at
        // construction or through set_spaces is kept.
        if (attr(self, "action_space").is_none()) set_attr(self, "action_space", space);
        log().debug("Cached sim action space from response: %s", space);
      },
      [&](const std::string& text) {
        log().error("Failed to parse action_space_info_response: %s", nb::str(text.c_str()));
      });
}

Task<nb::object> update_observation_space_from_discovery(nb::object self, nb::object obs_space) {
  const char* prefix = "[_update_observation_space_from_discovery]";
  // Failures, including those of PPO setup, end in the log with their trace, so the awaiting
  // caller gets None either way.
  guarded_with_trace(
      [&]() {
        log().info("%s Received filtered observation_space from discovery: %s", prefix, obs_space);
        // Stored before the checks, so the space is kept even when PPO is disabled or the action
        // space has yet to come.
        set_attr(self, "observation_space", obs_space);
        if (!truthy(attr(self, "enable_ppo_training"))) {
          log().info("%s PPO training disabled", prefix);
        } else if (attr(self, "action_space").is_none()) {
          log().warning("%s action_space not yet available, cannot initialize PPO", prefix);
        } else if (truthy(attr(self, "_ppo_initialized"))) {
          // A repeated discovery message ends here, so PPO is not set up a second time over a
          // running one.
          log().warning("%s PPO already initialized, skipping", prefix);
        } else {
          log().info("%s All spaces ready, initializing PPO with filtered observation_space", prefix);
          attr(self, "_initialize_ppo")();
        }
      },
      [&](const std::string& text, const std::string& trace) {
        log().error("%s Error: %s\n%s", prefix, text, trace);
      });
  co_return nb::none();
}

}  // namespace

void define_spaces(PyClass& cls) {
  cls.def(
      "_reconstruct_space_from_json", [](nb::handle self, nb::handle d) { return reconstruct(self, d); },
      nb::arg("space_dict"));
  cls.def(
      "set_spaces", [](nb::handle self, nb::handle o, nb::handle a) { set_spaces(self, o, a); },
      nb::arg("observation_space"), nb::arg("action_space"));
  cls.def(
      "_handle_action_space_response",
      [](nb::handle self, nb::handle d) { handle_action_space_response(self, d); }, nb::arg("data"));
  // Registered as async because its callers await it, although the body itself never suspends.
  cls.def_async("_update_observation_space_from_discovery", &update_observation_space_from_discovery,
                nb::arg("obs_space"));
}

}  // namespace episode_steward
