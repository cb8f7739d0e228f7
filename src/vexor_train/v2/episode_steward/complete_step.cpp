// What happens to a joined step: it is counted as a training sample, an
// episode-ending step closes its episode and resets the simulator, the batch
// count moves, the step is published on the episode stream, progress is
// logged every 500 samples and the training trigger is consulted at batch
// boundaries. Finished episodes feed the epoch statistics.
#include "steward.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

constexpr long long kProgressBucket = 500;

nb::object add_one(nb::handle value) {
  PyObject* r = PyNumber_Add(value.ptr(), nb::int_(1).ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// The joined record of a step from any ledger object.
}  // namespace

nb::object record_of(nb::handle episode, nb::handle step) {
  if (Py_TYPE(episode.ptr()) == reinterpret_cast<PyTypeObject*>(G().ledger_type.get().ptr())) {
    nb::object r = ledger_of(episode).record(step_number_arg(step));
    if (r.is_none()) {
      PyErr_SetObject(PyExc_KeyError, step.ptr());
      throw nb::python_error();
    }
    return r;
  }
  return nb::borrow(episode).attr("steps")[step];
}

namespace {

nb::object half_of(nb::handle record, const Pinned& key) {
  nb::object v = nb::borrow(record).attr("get")(key.get());
  return v.is_none() ? nb::object(nb::dict()) : v;
}

// Whether a joined step ends its episode: the teacher's termination, the
// simulator's termination or a truncation, each read from the half's own key
// when present and else from its result; or the teacher's success reported
// at the top of the skill half.
bool ends_episode(nb::handle skill, nb::handle skill_res, nb::handle sim, nb::handle sim_res) {
  const Keys& k = G().k;
  nb::object f = nb::bool_(false);
  return truthy(layered(skill, skill_res, k.teacher_terminated, f)) ||
         truthy(layered(skill, skill_res, k.sim_terminated, f)) ||
         truthy(layered(sim, sim_res, k.sim_terminated, f)) ||
         truthy(layered(skill, skill_res, k.truncated, f)) || truthy(layered(sim, sim_res, k.truncated, f)) ||
         (is_dict(skill) && truthy(get(skill, k.teacher_success.get())));
}

nb::object reset_target(nb::handle skill, nb::handle skill_res, nb::handle sim, nb::handle sim_res) {
  const Keys& k = G().k;
  for (nb::handle from : {skill, skill_res, sim}) {
    nb::object v = nb::borrow(from).attr("get")(k.sim_id.get());
    if (truthy(v)) return v;
  }
  return nb::borrow(sim_res).attr("get")(k.sim_id.get(), "default");
}

}  // namespace

bool step_ends_episode(nb::handle record) {
  nb::object skill = half_of(record, G().k.skill_data);
  nb::object sim = half_of(record, G().k.sim_data);
  nb::handle ledger_cls = G().ledger_type.get();
  return ends_episode(skill, skill_result_of(ledger_cls, skill), sim, sim_result_of(ledger_cls, sim));
}

// True when a training cycle retired the episode (its id is among the
// replaced ones) and the table holds no such ledger any more.
bool replaced_by_a_cycle(nb::handle self, nb::handle episode) {
  nb::object retired = attr_or_none(self, "_retired_episodes");
  nb::object episode_id = episode.attr("episode_id");
  if (!is_dict(retired) || !contains(retired, episode_id)) return false;
  nb::object current = get(attr(self, "episodes"), episode_id);
  return !current.is(episode);
}

Task<nb::object> handle_complete_step(nb::object self, nb::object episode, nb::object step_number) {
  nb::object step = int_value(step_number, "step_number");
  const Keys& k = G().k;
  std::optional<std::string> failed;
  try {
    {
      LockHold hold(attr(self, "training_lock"));
      if (truthy(attr(self, "_training_in_progress"))) {
        log().debug("[EpisodeSteward] Training in progress; skipping complete step for episode_id=%s step=%s",
                    episode.attr("episode_id"), step);
        co_return nb::none();
      }
    }
    if (replaced_by_a_cycle(self, episode)) {
      // Its halves were still in flight when a training cycle took the
      // episode out of the table and reset its simulator: the simulator plays
      // another episode now, so a reset or step for this one would land there.
      log().debug("Skipping complete step for replaced episode_id=%s step=%s", episode.attr("episode_id"),
                  step);
      co_return nb::none();
    }
    long long sample_snapshot = 0;
    if (truthy(attr(self, "enable_ppo_training"))) {
      LockHold hold(attr(self, "training_lock"));
      nb::object samples = add_one(attr(self, "training_samples_collected"));
      set_attr(self, "training_samples_collected", samples);
      set_attr(self, "total_steps_collected", add_one(attr(self, "total_steps_collected")));
      sample_snapshot = nb::cast<long long>(samples);
    }
    nb::object step_data = record_of(episode, step);
    nb::object skill = half_of(step_data, k.skill_data);
    nb::object sim = half_of(step_data, k.sim_data);
    nb::handle ledger_cls = G().ledger_type.get();
    nb::object skill_res = skill_result_of(ledger_cls, skill);
    nb::object sim_res = sim_result_of(ledger_cls, sim);
    nb::object episode_id = episode.attr("episode_id");

    if (ends_episode(skill, skill_res, sim, sim_res)) {
      episode.attr("mark_complete")();
      attr(self, "_track_episode_completion")(episode);
      nb::object sim_id = reset_target(skill, skill_res, sim, sim_res);
      nb::object new_episode = co_await attr(self, "send_reset_to_sim")(sim_id);
      log().debug("Episode %s terminated, sent reset to Sim (new episode: %s)", episode_id, new_episode);
    }

    bool trigger_ppo = false;
    {
      LockHold hold(attr(self, "batch_lock"));
      nb::object count = add_one(attr(self, "current_batch_steps"));
      set_attr(self, "current_batch_steps", count);
      if (ge(count, attr(self, "batch_size"))) {
        trigger_ppo = true;
        attr(self, "paused_episodes").attr("add")(episode_id);
        set_attr(self, "current_batch_steps", nb::int_(0));
      }
    }

    nb::object correlation = nb::str((py_str(episode_id) + "-" + py_str(step)).c_str());
    co_await attr(self, "publish_message")(step_data, nb::arg("correlation_id") = correlation,
                                           nb::arg("output_topic") = attr(self, "episode_topic"));
    log().debug("Published complete step %s for episode %s", step, episode_id);

    long long bucket = sample_snapshot > 0 ? sample_snapshot / kProgressBucket : 0;
    if (gt(nb::int_(bucket), attr(self, "_last_logged_sample_bucket"))) {
      double t = now();
      double delta_t = t - nb::cast<double>(py_float(attr(self, "_last_progress_log_ts")));
      double sum_t = t - nb::cast<double>(py_float(attr(self, "_training_started_ts")));
      set_attr(self, "_last_progress_log_ts", nb::float_(t));
      double rate = delta_t > 1e-6 ? 500.0 / delta_t : 0.0;
      set_attr(self, "_last_logged_sample_bucket", nb::int_(bucket));
      log().info("[EpisodeSteward] samples_collected=%d/%d steps/s=%.3f (delta=%.3fs total=%.3fs)",
                 nb::int_(sample_snapshot), attr(self, "ppo_training_samples"), rate, delta_t, sum_t);
    }
    // The training cycle's messages go out as they are made, after the
    // writes of this step.
    if (trigger_ppo) co_await with_direct_writes(self, attr(self, "_check_ppo_training_trigger")());
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) log().error("Error handling complete step: %s", *failed);
  co_return nb::none();
}

namespace {

void track_episode_completion(nb::handle self, nb::handle episode) {
  const Keys& k = G().k;
  nb::handle ledger_cls = G().ledger_type.get();
  nb::object steps = nb::borrow(episode).attr("steps");
  Py_ssize_t length = PyObject_Length(steps.ptr());
  if (length < 0) throw nb::python_error();
  double total = 0.0;
  for (nb::handle record : steps.attr("values")()) {
    nb::object skill = nb::borrow(record).attr("get")(k.skill_data.get());
    if (skill.is_none()) skill = nb::dict();
    nb::object result = skill_result_of(ledger_cls, skill);
    nb::object reward = get(skill, k.teacher_reward.get());
    if (reward.is_none()) reward = get(result, k.teacher_reward.get());
    if (reward.is_none()) {
      if (contains(skill, k.reward.get())) {
        reward = get(skill, k.reward.get());
      } else if (contains(result, k.reward.get())) {
        reward = get(result, k.reward.get());
      } else {
        reward = nb::float_(0.0);
      }
    }
    if (reward.is_none()) continue;
    total += reward_to_float(ledger_cls, reward);
  }
  attr(self, "current_epoch_rewards").attr("append")(nb::float_(total));
  attr(self, "current_epoch_lengths").attr("append")(nb::int_(length));
  set_attr(self, "completed_episodes_count", add_one(attr(self, "completed_episodes_count")));
  log().debug("Episode completed: length=%d, reward=%.2f", nb::int_(length), nb::float_(total));
}

}  // namespace

void define_complete_step(PyClass& cls) {
  cls.def_async("_handle_complete_step", &handle_complete_step, nb::arg("episode"), nb::arg("step_number"));
  cls.def(
      "_track_episode_completion",
      [](nb::handle self, nb::handle episode) { track_episode_completion(self, episode); },
      nb::arg("episode"));
}

}  // namespace episode_steward
