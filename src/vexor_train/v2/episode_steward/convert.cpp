// Conversions of a finished episode into training inputs: one RLlib
// SampleBatch (the in-process training cycle) and one SingleAgentEpisode
// (outside callers). Rows are the joined steps that carry an action, in
// ascending step order.
#include "steward.hpp"
#include "vexor/bind/trace.hpp"
#include "vexor/train/sample_batch.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

// One row of a conversion: both halves of a joined step, the skill half's result and the extracted
// action. The row owns its references, so it stays usable after the record it was read from is
// released.
struct Step {
  vl::StepNumber number;
  nb::object sim, skill, skill_res, action;
};

// A record that is not a dict is refused, which ends the conversion. A missing half becomes an
// empty dict, so later lookups simply find nothing. A half that is present comes back as stored,
// whatever its kind, which is why step_info tests is_dict before looking inside.
nb::object half_of(nb::handle record, const Pinned& key) {
  if (!is_dict(record)) refuse_kind(record, "a joined step", "dict");
  return contains(record, key.get()) ? get(record, key.get()) : nb::object(nb::dict());
}

// Both converters build on this list and rely on its ascending order. A step without an action is
// left out, so neighbouring rows need not have consecutive numbers: if steps 3, 4 and 5 are joined
// and 4 has no action, the rows are 3 and 5, and row 3 takes its next observation from step 5.
std::vector<Step> steps_with_actions(nb::handle cls, Ledger& l, nb::handle space) {
  const Keys& k = G().k;
  std::vector<Step> out;
  for (vl::StepNumber s : l.table.joined_sorted()) {
    nb::object record = l.record(s);
    Step st{s, half_of(record, k.sim_data), half_of(record, k.skill_data), nb::object(), nb::object()};
    st.skill_res = skill_result_of(cls, st.skill);
    st.action = nb::borrow(cls).attr("_extract_action")(st.skill, nb::arg("action_space") = space);
    if (st.action.is_none()) continue;
    out.push_back(std::move(st));
  }
  return out;
}

// The reward of a skill half: its own "teacher_reward", else its result's,
// else the layered "reward" (0.0 when absent); as a float.
double step_reward(nb::handle cls, const Step& st) {
  const Keys& k = G().k;
  nb::object v = get(st.skill, k.teacher_reward.get());
  // The half's own value was None at this point, so an empty dict stands in for the half and only
  // the result is searched.
  if (v.is_none()) v = layered(nb::dict(), st.skill_res, k.teacher_reward, nb::none());
  if (v.is_none()) v = layered(st.skill, st.skill_res, k.reward, nb::float_(0.0));
  return reward_to_float(cls, v);
}

// The two flags are kept apart because the callers differ: build_batch merges them into one done
// flag per row, while build_episode passes both on.
std::pair<bool, bool> step_ends(nb::handle cls, const Step& st) {
  const Keys& k = G().k;
  nb::object sim_res = sim_result_of(cls, st.sim);
  nb::object f = nb::bool_(false);
  bool terminated = truthy(layered(st.skill, st.skill_res, k.teacher_terminated, f)) ||
                    truthy(layered(st.skill, st.skill_res, k.sim_terminated, f)) ||
                    truthy(layered(st.sim, sim_res, k.sim_terminated, f));
  bool truncated = truthy(layered(st.skill, st.skill_res, k.truncated, f)) ||
                   truthy(layered(st.sim, sim_res, k.truncated, f));
  return {terminated, truncated};
}

// The simulator half's own info goes before the one in its result. An empty dict fills the gap, so
// the infos list keeps one entry per row.
nb::object step_info(nb::handle cls, const Step& st) {
  nb::object sim_res = sim_result_of(cls, st.sim);
  const Keys& k = G().k;
  if (is_dict(st.sim) && contains(st.sim, k.info.get())) return get(st.sim, k.info.get());
  if (is_dict(sim_res) && contains(sim_res, k.info.get())) return get(sim_res, k.info.get());
  return nb::dict();
}

// asarray returns its argument unchanged when it is already a float32 array. A caller that needs
// separate storage must copy the result itself.
nb::object f32(nb::handle values) {
  return np_attr("asarray")(values, nb::arg("dtype") = np_attr("float32"));
}

// Runs a conversion; a failure is logged with the episode id, its traceback
// goes to the standard error stream, and the result is None.
template <class F>
nb::object converting(const char* what, nb::handle episode_id, F&& body) {
  std::string text;
  try {
    return body();
  } catch (nb::python_error& e) {
    // This handler stands before the general one so that a Python error gets its traceback
    // printed. Errors that is_exception does not accept travel on to the caller instead of turning
    // into None.
    if (!is_exception(e)) throw;
    text = error_text(e);
    log().error("Error converting episode %s to %s: %s", episode_id, what, text);
    print_exception(e);
    return nb::none();
  } catch (std::exception& e) {
    log().error("Error converting episode %s to %s: %s", episode_id, what, std::string(e.what()));
    return nb::none();
  }
}

// Collects the rows into parallel lists, one entry per list and row, and only then turns them into
// arrays. Any new column must be appended on every pass, or the columns no longer line up.
nb::object build_batch(nb::handle self, Ledger& l, nb::handle space) {
  nb::handle cls = nb::handle((PyObject*)Py_TYPE(self.ptr()));
  const Keys& k = G().k;
  std::vector<Step> steps = steps_with_actions(cls, l, space);
  if (steps.empty()) return nb::none();
  const std::size_t n = steps.size();
  nb::list obs, masks, next_obs, next_masks, actions, rewards, dones, times, infos, logps, vfs;
  // The two policy columns are all or nothing: a single row without a value drops the whole
  // column, since a None cannot be stored among the floats.
  bool all_logp = true, all_vf = true;
  auto observation = [&](const Step& st) { return nb::borrow(cls).attr("_extract_observation")(st.skill); };
  auto mask = [&](const Step& st) {
    return nb::borrow(cls).attr("_extract_action_mask")(st.skill, nb::arg("action_space") = space);
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Step& st = steps[i];
    nb::object o = observation(st), m = mask(st);
    obs.append(o);
    masks.append(m);
    actions.append(st.action);
    rewards.append(nb::float_(step_reward(cls, st)));
    auto [terminated, truncated] = step_ends(cls, st);
    dones.append(nb::bool_(terminated || truncated));
    // A row's next observation and mask are those of the following row. The last row has no
    // follower and repeats its own as a copy: with three rows, next_obs holds the observations of
    // rows 0, 1, 2 as 1, 2, 2.
    if (i + 1 < n) {
      next_obs.append(observation(steps[i + 1]));
      next_masks.append(mask(steps[i + 1]));
    } else {
      next_obs.append(f32(o).attr("copy")());
      next_masks.append(f32(m).attr("copy")());
    }
    times.append(nb::int_(st.number));
    infos.append(step_info(cls, st));
    nb::object logp = layered(st.skill, st.skill_res, k.action_logp, nb::none());
    nb::object vf = layered(st.skill, st.skill_res, k.vf_pred, nb::none());
    all_logp = all_logp && !logp.is_none();
    all_vf = all_vf && !vf.is_none();
    logps.append(logp);
    vfs.append(vf);
  }
  nb::object np = G().names("np");
  // stack needs rows of equal shape. If an observation or mask changes size within the episode it
  // raises, and converting turns that into a logged None.
  auto stack_f32 = [&](nb::list rows) { return f32(np_attr("stack")(rows)); };
  EpisodeColumns columns;
  columns.obs = stack_f32(obs);
  columns.masks = stack_f32(masks);
  columns.next_obs = stack_f32(next_obs);
  columns.next_masks = stack_f32(next_masks);
  columns.actions = np.attr("array")(actions);
  columns.rewards = f32(rewards);
  // dones already holds terminated or truncated, so a truncated step is marked here and the
  // truncateds column below stays false throughout.
  columns.terminateds = np.attr("array")(dones, nb::arg("dtype") = np_attr("bool_"));
  columns.truncateds = np.attr("zeros")(n, nb::arg("dtype") = np_attr("bool_"));
  columns.steps = np.attr("array")(times, nb::arg("dtype") = np.attr("int32"));
  columns.infos = infos;
  if (all_logp) columns.action_logp = f32(logps);
  if (all_vf) columns.vf_preds = f32(vfs);
  return episode_sample_batch(G().names("SampleBatch"), l.episode_id, n, columns);
}

// Unlike build_batch, this does not return None when no step has an action: the episode is then
// built from empty lists.
nb::object build_episode(nb::handle self, Ledger& l, nb::handle space) {
  nb::handle cls = nb::handle((PyObject*)Py_TYPE(self.ptr()));
  nb::handle ledger_cls = G().ledger_type.get();
  std::vector<Step> steps = steps_with_actions(cls, l, space);
  nb::list observations, actions, rewards, infos;
  bool terminated = false, truncated = false;
  for (const Step& st : steps) {
    observations.append(nb::borrow(cls).attr("_extract_observation")(st.skill).attr("tolist")());
    actions.append(st.action);
    rewards.append(nb::float_(step_reward(ledger_cls, st)));
    infos.append(step_info(cls, st));
    auto [term, trunc] = step_ends(cls, st);
    // The flags cover the whole episode, so one row that sets a flag is enough, wherever it
    // stands.
    terminated = terminated || term;
    truncated = truncated || trunc;
  }
  // The framework's episode holds one observation (and info) more than it has
  // actions. The ledger has no observation after the last action, so the
  // last observation and info stand for it; and no look-back buffer, so that
  // every step belongs to the episode itself.
  if (!steps.empty()) {
    observations.append(as_list(observations[observations.size() - 1]));
    nb::object last_info = infos[infos.size() - 1];
    // The copy makes the closing info a dict of its own, so setting a key in it leaves the last
    // step's info alone.
    infos.append(is_dict(last_info) ? nb::steal(PyDict_Copy(last_info.ptr())) : last_info);
  }
  nb::object episode_cls = G().names("SingleAgentEpisode");
  return episode_cls(nb::arg("observations") = observations, nb::arg("actions") = actions,
                     nb::arg("rewards") = rewards, nb::arg("infos") = infos,
                     nb::arg("terminated") = terminated, nb::arg("truncated") = truncated,
                     nb::arg("id_") = l.episode_id, nb::arg("len_lookback_buffer") = 0);
}

}  // namespace

// The ledger is looked up outside converting, so a failure there reaches the caller as an
// exception. An episode without joined steps gives None without a log line.
nb::object to_sample_batch(nb::handle self, nb::handle action_space) {
  Ledger& l = ledger_of(self);
  if (l.table.joined_count() == 0) return nb::none();
  return converting("SampleBatch", l.episode_id, [&]() { return build_batch(self, l, action_space); });
}

nb::object to_single_agent_episode(nb::handle self, nb::handle action_space) {
  Ledger& l = ledger_of(self);
  if (l.table.joined_count() == 0) return nb::none();
  return converting("SingleAgentEpisode", l.episode_id,
                    [&]() { return build_episode(self, l, action_space); });
}

}  // namespace episode_steward
