// The steward's episode ledger: the simulator half and the skill half of
// every step of one episode, joined by step number in the core join table,
// and the extraction of the training action and the action mask of a skill
// half. The readers, the action coercion and the mask flattening are those of
// the pipeline's reference ledger (vexor_train.networking.episode_ledger):
// the class carries the very same class-level operations, so both ledgers
// read payloads alike and a subclass that replaces one is honoured by all.
#include <algorithm>
#include <vector>

#include "steward.hpp"
#include "vexor/train/ledger_members.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

// A half counts as present only when it is truthy in Python, so an empty dict stored for a step
// leaves that step waiting just as a missing half does. The validity test has to come first:
// truthy must not be handed a null object.
bool half_set(const nb::object& half) { return half.is_valid() && truthy(half); }

// bind_ledger copies these names out of the reference class's own namespace, so a name that class
// does not define itself raises a KeyError and the module fails to import.
const char* const kSharedOperations[] = {
    "_sim_result",          "_skill_result",           "_reward_to_float",
    "_extract_observation", "_coerce_action_to_space", "_flatten_action_for_rllib",
    "_flatten_action_mask",
};

}  // namespace

Ledger::Ledger(nb::object id) : episode_id(std::move(id)) {
  created_at = now();
  last_updated = now();
}

// Stores the half, then tries to join. last_updated moves even when the step stays incomplete,
// because cleanup_old_episodes measures idleness from it and bound_unjoined_ledgers picks the
// longest idle ledgers by it.
bool Ledger::add(vl::StepNumber s, nb::handle data, vl::Half half) {
  table.put_half(s, half, nb::borrow(data));
  last_updated = now();
  return update_combined_step(s);
}

// Builds the joined record once both halves are set and returns true only for the first join. A
// half that arrives again for a joined step still gets a fresh record built from what the table
// now holds, but the result is false, so callers can count a step once.
bool Ledger::update_combined_step(vl::StepNumber s) {
  if (table.check(s, half_set) != vl::StoreOutcome::complete) return false;
  auto* e = table.find(s);
  const Keys& k = G().k;
  double t = now();
  nb::dict record;
  record[k.episode_id.obj()] = episode_id;
  record[k.step_number.obj()] = nb::int_(s);
  record[k.timestamp.obj()] = nb::float_(t);
  record[k.sim_data.obj()] = e->get(vl::Half::sim);
  record[k.skill_data.obj()] = e->get(vl::Half::skill);
  // The table gets an empty object in place of the record; the dict is attached by hand just
  // below. record() therefore asks for has_record as well as joined before it returns anything.
  // The same t goes into the dict and the table, so both show one join time.
  bool first = table.join(s, t, nb::object(), false);
  e->record = std::move(record);
  e->has_record = true;
  return first;
}

// Gives None for an unknown step as well as for one still waiting for a half. The dict returned is
// the ledger's own, so a caller that changes it changes the stored record.
nb::object Ledger::record(vl::StepNumber s) const {
  const auto* e = table.find(s);
  if (!e || !e->joined || !e->has_record) return nb::none();
  return e->record;
}

Ledger& ledger_of(nb::handle obj) { return nb::cast<Ledger&>(obj); }

// Converts a Python step number to 64 bits. The API returns -1 for an overflow, for an error and
// for a real -1, hence the order of the tests: 2**63 sets overflow and raises OverflowError, while
// a plain -1 has neither flag nor pending error and passes through as step -1.
vl::StepNumber step_number_arg(nb::handle value) {
  nb::object i = int_value(value, "step_number");
  int overflow = 0;
  long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow) raise(PyExc_OverflowError, "step_number does not fit a 64-bit integer");
  if (r == -1 && PyErr_Occurred()) throw nb::python_error();
  return r;
}

// The call goes through the attribute of cls rather than straight to a C++ function, which is what
// lets a subclass's replacement take effect. The two helpers below work the same way.
nb::object skill_result_of(nb::handle cls, nb::handle half) {
  return nb::borrow(cls).attr("_skill_result")(half);
}
nb::object sim_result_of(nb::handle cls, nb::handle half) {
  return nb::borrow(cls).attr("_sim_result")(half);
}
double reward_to_float(nb::handle cls, nb::handle reward) {
  return nb::cast<double>(nb::borrow(cls).attr("_reward_to_float")(reward));
}

namespace {

// Selects by number: 2 gives the joined records, and 0 and 1 are cast straight to vl::Half for the
// simulator and the skill half, so those enum values must stay as they are. The dict is new on
// each call but its values are shared with the ledger.
nb::dict map_of(Ledger& l, int which) {
  nb::dict out;
  if (which == 2) {
    for (vl::StepNumber s : l.table.joined_keys()) out[nb::int_(s)] = l.record(s);
  } else {
    auto h = static_cast<vl::Half>(which);
    // find() is dereferenced without a null test because the key was just listed by the same
    // table.
    for (vl::StepNumber s : l.table.keys(h)) out[nb::int_(s)] = l.table.find(s)->get(h);
  }
  return out;
}

// NumPy's float64 is a subclass of Python's float and passes this test too, so extract_action has
// to ask is_np_scalar first to turn it into a plain float.
bool is_plain_scalar(nb::handle v) {
  PyObject* o = v.ptr();
  return PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o) || PyBool_Check(o);
}

bool is_np_scalar(nb::handle v) { return isinstance(v, np_attr("generic")); }

bool is_ndarray(nb::handle v) {
  static Late ndarray("numpy", "ndarray");
  return isinstance(v, ndarray.get());
}

// An array of the inferred element type, or the value itself when NumPy
// could only hold it as objects.
nb::object as_array_or_self(nb::handle value) {
  // For example, [0.5, 1.0] comes back as a float64 array, while a dict such as {"a": 1} would
  // become a zero-dimensional object array and is therefore returned unchanged.
  nb::object arr = np_attr("asarray")(value);
  if (eq(arr.attr("dtype"), np_attr("dtype")("O"))) return nb::borrow(value);
  return arr;
}

// Looks for the action in a fixed order: top_selector_action in the payload, then in its result,
// then action in the payload, then in its result. None means that the step carries no action.
// Without a space the value is only normalised; with one it is coerced first and then flattened or
// made an array.
nb::object extract_action(nb::handle cls, nb::handle skill_data, nb::handle space) {
  checked<nb::dict>(skill_data, "skill_data");
  const Keys& k = G().k;
  nb::object result = skill_result_of(cls, skill_data);
  // A key present in the payload hides the one in the result even when its value is None. With
  // top_selector_action set to None in the payload and 3 in the result, pick returns None and the
  // search moves on to the action key.
  auto pick = [&](const Pinned& key) -> nb::object {
    if (contains(skill_data, key.get())) return get(skill_data, key.get());
    return is_dict(result) ? get(result, key.get()) : result.attr("get")(key.get());
  };
  nb::object action = pick(k.top_selector_action);
  if (action.is_none()) action = pick(k.action);
  if (action.is_none()) return action;
  if (space.is_none()) {
    if (is_ndarray(action)) return action;
    if (is_np_scalar(action)) return action.attr("item")();
    if (is_plain_scalar(action)) return action;
    return as_array_or_self(action);
  }
  nb::object fitted = nb::borrow(cls).attr("_coerce_action_to_space")(action, space);
  nb::object spaces = G().names("zantrel_spaces");
  nb::object composite = nb::make_tuple(spaces.attr("Tuple"), spaces.attr("Dict"));
  // The flattening needs the components already fitted to their subspaces, so it takes the coerced
  // value, and only for Tuple and Dict spaces.
  if (isinstance(space, composite)) {
    return nb::borrow(cls).attr("_flatten_action_for_rllib")(fitted, space);
  }
  return as_array_or_self(fitted);
}

nb::object extract_action_mask(nb::handle cls, nb::handle skill_data, nb::handle space) {
  checked<nb::dict>(skill_data, "skill_data");
  const Keys& k = G().k;
  nb::object result = skill_result_of(cls, skill_data);
  nb::object sensors = is_dict(result) ? nb::object(nb::dict()) : nb::object(nb::dict());
  if (contains(result, k.sensors_filtered.get())) {
    nb::object sf = get(result, k.sensors_filtered.get());
    // A value of the wrong kind is refused here instead of passing for a missing mask, which the
    // space's default below would hide.
    if (!is_dict(sf)) refuse_kind(sf, "sensors_filtered", "dict");
    sensors = nb::borrow(sf);
  }
  nb::object mask = get(sensors, k.action_mask.get());
  // The space supplies a mask only when the payload has none. With neither a mask nor a space
  // there is nothing to fall back on, and the step raises a ValueError that shows the payload.
  if (mask.is_none() && !space.is_none()) mask = nb::borrow(space).attr("get_no_action_mask")();
  if (mask.is_none()) raise_value_error("Missing action mask in skill step payload: " + py_str(skill_data));
  return nb::borrow(cls).attr("_flatten_action_mask")(mask);
}

template <vl::Half H>
bool add_half(nb::handle self, nb::handle step_number, nb::handle data) {
  // Both arguments are checked before the ledger is touched, so a bad step number or a payload
  // that is no dict leaves the table and last_updated as they were.
  vl::StepNumber s = step_number_arg(step_number);
  checked<nb::dict>(data, "data");
  Ledger& l = ledger_of(self);
  bool joined = l.add(s, data, H);
  if constexpr (H == vl::Half::skill) {
    log().info("[EpisodeLedger.add_skill_data] episode=%s, step=%s, step_complete=%s, total_steps=%s",
               l.episode_id, nb::int_(s), nb::bool_(joined), nb::int_(l.table.joined_count()));
  }
  return joined;
}

}  // namespace

// Halves for episodes nobody else reports (a client writing garbage, a node
// of another run) would otherwise pile up until the stale sweep, at tens of
// kilobytes each; a training cycle of short episodes holds hundreds of
// finished ledgers, so only the ones still waiting for a join are counted.
void bound_unjoined_ledgers(nb::handle self, nb::handle episodes, nb::handle keep) {
  nb::object limit_value = attr(self, "max_episodes_in_memory");
  // A limit that is not an integer, None for instance, turns the bound off, and so does one too
  // large for 64 bits. Zero and negative limits are raised to 1.
  if (!PyLong_Check(limit_value.ptr())) return;
  int overflow = 0;
  long long limit = std::max<long long>(PyLong_AsLongLongAndOverflow(limit_value.ptr(), &overflow), 1);
  if (overflow) return;
  struct Waiting {
    double last_updated;
    nb::handle id;
  };
  std::vector<Waiting> waiting;
  long long count = 0;
  for (auto [id, value] : checked<nb::dict>(episodes, "episodes")) {
    if (!nb::isinstance<Ledger>(value)) continue;
    const Ledger& l = nb::cast<const Ledger&>(value);
    if (l.is_complete || l.table.joined_count() != 0) continue;
    ++count;
    // The ledger in keep counts towards the total but cannot be chosen. With a limit of 2 and four
    // waiting ledgers, keep among them, the excess is 2 and the two longest idle of the other
    // three go.
    if (!value.is(keep)) waiting.push_back({l.last_updated, id});
  }
  if (count <= limit) return;
  std::size_t excess = std::min<std::size_t>(static_cast<std::size_t>(count - limit), waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + excess, waiting.end(),
                    [](const Waiting& a, const Waiting& b) { return a.last_updated < b.last_updated; });
  std::vector<nb::object> dropped;
  // The ids in waiting are borrowed from the dict, and deleting an entry may free its key. Owned
  // references are taken first so that the deletion and the log line below can still use the id.
  for (std::size_t i = 0; i < excess; ++i) dropped.push_back(nb::borrow(waiting[i].id));
  for (const nb::object& id : dropped) {
    if (PyDict_DelItem(episodes.ptr(), id.ptr()) < 0) throw nb::python_error();
    log_throttled<false>(
        self, "unjoined ledgers",
        "Dropped episode %s, none of whose steps was joined: more than max_episodes_in_memory "
        "(%s) episodes were waiting for the other half of a step",
        id, limit_value);
  }
}

nb::object to_sample_batch(nb::handle self, nb::handle action_space);
nb::object to_single_agent_episode(nb::handle self, nb::handle action_space);

void bind_ledger(nb::module_& m) {
  nb::class_<Ledger> cls(
      m, "EpisodeLedger", nb::dynamic_attr(), nb::is_weak_referenceable(),
      "The steward's store of one episode: the simulator half and the skill half of every step, "
      "joined by step number, and the episode's conversions into training inputs.");
  cls.def(
         "__init__",
         [](Ledger* l, nb::handle episode_id) { new (l) Ledger(checked<nb::str>(episode_id, "episode_id")); },
         nb::arg("episode_id").none())
      .def_prop_rw(
          "episode_id", [](Ledger& l) { return l.episode_id; },
          [](Ledger& l, nb::object id) { l.episode_id = std::move(id); }, nb::arg("value").none())
      .def_prop_ro(
          "steps", [](Ledger& l) { return map_of(l, 2); },
          "The joined records by step number, in the order in which the steps were joined (a copy of "
          "the map; the records themselves are the ledger's).")
      .def_prop_ro("sim_data", [](Ledger& l) { return map_of(l, 0); })
      .def_prop_ro("skill_data", [](Ledger& l) { return map_of(l, 1); })
      .def("add_sim_data", &add_half<vl::Half::sim>, nb::arg("step_number").none(), nb::arg("data").none(),
           "Stores the simulator half of a step; True when this call joined the step for the first time.")
      .def("add_skill_data", &add_half<vl::Half::skill>, nb::arg("step_number").none(),
           nb::arg("data").none(),
           "Stores the skill half of a step; True when this call joined the step for the first time.")
      .def(
          "_update_combined_step",
          [](Ledger& l, nb::handle s) { return l.update_combined_step(step_number_arg(s)); },
          nb::arg("step_number").none());
  vexor::train::bind_ledger_members<Ledger, &now>(cls);
  cls.def("to_sample_batch", &to_sample_batch, nb::arg("action_space").none() = nb::none(),
          "The episode as one RLlib SampleBatch (one row per joined step with an action), or None.")
      .def("to_single_agent_episode", &to_single_agent_episode, nb::arg("action_space").none() = nb::none(),
           "The episode as an RLlib SingleAgentEpisode, or None.");

  // Wrapping in Python's classmethod passes the class the call was made on as cls, so a subclass
  // reaches its own readers inside extract_action and extract_action_mask.
  nb::object classmethod = nb::module_::import_("builtins").attr("classmethod");
  auto class_level = [&](const char* name, auto&& f) {
    nb::object fn =
        nb::cpp_function(std::forward<decltype(f)>(f), nb::name(name), nb::arg("cls"),
                         nb::arg("skill_data").none(), nb::arg("action_space").none() = nb::none());
    nb::setattr(cls, name, classmethod(fn));
  };
  class_level("_extract_action", [](nb::handle c, nb::handle skill_data, nb::handle space) {
    return extract_action(c, skill_data, space);
  });
  class_level("_extract_action_mask", [](nb::handle c, nb::handle skill_data, nb::handle space) {
    return extract_action_mask(c, skill_data, space);
  });

  // The readers, the coercion and the mask flattening of the reference ledger.
  nb::object reference = nb::module_::import_("vexor_train.networking.episode_ledger").attr("EpisodeLedger");
  // Reading from __dict__ yields the raw descriptors. Fetching a classmethod with getattr would
  // bind it to the reference class, and a subclass's replacements would then be ignored.
  nb::object reference_ns = reference.attr("__dict__");
  for (const char* name : kSharedOperations) nb::setattr(cls, name, reference_ns[name]);

  G().ledger_type = cls;
}

}  // namespace episode_steward
