// Conversions of a ledger into the inputs of PPO training: a training batch
// (RLlib SampleBatch) and a single-agent episode (RLlib SingleAgentEpisode).
#include "ledger.hpp"

namespace episode_ledger {

using namespace vexor::bind;
using namespace vexor::train;

namespace {

// The flag is looked up on the Python module at each call, so a value rebound there later takes
// effect.
bool framework_available() { return truthy(shared().module.obj().attr("PPO_AVAILABLE")); }

void log_failure(const char* format, nb::handle episode_id, const std::string& text) {
  g_log.error(format, episode_id, text);
}

// The native path reads the two halves directly and does not ask for the joined record. A
// replacement takes the record as its argument, so l.record(s) is called for that case only. Its
// result is read by position, terminated first and truncated second, each by Python truthiness.
std::pair<bool, bool> termination_of_step(const Dispatch& d, Ledger& l, vl::StepNumber s, nb::handle sim,
                                          nb::handle skill) {
  if (d.native(op_extract_termination)) return termination_of_halves(d, sim, skill);
  nb::object pair = d.attr(op_extract_termination)(l.record(s));
  return {truthy(pair[0]), truthy(pair[1])};
}

// A missing reward counts as 0.0, which is then read like any other reward.
double row_reward(const Dispatch& d, nb::handle skill) {
  nb::object value = reward_value(d, skill);
  if (value.is_none()) return d.native(op_reward_to_float) ? 0.0 : reward_via(d, nb::float_(0.0));
  return reward_via(d, value);
}

// The info of a simulator half: its own "info", else the "info" of its
// non-empty result, else a new empty dictionary.
nb::object batch_info(nb::handle sim) {
  const Keys& k = shared().k;
  if (!is_dict(sim)) refuse_kind(sim, "sim_data", "dict");
  // Presence decides here, not truth: an "info" key holding None or an empty dictionary is
  // returned as it stands.
  if (dict_has(sim, k.info)) return nb::borrow(dict_get(sim, k.info));
  nb::handle result = dict_get(sim, k.result);
  // With an absent or empty result, r is sim itself, which is already known to have no "info", so
  // the function ends with the new dictionary.
  nb::handle r = result.is_valid() && truthy(result) ? result : sim;
  if (!is_dict(r)) refuse_kind(r, "the result of sim_data", "dict");
  nb::handle info = dict_get(r, k.info);
  return info.is_valid() ? nb::borrow(info) : nb::object(nb::dict());
}

// T must be the C++ type of element type t, since typed_array copies the run's bytes as that type.
// The array has one dimension.
template <class T>
nb::object vector_array(vexor::DType t, const std::vector<T>& values) {
  return typed_array(
      vl::TypedRun::of(t, values.data(), values.size(), {static_cast<std::int64_t>(values.size())}));
}

// One joined step that carries an action. It owns references to both halves, so they stay alive
// while Python replacements run during the second pass of build_batch.
struct Row {
  vl::StepNumber step;
  nb::object sim, skill;
  ActionRow action;
};

// Stacks the actions of all rows into one array. Typed runs are stacked in C++ only if every row
// has one; a single row without a run sends all of them through NumPy. The runs are moved out, so
// the rows' actions must not be read afterwards.
nb::object stacked_actions(std::vector<Row>& rows) {
  bool native = true;
  for (const Row& r : rows) native = native && r.action.run.has_value();
  if (native) {
    std::vector<vl::TypedRun> runs;
    runs.reserve(rows.size());
    for (Row& r : rows) runs.push_back(std::move(*r.action.run));
    return typed_array(vl::stack_runs(runs));
  }
  nb::list values;
  // A row with a Python value passes it on; a row with only a run has an array built from it, so
  // the list mixes both kinds in row order.
  for (Row& r : rows) values.append(r.action.value.is_valid() ? r.action.value : typed_array(*r.action.run));
  return shared().np_array.obj()(values);
}

// Works in two passes. The first keeps the joined steps that have an action, in ascending step
// order; the second reads the other columns from those rows. All columns therefore have n entries,
// and index i means the same step in each.
nb::object build_batch(nb::handle self, Ledger& l, nb::handle space, nb::handle mask_size) {
  Dispatch d = Dispatch::of(nb::handle((PyObject*)Py_TYPE(self.ptr())));
  Kinds k = Kinds::current();

  std::vector<Row> rows;
  // The facts about the space are worked out once here and passed to action_row for each step.
  ActionShape known = ActionShape::of(d, k, space);
  for (vl::StepNumber s : l.table.joined_sorted()) {
    auto [sim, skill] = l.halves(s);
    std::optional<ActionRow> action = action_row(d, k, skill, space, known);
    if (!action) continue;  // a discovery step
    rows.push_back(Row{s, std::move(sim), std::move(skill), std::move(*action)});
  }
  // A ledger with discovery steps only gives None, not a batch of zero rows.
  if (rows.empty()) return nb::none();

  const std::size_t n = rows.size();
  vl::FloatRows obs, masks;
  std::vector<float> rewards, values;
  std::vector<bool> terminated_flags(n), truncated_flags(n);
  std::vector<std::int32_t> steps;
  rewards.reserve(n);
  steps.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Row& r = rows[i];
    // The buffer is shared by the observation and the mask of every row. It is cleared before each
    // reading so that a row holds its own values only.
    values.clear();
    observation_into(d, r.skill, values);
    obs.append(values.data(), values.size());
    values.clear();
    mask_into(d, r.skill, mask_size, space, values);
    masks.append(values.data(), values.size());
    auto [terminated, truncated] = termination_of_step(d, l, r.step, r.sim, r.skill);
    rewards.push_back(static_cast<float>(row_reward(d, r.skill)));
    // A truncated step is also marked terminated in the batch: (false, true) is stored as
    // terminated = true, truncated = true. build_episode keeps the two flags apart.
    terminated_flags[i] = terminated || truncated;
    truncated_flags[i] = truncated;
    // The T column is 32-bit while step numbers are 64-bit. Step 2147483648 raises here, where the
    // cast below would change its value.
    if (r.step > INT32_MAX || r.step < INT32_MIN) {
      raise(PyExc_OverflowError, "step number " + std::to_string(r.step) + " does not fit a 32-bit integer");
    }
    steps.push_back(static_cast<std::int32_t>(r.step));
  }

  nb::object actions = stacked_actions(rows);
  // Both must be computed before obs and masks give up their buffers below. The next masks also
  // come from the masks as read, so what the permit step does to mask_matrix, a separate copy,
  // does not reach them.
  std::vector<float> next_obs = obs.next_rows(), next_masks = masks.next_rows();
  nb::object mask_matrix = f32_matrix(std::vector<float>(masks.data()), n, masks.width());
  if (!space.is_none()) {
    mask_matrix = d.native(op_ensure_mask_permits_action)
                      ? ensure_mask_permits_action(d, k, mask_matrix, actions, space)
                      : d.attr(op_ensure_mask_permits_action)(mask_matrix, actions, space);
  }

  Py_hash_t h = PyObject_Hash(l.episode_id.ptr());
  // Python reserves the hash -1 for errors, but the error indicator is checked as well before
  // throwing.
  if (h == -1 && PyErr_Occurred()) throw nb::python_error();
  const std::int64_t modulus = 2147483648LL;
  // The C++ remainder keeps the sign of the hash, so the modulus is added and the remainder taken
  // again. A hash of -5 gives -5, then 2147483643, which stays; a hash of 7 gives 7. The id thus
  // lies between 0 and 2147483647.
  std::int64_t eps = ((static_cast<std::int64_t>(h) % modulus) + modulus) % modulus;

  // The object array is created at its full length and filled by index, so each info becomes one
  // element and NumPy does not interpret its contents.
  nb::object infos = shared().np_empty.obj()(n, nb::arg("dtype") = shared().np_object.obj());
  for (std::size_t i = 0; i < n; ++i) {
    nb::object info = batch_info(rows[i].sim);
    nb::object index = nb::int_(i);
    if (PyObject_SetItem(infos.ptr(), index.ptr(), info.ptr()) < 0) throw nb::python_error();
  }

  // std::vector<bool> packs its flags into bits and has no plain array to point to, so they are
  // spread to one byte each for the typed run.
  std::vector<std::uint8_t> term_bytes(terminated_flags.begin(), terminated_flags.end());
  std::vector<std::uint8_t> trunc_bytes(truncated_flags.begin(), truncated_flags.end());
  std::vector<std::int64_t> eps_ids(n, eps);

  nb::object sb = shared().sample_batch.obj();
  if (!sb.is_valid()) raise_runtime_error("RLlib's SampleBatch is not available");
  const Keys& key = shared().k;
  nb::dict obs_col, next_col, cols;
  // f32_matrix takes over the buffer of obs, so obs holds no rows after this line.
  obs_col[key.observation.obj()] = f32_matrix(std::move(obs.data()), n, obs.width());
  obs_col[key.action_mask.obj()] = mask_matrix;
  next_col[key.observation.obj()] = f32_matrix(std::move(next_obs), n, obs.width());
  next_col[key.action_mask.obj()] = f32_matrix(std::move(next_masks), n, masks.width());
  // Column names are read from the attributes of the SampleBatch class, so the batch uses the
  // framework's own spelling.
  cols[sb.attr("OBS")] = obs_col;
  cols[sb.attr("ACTIONS")] = actions;
  cols[sb.attr("REWARDS")] = f32_vector(rewards.data(), rewards.size());
  cols[sb.attr("TERMINATEDS")] =
      typed_array(vl::TypedRun::of(vexor::DType::Bool, reinterpret_cast<const bool*>(term_bytes.data()), n,
                                   {static_cast<std::int64_t>(n)}));
  cols[sb.attr("TRUNCATEDS")] =
      typed_array(vl::TypedRun::of(vexor::DType::Bool, reinterpret_cast<const bool*>(trunc_bytes.data()), n,
                                   {static_cast<std::int64_t>(n)}));
  cols[sb.attr("NEXT_OBS")] = next_col;
  cols[sb.attr("EPS_ID")] = vector_array(vexor::DType::Int64, eps_ids);
  cols[sb.attr("T")] = vector_array(vexor::DType::Int32, steps);
  cols[sb.attr("INFOS")] = infos;
  return sb(cols);
}

// Collects the episode as Python lists in one pass over the joined steps, ascending. Steps without
// an action are skipped before anything is appended, which keeps the lists aligned. The end flags
// are true if any kept step sets them; a skipped step's flags are not read.
nb::object build_episode(nb::handle self, Ledger& l, nb::handle space) {
  Dispatch d = Dispatch::of(nb::handle((PyObject*)Py_TYPE(self.ptr())));
  Kinds k = Kinds::current();
  const Keys& key = shared().k;
  nb::list observations, actions, rewards, infos;
  bool terminated = false, truncated = false;
  for (vl::StepNumber s : l.table.joined_sorted()) {
    auto [sim, skill] = l.halves(s);
    nb::object sim_res = sim_result(d, sim);
    nb::object action = d.native(op_extract_action)
                            ? extract_action(d, k, skill, space)
                            : d.attr(op_extract_action)(skill, nb::arg("action_space") = space);
    if (action.is_none()) continue;
    nb::object obs = d.native(op_extract_observation) ? extract_observation(d, skill)
                                                      : d.attr(op_extract_observation)(skill);
    // The array is stored as nested Python lists; a replacement of the operation must therefore
    // return something with a tolist method.
    observations.append(obs.attr(key.tolist.get())());
    actions.append(action);
    rewards.append(nb::float_(row_reward(d, skill)));
    nb::object info;
    // The half's own info comes first, then that of its result. Unlike batch_info, a value that is
    // not a dict leads to an empty info here, not to a refusal.
    if (is_dict(sim) && dict_has(sim, key.info)) {
      info = nb::borrow(dict_get(sim, key.info));
    } else {
      nb::handle nested = is_dict(sim_res) ? dict_get(sim_res, key.info) : nb::handle();
      info = nested.is_valid() ? nb::borrow(nested) : nb::object(nb::dict());
    }
    infos.append(info);
    auto [term, trunc] = termination_of_step(d, l, s, sim, skill);
    terminated = terminated || term;
    truncated = truncated || trunc;
  }
  if (actions.size() == 0) return nb::none();

  // The framework's episode holds one observation (and info) more than it has
  // actions: the observation after the last action. The ledger has none of
  // its own, so the last observation and info stand for it, as the last row of
  // a training batch repeats its observation. No look-back buffer: every step
  // belongs to the episode.
  nb::object last_obs = observations[observations.size() - 1];
  observations.append(as_list(last_obs));
  nb::object last_info = infos[infos.size() - 1];
  // The copy is shallow: the final info has its own set of keys but shares the values with the one
  // before. Three actions thus end with three rewards, four observations and four infos.
  infos.append(is_dict(last_info) ? nb::steal(PyDict_Copy(last_info.ptr())) : last_info);

  nb::object episode_cls = shared().single_agent_episode.obj();
  if (!episode_cls.is_valid()) raise_runtime_error("RLlib's SingleAgentEpisode is not available");
  return episode_cls(nb::arg("id_") = l.episode_id, nb::arg("observations") = observations,
                     nb::arg("actions") = actions, nb::arg("rewards") = rewards, nb::arg("infos") = infos,
                     nb::arg("terminated") = terminated, nb::arg("truncated") = truncated,
                     nb::arg("len_lookback_buffer") = 0);
}

}  // namespace

// None stands for several outcomes: no framework, no joined step, no step with an action, or a
// failure, which is logged with the episode id. The cast of self is outside guarded, so a wrong
// object is not reported through that log.
nb::object to_sample_batch(nb::handle self, nb::handle action_space, nb::handle mask_size) {
  Ledger& l = nb::cast<Ledger&>(self);
  if (!framework_available() || l.table.joined_count() == 0) return nb::none();
  return guarded([&]() { return build_batch(self, l, action_space, mask_size); },
                 [&](const std::string& text) -> nb::object {
                   log_failure("Error converting episode %s to SampleBatch: %s", l.episode_id, text);
                   return nb::none();
                 });
}

// Has the same early exits and failure handling as to_sample_batch, around build_episode.
nb::object to_single_agent_episode(nb::handle self, nb::handle action_space) {
  Ledger& l = nb::cast<Ledger&>(self);
  if (!framework_available() || l.table.joined_count() == 0) return nb::none();
  return guarded([&]() { return build_episode(self, l, action_space); },
                 [&](const std::string& text) -> nb::object {
                   log_failure("Error converting episode %s to SingleAgentEpisode: %s", l.episode_id, text);
                   return nb::none();
                 });
}

// Stops at the first joined step with an action. The native path asks only for the candidate
// action and passes no action space; a replaced operation is likewise called without one. The RL
// framework is not needed.
bool has_policy_samples(nb::handle self) {
  Ledger& l = nb::cast<Ledger&>(self);
  Dispatch d = Dispatch::of(nb::handle((PyObject*)Py_TYPE(self.ptr())));
  // The keys are held in a local vector, so the loop does not walk the table itself while Python
  // code may run.
  std::vector<vl::StepNumber> keys = l.table.joined_keys();
  for (vl::StepNumber s : keys) {
    nb::object skill = l.halves(s).second;
    nb::object action =
        d.native(op_extract_action) ? action_candidate(d, skill) : d.attr(op_extract_action)(skill);
    if (!action.is_none()) return true;
  }
  return false;
}

}  // namespace episode_ledger
