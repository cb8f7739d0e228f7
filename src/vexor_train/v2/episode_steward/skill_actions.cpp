// The handler of the skill-action stream: error reports, observation-space
// discovery and step reports. A step report is stored as the skill half of
// its step; unless the step ends the episode, its action goes to the
// simulator as the next step.
#include "steward.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

// The action of a step report: its result's, else its own top-level one.
nb::object action_of(nb::handle data, nb::handle skill_result) {
  const Keys& k = G().k;
  nb::object action = is_dict(skill_result) ? get(skill_result, k.action.get())
                                            : nb::borrow(skill_result).attr("get")(k.action.get());
  return action.is_none() ? get(data, k.action.get()) : action;
}

Task<nb::object> error_report(nb::object self, nb::object data) {
  const Keys& k = G().k;
  nb::object episode_id = get(data, k.episode_id.get());
  nb::object error_message = get(data, k.error_message.get());
  nb::object error_msg = truthy(error_message) ? error_message : get(data, k.error.get());
  log().error("[_handle_skill_action_message] Error in skill runner for episode=%s: %s", episode_id,
              error_msg);
  if (!truthy(episode_id)) co_return nb::none();
  nb::object episodes = attr(self, "episodes");
  if (PySequence_Contains(episodes.ptr(), episode_id.ptr()) != 1) {
    if (PyErr_Occurred()) throw nb::python_error();
    co_return nb::none();
  }
  nb::object ledger = episodes[episode_id];
  bool was_open = !truthy(ledger.attr("is_complete"));
  ledger.attr("mark_complete")();
  log().info("[_handle_skill_action_message] Marked episode %s as complete due to error", episode_id);
  if (!was_open) co_return nb::none();
  // The simulator of a failed episode is reset, or it would never receive
  // another command.
  nb::object sim_id = get(data, k.sim_id.get());
  if (!truthy(sim_id)) sim_id = simulator_of(ledger);
  nb::object new_episode = co_await attr(self, "send_reset_to_sim")(sim_id);
  log().debug("Episode %s failed in the skill runner, sent reset to Sim (new episode: %s)", episode_id,
              new_episode);
  co_return nb::none();
}

Task<nb::object> step_report(nb::object self, nb::object data, nb::object entry) {
  const Keys& k = G().k;
  nb::object episode_id = get(data, k.episode_id.get());
  nb::object step = attr(self, "_extract_step_number")(data);
  nb::object sim_id =
      contains(data, k.sim_id.get()) ? get(data, k.sim_id.get()) : nb::object(nb::str("default"));
  log().info("[_handle_skill_action_message] SARSA received: episode=%s, step=%s, sim=%s", episode_id, step,
             sim_id);
  if (!truthy(episode_id) || step.is_none()) {
    log().debug("Missing episode_id or step_number in skill action: %s (entry %s)", data, entry);
    co_return nb::none();
  }
  log().debug("Processing SARSA: episode=%s, step=%s, sim=%s", episode_id, step, sim_id);
  step_number_arg(step);  // a step number beyond 64 bits fails the report before any ledger exists
  nb::object result = get(data, k.result.get());
  nb::object skill_result = truthy(result) ? result : data;
  // A report without an action from a node that lost its configuration or
  // model (it started again): the step is not stored, so no training sample
  // holds it; the node is configured again and the simulator reset.
  if (is_dict(skill_result) && action_of(data, skill_result).is_none()) {
    nb::object restarted = co_await restart_for_unready_node(self, episode_id, sim_id, step);
    if (truthy(restarted)) co_return nb::none();
  }
  bool closed_by_this_step = false;
  nb::object joined_ledger;
  {
    LockHold hold(attr(self, "episode_lock"));
    bool created = false;
    nb::object ledger = ledger_for(self, attr(self, "episodes"), episode_id, created);
    if (ledger.is_none()) {
      log().debug("Ignoring skill message for replaced episode_id=%s step=%s", episode_id, step);
      co_return nb::none();
    }
    if (created) log().info("[_handle_skill_action_message] Created new episode: %s", episode_id);
    joined_ledger = ledger;
    if (truthy(ledger.attr("is_complete"))) {
      log().debug("Ignoring skill message for completed episode_id=%s step=%s", episode_id, step);
      co_return nb::none();
    }
    if (add_half(ledger, step, data, true)) {
      // A step that ends its episode is closed by complete-step handling,
      // which resets the simulator: no step command follows it.
      closed_by_this_step = step_ends_episode(record_of(ledger, step));
      co_await attr(self, "_handle_complete_step")(ledger, step);
    }
    // The teacher's top-level flags close the episode through complete-step
    // handling, once the step is joined, so that the step is counted and
    // published and the simulator reset. Only a joined step that complete-step
    // handling left open (a training cycle in progress) is closed here.
    nb::object teacher_success = data.attr("get")(k.teacher_success.get(), false);
    nb::object teacher_terminated = data.attr("get")(k.teacher_terminated.get(), false);
    if (truthy(teacher_success) || truthy(teacher_terminated)) {
      nb::object steps = ledger.attr("steps");
      bool joined = PySequence_Contains(steps.ptr(), step.ptr()) == 1;
      if (joined && !truthy(ledger.attr("is_complete"))) {
        ledger.attr("mark_complete")();
        log().info(
            "[_handle_skill_action_message] Marked episode %s complete: teacher_success=%s, "
            "teacher_terminated=%s",
            episode_id, teacher_success, teacher_terminated);
      }
    }
  }
  nb::object f = nb::bool_(false);
  bool is_terminated = truthy(layered(data, skill_result, k.teacher_terminated, f)) ||
                       truthy(layered(data, skill_result, k.sim_terminated, f)) ||
                       truthy(layered(data, skill_result, k.truncated, f));
  // No step command for an episode that has ended: its simulator has been
  // reset to a new one.
  if (is_terminated || closed_by_this_step) co_return nb::none();
  {
    // The episode may have been replaced meanwhile (a training cycle run by
    // this step clears the table and resets its simulator): no step command
    // goes to an episode its simulator no longer plays.
    LockHold hold(attr(self, "episode_lock"));
    nb::object current = get(attr(self, "episodes"), episode_id);
    if (!current.is(joined_ledger)) {
      log().debug("Episode %s was closed or replaced; its step %s is not forwarded", episode_id, step);
      co_return nb::none();
    }
  }
  LockHold hold(attr(self, "policy_update_lock"));
  if (truthy(attr(self, "is_policy_updating"))) {
    log().debug("Policy update in progress, skipping action forwarding for episode %s", episode_id);
    co_return nb::none();
  }
  nb::object action = action_of(data, skill_result);
  if (action.is_none()) {
    log().warning("Action is None for episode=%s, step=%s", episode_id, step);
    co_return nb::none();
  }
  co_await attr(self, "_forward_action_to_sim")(
      nb::arg("sim_id") = sim_id, nb::arg("episode_id") = episode_id, nb::arg("step_number") = step,
      nb::arg("action") = action, nb::arg("done") = false);
  co_return nb::none();
}

Task<nb::object> handle_skill_action_message(nb::object self, nb::object message) {
  const Keys& k = G().k;
  std::optional<std::string> failed;
  nb::object entry = attr_or_none(message, "message_id");
  try {
    nb::object data = message_body(message);
    nb::object msg_type = get(data, k.type.get());
    if (truthy(get(data, k.error.get())) || truthy(get(data, k.error_message.get()))) {
      co_await error_report(self, data);
    } else if (PyUnicode_Check(msg_type.ptr()) &&
               PyUnicode_CompareWithASCIIString(msg_type.ptr(), "observation_space_discovery") == 0) {
      log().info("[_handle_skill_action_message] Received discovery message");
      co_await apply_discovery(self, data, "[_handle_skill_action_message]");
    } else {
      co_await with_gathered_writes(self, step_report(self, data, entry));
    }
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) log().error("Error processing skill action message: %s (entry %s)", *failed, entry);
  co_return nb::none();
}

}  // namespace

void define_skill_actions(PyClass& cls) {
  cls.def_async("_handle_skill_action_message", &handle_skill_action_message, nb::arg("message"));
}

}  // namespace episode_steward
