// Complete-step handling of the legacy steward: counting, the training
// trigger, publication of joined steps, forwarding of the skill's action (or
// a reset) to the simulator, and the flush after a training cycle.
#include "steward.hpp"
#include "vexor/bind/method_coroutine.hpp"

namespace legacy {

using namespace vexor::bind;

namespace {

// Takes a joined step through counting, the training check, publication and dispatch to the
// simulator. A handled record is marked _processed, which keeps it from being counted or published
// twice, and the last forwarded step per episode tells what the simulator has already been sent.
// Steps that arrive during a training cycle are left unmarked; the flush later picks the latest
// unforwarded step of each episode, catches up on its counting and publication, and dispatches it.
// Dispatch sends a reset for a terminal step and otherwise the skill's action or a sampled one.
nb::object correlation(nb::handle episode, nb::handle step) {
  return nb::str((text(episode.attr("episode_id")) + "-" + text(step)).c_str());
}

// An episode with nothing forwarded yet reads as -1, so its step 0 still passes the "greater than"
// tests of the callers.
long long forwarded_step(nb::handle self, nb::handle episode_id) {
  return nb::cast<long long>(get(self.attr("_last_forwarded_step_by_episode"), episode_id, nb::int_(-1)));
}

// Reading, adding and storing are separate Python operations, so the caller must hold the lock
// that guards the counter; otherwise two threads could lose an increment.
void add_one(nb::handle self, const char* name) { set_attr(self, name, add(self.attr(name), nb::int_(1))); }

// Step, training-sample and batch counters of one handled step; the sample
// snapshot the progress line reports.
long long count_step(nb::handle self, nb::handle record, nb::handle group) {
  {
    // Each lock is taken and released in its own block, so this function holds no two of them at
    // once and sets up no lock order between them.
    Hold hold(self.attr("_steps_metrics_lock"));
    add_one(self, "_total_steps_collected");
    if (self.attr("_steps_collected_t0").is_none()) set_attr(self, "_steps_collected_t0", nb::float_(now()));
    long long total = nb::cast<long long>(self.attr("_total_steps_collected"));
    if (total % 100 == 0) log().info("[EpisodeSteward] SARSA samples collected: %d", total);
  }
  long long snapshot = 0;
  // With PPO training off the snapshot stays 0, and progress_line then writes nothing.
  if (flag(self, "enable_ppo_training")) {
    Hold hold(self.attr("training_lock"));
    nb::object target = self.attr("training_sample_group_target");
    bool group_mode = !target.is_none() && truthy(self.attr("training_sample_group_map"));
    // Only a step that carries a policy action is a training sample; other steps still count in
    // the step and batch totals.
    if (!policy_action(half_of(record, "skill_data")).is_none()) {
      // A labelled sample counts for its group up to the target and is not counted beyond it: with
      // a target of 100, a group at 100 stays there. A sample without a group goes to the general
      // counter even in group mode.
      if (group_mode && !group.is_none()) {
        nb::object by_group = self.attr("training_samples_by_group");
        long long count = nb::cast<long long>(get(by_group, group, nb::int_(0)));
        if (count < nb::cast<long long>(target)) by_group[group] = count + 1;
      } else {
        add_one(self, "training_samples_collected");
      }
    }
    // The snapshot is the general counter plus, in group mode, all group counts: 40 unlabelled
    // samples and groups at 100 and 60 give 200.
    snapshot = nb::cast<long long>(self.attr("training_samples_collected"));
    if (group_mode)
      for (nb::handle v : self.attr("training_samples_by_group").attr("values")())
        snapshot += nb::cast<long long>(v);
  }
  {
    Hold hold(self.attr("batch_lock"));
    add_one(self, "current_batch_steps");
    // The counter wraps: with a batch_size of 100 it runs up to 99, and the hundredth step sets it
    // back to 0.
    if (nb::cast<long long>(self.attr("current_batch_steps")) >= nb::cast<long long>(self.attr("batch_size")))
      set_attr(self, "current_batch_steps", nb::int_(0));
  }
  return snapshot;
}

nb::object label_group(nb::handle self, nb::handle record, nb::handle episode) {
  if (!truthy(self.attr("training_sample_group_map"))) return nb::none();
  nb::object group = self.attr("_resolve_training_sample_group")(record, episode);
  if (!group.is_none()) {
    // The label is written into the record itself, so it goes out with the record when that is
    // published. Labelling therefore has to come before publish_step.
    record["training_sample_group"] = group;
    nb::object target = self.attr("training_sample_group_target");
    if (!target.is_none()) record["training_sample_group_target"] = target;
  }
  return group;
}

void progress_line(nb::handle self, long long snapshot) {
  // Integer division gives bucket 0 for up to 499 samples and bucket 2 for 1234. A line is written
  // only when the bucket passes the last one logged, so at most once per bucket.
  long long bucket = snapshot > 0 ? snapshot / 500 : 0;
  if (bucket <= nb::cast<long long>(self.attr("_last_logged_sample_bucket"))) return;
  double t = now();
  double dt = t - nb::cast<double>(self.attr("_last_progress_log_ts"));
  double total = t - nb::cast<double>(self.attr("_training_started_ts"));
  set_attr(self, "_last_progress_log_ts", nb::float_(t));
  // The rate rests on the nominal 500 samples of a bucket, not on an exact count: 4 seconds since
  // the last line give 125. The lower bound on dt avoids a division by zero.
  double rate = dt > 1e-6 ? 500.0 / dt : 0.0;
  set_attr(self, "_last_logged_sample_bucket", nb::int_(bucket));
  log().info(
      "[training] (StatsActor pid=%s, ip=%s) Gathering Experience: %4d / %d | \u0394t: %7.3fs | \u03a3t: "
      "%7.3fs | "
      "steps/s: %8.3f",
      self.attr("_metrics_pid"), self.attr("_metrics_ip"), snapshot, self.attr("ppo_training_samples"), dt,
      total, rate);
}

Task<nb::object> publish_step(nb::object self, nb::object episode, nb::object step, nb::object record) {
  // No topic is passed, so the record goes to the steward's output_topic. A failed publication
  // raises, and handle_complete_step then does not forward the step.
  co_await self.attr("publish_message")(record, nb::arg("correlation_id") = correlation(episode, step));
  log().debug("%s", "[EpisodeSteward] Complete step: episode_id=" + text(episode.attr("episode_id")) +
                        ", step=" + text(step));
  co_return nb::none();
}

Task<nb::object> handle_complete_step(nb::object self, nb::object episode, nb::object step) {
  std::exception_ptr failed;
  try {
    {
      // The lock covers only the reading of the flag and is released before the first co_await. A
      // step skipped here keeps no _processed mark, which is how the flush recognises it as still
      // to be counted and published.
      Hold hold(self.attr("training_lock"));
      if (flag(self, "_training_in_progress")) {
        log().debug("[EpisodeSteward] Training in progress; skipping step handling for episode_id=%s step=%s",
                    episode.attr("episode_id"), step);
        co_return nb::none();
      }
    }
    nb::object record = get(episode.attr("steps"), step, nb::none());
    if (record.is_none() || !truthy(record)) co_return nb::none();
    if (truthy(get(record, "_processed", nb::bool_(false)))) {
      log().debug("[EpisodeSteward] Skipping already-processed step: episode_id=%s step=%s",
                  episode.attr("episode_id"), step);
      co_return nb::none();
    }
    // Set before the first co_await, so a second call for the same step that runs while this one
    // is suspended returns early. The mark stays if a later stage fails, so the step is not
    // counted again.
    record["_processed"] = true;
    if (!flag(self, "_ppo_initialized")) co_await self.attr("_maybe_init_ppo_from_first_step")(record);
    nb::object group = label_group(self, record, episode);
    long long snapshot = count_step(self, record, group);
    bool trained = truthy(co_await self.attr("_check_ppo_training_trigger")());
    bool training_only = flag(self, "training_only");
    if (trained) {
      // The step that triggered the cycle reaches the episode stream like
      // every other joined step.
      if (!training_only) co_await publish_step(self, episode, step, record);
      // The step is read again because the episode may have changed while the cycle was awaited.
      // The number test keeps a step that was dispatched in the meantime from being sent twice:
      // with 7 as the last forwarded step, 7 is held back and 8 goes out.
      nb::object kept = get(episode.attr("steps"), step, nb::none());
      if (!training_only && nb::cast<long long>(step) > forwarded_step(self, episode.attr("episode_id")) &&
          !kept.is_none())
        co_await self.attr("_forward_or_reset_for_step")(episode, step, kept);
      co_return nb::none();
    }
    if (!training_only) {
      // Publishing first puts the step on the stream before the simulator is told to move on. In
      // training_only mode neither happens, and the step is only counted.
      co_await publish_step(self, episode, step, record);
      co_await self.attr("_forward_or_reset_for_step")(episode, step, record);
    }
    progress_line(self, snapshot);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) log().error("%s", "Error handling complete step: " + ordinary_failure(failed));
  co_return nb::none();
}

nb::object termination_and_action(nb::handle, nb::handle step_data) {
  checked<nb::dict>(step_data, "step_data");
  nb::object sim = half_of(step_data, "sim_data"), skill = half_of(step_data, "skill_data");
  nb::object sim_result = result_of(sim), skill_result = result_of(skill);
  bool terminated = false;
  // One true flag is enough, so the order does not change the result. The first five are read from
  // a half's result, which is the half itself when it has no "result" entry; "done" is read from
  // the skill half directly. A missing half is an empty dict and sets no flag.
  for (auto [where, key] :
       {std::pair{sim_result.ptr(), "sim_terminated"}, std::pair{sim_result.ptr(), "sim_truncated"},
        std::pair{sim_result.ptr(), "truncated"}, std::pair{skill_result.ptr(), "teacher_terminated"},
        std::pair{skill_result.ptr(), "truncated"}, std::pair{skill.ptr(), "done"}}) {
    if (is_set(dict_value(nb::handle(where), key))) {
      terminated = true;
      break;
    }
  }
  // An action in the result wins over one at the top of the skill half. The test is for None, not
  // for truth, so an action of 0 is kept.
  nb::object action = dict_value(skill_result, "action");
  if (action.is_none()) action = dict_value(skill, "action");
  return nb::make_tuple(nb::bool_(terminated), action);
}

Task<nb::object> forward_or_reset(nb::object self, nb::object episode, nb::object step_number,
                                  nb::object step_data) {
  nb::object pair = self.attr("_extract_step_termination_and_action")(step_data);
  nb::object episode_id = episode.attr("episode_id");
  nb::object forwarded = self.attr("_last_forwarded_step_by_episode");
  // Termination is tested first, so an action that comes with a terminal step is not sent.
  if (truthy(pair[0])) {
    log().debug(
        "[EpisodeSteward] Resume dispatch: terminal step detected, sending reset (episode_id=%s step=%s).",
        episode_id, step_number);
    episode.attr("mark_complete")();
    log().info("[EpisodeSteward] Episode complete: episode_id=%s steps=%d", episode_id,
               episode.attr("get_step_count")());
    nb::object sim_id;
    {
      // The id is copied out under the lock, which is released before the reset is awaited; a
      // thread lock held across a suspension could block other users of the episode table. An
      // episode without a known simulator gives None.
      Hold hold(self.attr("episode_lock"));
      sim_id = get(self.attr("_episode_sim_id"), episode_id, nb::none());
    }
    co_await self.attr("_send_reset")(nb::arg("sim_id") = sim_id);
    forwarded[episode_id] = step_number;
    co_return nb::none();
  }
  nb::object action = pair[1];
  // No action is a no-op from the skill, replaced by a random sample so the simulator keeps
  // moving. If sampling gives nothing, the step is not recorded as forwarded and stays open for a
  // later flush.
  if (action.is_none()) {
    nb::object sampled = self.attr("_sample_discovery_action")();
    if (sampled.is_none()) {
      log().warning(
          "[EpisodeSteward] Skill returned NO-OP but no action space is available; cannot continue discovery "
          "loop.");
      co_return nb::none();
    }
    log().debug(
        "[EpisodeSteward] Skill returned NO-OP during discovery; sending sampled action from sim action "
        "space.");
    co_await self.attr("_send_step")(episode_id, step_number, sampled, false);
  } else {
    log().debug("[EpisodeSteward] Resume dispatch: sending step to sim (episode_id=%s step=%s action=%s).",
                episode_id, step_number, action);
    co_await self.attr("_send_step")(episode_id, step_number, action, false);
  }
  // Recorded only after the send has returned, so a step whose send raised still counts as
  // pending.
  forwarded[episode_id] = step_number;
  co_return nb::none();
}

nb::object sample_discovery_action(nb::handle self) {
  nb::object space = self.attr("sim_action_space");
  if (space.is_none()) return nb::none();
  return guarded(
      [&]() -> nb::object {
        nb::object deserializer = late("vexor_core.networking.deserializer", "Deserializer");
        nb::object serializer = late("vexor_core.networking.serializer", "Serializer");
        // The round trip gives the sample the form the deserializer yields instead of the raw
        // object from sample(). A failure on the way becomes None, which the caller treats like a
        // missing action space.
        return deserializer.attr("deserialize")(serializer.attr("serialize")(space.attr("sample")()));
      },
      [](const std::string& m) -> nb::object {
        log().warning("%s", "Could not sample discovery action from sim_action_space: " + m);
        return nb::none();
      });
}

// The latest joined step of every episode that was not forwarded yet. With
// `skipped_only`, only steps the complete-step handling has not handled
// (those that arrived while a cycle ran).
nb::list pending_latest_steps(nb::handle self, bool skipped_only) {
  nb::list pending;
  // The lock covers only the scan. The tuples hold references to the episode and record, so
  // callers can await on them after it is released.
  Hold hold(self.attr("episode_lock"));
  for (auto [id, episode] : checked<nb::dict>(self.attr("episodes"), "episodes")) {
    nb::object steps = episode.attr("steps");
    if (nb::len(steps) == 0) continue;
    // Only the highest step of an episode is considered: with steps 3, 4 and 5 and 3 already
    // forwarded, the result holds 5 and not 4.
    nb::object highest = import("builtins").attr("max")(steps.attr("keys")());
    if (nb::cast<long long>(highest) <= forwarded_step(self, id)) continue;
    nb::object record = get(steps, highest, nb::none());
    if (record.is_none() || !truthy(record)) continue;
    if (skipped_only && truthy(get(record, "_processed", nb::bool_(false)))) continue;
    pending.append(nb::make_tuple(episode, highest, record));
  }
  return pending;
}

}  // namespace

// Forwards the collected steps one after another. A step the complete-step
// handling skipped while the cycle ran is counted and published now, so the
// episode stream's readers see every joined step.
Task<nb::object> forward_pending(nb::object self, nb::object pending) {
  for (nb::handle entry : pending) {
    nb::object episode = entry[0], step = entry[1], record = entry[2];
    // A marked record was already counted and published, so it is only forwarded. The mark is set
    // before the await, as in handle_complete_step.
    if (!truthy(get(record, "_processed", nb::bool_(false)))) {
      record["_processed"] = true;
      // The returned snapshot is dropped, so no progress line is written here; the samples show in
      // the snapshot of the next handled step.
      count_step(self, record, label_group(self, record, episode));
      if (!flag(self, "training_only")) co_await publish_step(self, episode, step, record);
    }
    co_await self.attr("_forward_or_reset_for_step")(episode, step, record);
  }
  co_return nb::none();
}

// Leaves out steps that were handled but not forwarded, which flush_after_training does include.
nb::list collect_skipped_steps(nb::handle self) { return pending_latest_steps(self, true); }

namespace {

Task<nb::object> flush_after_training(nb::object self) {
  // The list is fixed before the first send, so steps that arrive during the flush are not part of
  // it. The returned number is that of the entries taken, even where forwarding one sent nothing.
  nb::list pending = pending_latest_steps(self, false);
  co_await forward_pending(self, pending);
  if (nb::len(pending) > 0)
    log().debug("[EpisodeSteward] Flushed %d pending latest step(s) after PPO update.", nb::len(pending));
  co_return nb::int_(nb::len(pending));
}

}  // namespace

void define_steps(PyClass& cls) {
  def_coroutine_method(
      cls, nb::borrow(G().names.module()), "_handle_complete_step",
      [](nb::object self, nb::object episode, nb::object step_number) {
        // The step number is converted before the coroutine is created, so a wrong kind is refused
        // at the call and not at the await.
        return handle_complete_step(self, episode, int_value(step_number, "step_number"));
      },
      nb::arg("episode"), nb::arg("step_number"));
  cls.def("_extract_step_termination_and_action", &termination_and_action, nb::arg("step_data"));
  cls.def_async("_forward_or_reset_for_step", &forward_or_reset, nb::arg("episode"), nb::arg("step_number"),
                nb::arg("step_data"));
  cls.def("_sample_discovery_action", &sample_discovery_action);
  cls.def_async("_flush_pending_latest_steps_after_training", &flush_after_training);
}

}  // namespace legacy
