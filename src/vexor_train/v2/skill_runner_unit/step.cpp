// One step of a unit: compute_step takes exactly one of four roads (the
// controller skill, no policy loaded yet, schema missing, the policy) and
// returns the step result the skill node publishes; the controller step acts
// for a programmed controller skill without a policy.
#include "unit.hpp"

namespace skill_runner_unit {

using namespace vexor::bind;

namespace {

// Previous selector choices kept at most for this many episodes in flight.
constexpr std::size_t kEpisodesRemembered = 1024;

// Only the masked branch of policy_road asks for this class, and the lookup happens at call time,
// so the other roads run without touching RLlib.
Late sample_batch("ray.rllib.policy.sample_batch", "SampleBatch");

// The raw sensors stand under both sensor keys as one and the same object. There is no
// "policy_observation" or "top_selector_action" entry here, so a reader of step results has to
// cope with their absence.
nb::dict noop_result(nb::handle sim_sensors) {
  nb::dict r;
  r["action"] = nb::none();
  r["sensors_filtered"] = sim_sensors;
  r["vexor_obs"] = sim_sensors;
  r["teacher_reward"] = 0.0;
  r["teacher_success"] = false;
  r["teacher_terminated"] = false;
  r["truncated"] = false;
  return r;
}

nb::object sim_mask_of(nb::handle info) { return get(info, "action_mask"); }

// The episode a step belongs to, when the host names one in `info`.
nb::object episode_of(nb::handle info) {
  // An `info` that is None or not a dict yields None, which remember_selector_choice takes as a
  // step naming no episode.
  return is_dict(info) ? get(info, "episode_id") : nb::object(nb::none());
}

// Remembers the selector's choice for the step's episode (and, for steps
// naming no episode, in the single shared attribute).
void remember_selector_choice(nb::handle self, nb::handle episode, nb::handle choice, bool episode_over) {
  // Written before the early returns below, so the shared attribute holds the latest choice even
  // when no per-episode entry can be kept.
  nb::setattr(self, "_previous_selector_action", choice);
  if (episode.is_none()) return;
  nb::object store = self.attr("_previous_selector_actions");
  if (!is_dict(store)) return;
  nb::dict choices = checked<nb::dict>(store, "_previous_selector_actions");
  // Removed first so that a re-inserted episode counts as the newest.
  choices.attr("pop")(episode, nb::none());
  // For a finished episode the removal above is the whole job; inserting again would keep a dead
  // entry.
  if (episode_over) return;
  choices[episode] = choice;
  // Python dicts iterate in insertion order, so the first key is the episode that has gone longest
  // without a step. Entry 1025 pushes out one and leaves 1024. Each pass takes a new iterator,
  // because deleting from a dict invalidates an iterator already running over it.
  while (nb::len(choices) > kEpisodesRemembered) {
    nb::object oldest = nb::iter(choices).attr("__next__")();
    nb::del(choices[oldest]);
  }
}

// Runs sensors, policy, action routing and teacher in that order. The teacher scores the final
// action, not the policy's raw answer, so scoring has to stay after the routing.
Task<nb::object> policy_road(nb::object self, nb::object sim_sensors, nb::object sim_reward,
                             nb::object sim_terminated, nb::object truncated, nb::object info,
                             nb::object previous_action) {
  nb::object pair = co_await self.attr("process_sim_sensors")(sim_sensors, sim_mask_of(info),
                                                              nb::arg("previous_action") = previous_action);
  nb::object sensors_filtered = pair[0];
  nb::object vexor_obs = pair[1];
  nb::object policy = self.attr("policy");
  nb::object policy_space = attr_or_none(policy, "observation_space");

  auto has_mask_member = [](nb::handle space) {
    if (space.is_none() || !hasattr(space, "spaces")) return false;
    return contains(space.attr("spaces"), "action_mask");
  };
  nb::object action;
  nb::object observation_space = self.attr("observation_space");
  // All three conditions must hold: the unit has a mask space, and both its own observation space
  // and the policy's have an "action_mask" member. A policy whose space lacks that member gets the
  // flat observation alone through the other branch.
  if (!self.attr("action_mask_space").is_none() && has_mask_member(observation_space) &&
      has_mask_member(policy_space)) {
    nb::object built = self.attr("_build_policy_input_dict")(sensors_filtered);
    nb::dict input;
    input[sample_batch.get().attr("OBS")] = getitem(built, "obs");
    nb::object answer = policy.attr("compute_actions_from_input_dict")(nb::arg("input_dict") = input,
                                                                       nb::arg("explore") = true);
    // RLlib answers with a tuple whose first element is the batch of actions; the batch dimension
    // still has to come off. compute_single_action below also puts the action first, but without a
    // batch.
    action = self.attr("_unbatch_policy_action")(getitem(answer, nb::int_(0)));
  } else {
    nb::object answer =
        policy.attr("compute_single_action")(get(sensors_filtered, "observation"), nb::arg("explore") = true);
    action = getitem(answer, nb::int_(0));
  }

  nb::object context = self.attr("context");
  nb::object top_selector_action = nb::none();
  nb::object final_action;
  // Decided once and used again after scoring, so that storing and dropping the episode's choice
  // stay paired. A selector serving a skill group takes the ordinary process_action path.
  bool selector_route = is_selector(context.attr("skill")) && !truthy(context.attr("for_skill_group"));
  if (selector_route) {
    // The child call returns a pair: the action to publish, then the selector's choice. Unlike the
    // other branch, the action is not coerced here.
    nb::object routed = co_await self.attr("_compute_selector_child_action")(
        nb::arg("sim_sensors") = sim_sensors, nb::arg("sim_reward") = sim_reward,
        nb::arg("sim_terminated") = sim_terminated, nb::arg("truncated") = truncated, nb::arg("info") = info,
        nb::arg("vexor_obs") = vexor_obs, nb::arg("selector_action") = action);
    final_action = routed[0];
    top_selector_action = routed[1];
    // Stored before the teacher runs, so the choice stays remembered even if scoring raises.
    remember_selector_choice(self, episode_of(info), top_selector_action, false);
  } else {
    nb::object processed = co_await self.attr("process_action")(sim_sensors, vexor_obs, action);
    final_action = self.attr("_coerce_action_to_space")(processed, self.attr("action_space"));
  }

  nb::object teacher = self.attr("teacher");
  nb::object reward = co_await teacher.attr("compute_reward")(vexor_obs, final_action, sim_reward);
  nb::object success = co_await teacher.attr("compute_success_criteria")(vexor_obs, final_action);
  nb::object terminated = co_await teacher.attr("compute_termination")(vexor_obs, final_action);
  // Keeps the teacher's own object rather than a converted bool, with success taking precedence:
  // success False and terminated True give the terminated value.
  nb::object cut = truthy(success) ? success : terminated;
  if (selector_route && truthy(cut)) {
    // The episode ends here: its previous choice is no longer needed.
    nb::object episode = episode_of(info);
    // This second call removes the entry stored above and rewrites the shared attribute with the
    // same choice.
    if (!episode.is_none()) remember_selector_choice(self, episode, top_selector_action, true);
  }

  nb::dict r;
  r["action"] = final_action;
  r["top_selector_action"] = top_selector_action;
  r["sensors_filtered"] = sensors_filtered;
  r["vexor_obs"] = vexor_obs;
  r["teacher_reward"] = reward;
  r["teacher_success"] = success;
  r["teacher_terminated"] = terminated;
  r["truncated"] = cut;
  r["policy_observation"] = get(sensors_filtered, "observation");
  co_return r;
}

Task<nb::object> compute_step_roads(nb::object self, nb::object sim_sensors, nb::object sim_reward,
                                    nb::object sim_terminated, nb::object truncated, nb::object info,
                                    nb::object previous_action) {
  // episode_of tolerates None by itself, but sim_mask_of looks its member up directly, so the
  // roads below work with a dict.
  if (info.is_none()) info = nb::dict();
  nb::object context = self.attr("context");

  // Must come before the policy test: a controller skill has no need of a policy and would
  // otherwise be answered with a no-op.
  if (truthy(context.attr("skill").attr("is_controller")())) {
    co_return co_await self.attr("_compute_controller_step")(
        nb::arg("sim_sensors") = sim_sensors, nb::arg("sim_reward") = sim_reward,
        nb::arg("sim_terminated") = sim_terminated, nb::arg("truncated") = truncated, nb::arg("info") = info,
        nb::arg("previous_action") = previous_action);
  }

  if (self.attr("policy").is_none()) {
    log().debug("Discovery cycle detected, sending NO-OP action because no policy is loaded yet.");
    nb::object pair;
    // The error text is copied out inside the handler because the exception object is gone once
    // the handler ends; the flag carries the outcome to the code after it.
    std::string failure;
    bool failed = false;
    try {
      pair = co_await self.attr("process_sim_sensors")(sim_sensors, sim_mask_of(info),
                                                       nb::arg("previous_action") = previous_action);
    } catch (nb::python_error& e) {
      if (!is_exception(e)) throw;
      failed = true;
      failure = error_text(e);
    }
    if (failed) {
      // For the log only: the key names if the sensors have keys, otherwise their type. Py_TYPE
      // gives a borrowed reference, so nb::borrow takes one of its own.
      nb::object keys = is_dict(sim_sensors) || hasattr(sim_sensors, "keys")
                            ? nb::object(as_list(sim_sensors.attr("keys")()))
                            : nb::object(nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(sim_sensors.ptr()))));
      log().warning(
          "Discovery cycle sensor processing failed; using raw sensors for discovery instead. error=%s "
          "sim_sensor_keys=%s",
          nb::str(failure.c_str()), keys);
      co_return noop_result(sim_sensors);
    }
    nb::object sensors_filtered = pair[0];
    // The action is None as in noop_result, but the sensors here are really processed, so the
    // result can also carry a policy observation.
    nb::dict r;
    r["action"] = nb::none();
    r["sensors_filtered"] = sensors_filtered;
    r["vexor_obs"] = pair[1];
    r["teacher_reward"] = 0.0;
    r["teacher_success"] = false;
    r["teacher_terminated"] = false;
    r["truncated"] = false;
    r["policy_observation"] = get(sensors_filtered, "observation");
    co_return r;
  }

  if (self.attr("sim_sensor_space").is_none() || self.attr("filtered_zantrel_sensor_space").is_none()) {
    long long count = as_int(self.attr("_schema_missing_noop_count")) + 1;
    nb::setattr(self, "_schema_missing_noop_count", nb::int_(count));
    // Logs calls 1 to 5, then 100, 200 and so on; calls 6 to 99 leave only the debug line below.
    // The count lives on the instance and goes up on each such step.
    if (count <= 5 || count % 100 == 0) {
      log().info(
          "[SkillRunnerUnit] Returning NO-OP due to missing schema (count=%d policy_present=%s "
          "sim_sensor_space_present=%s filtered_space_present=%s action_space_present=%s).",
          nb::int_(count), py_bool(!self.attr("policy").is_none()),
          py_bool(!self.attr("sim_sensor_space").is_none()),
          py_bool(!self.attr("filtered_zantrel_sensor_space").is_none()),
          py_bool(!self.attr("action_space").is_none()));
    }
    log().debug(
        "Observation spaces not initialized yet; returning NO-OP action until skill node receives schema.");
    co_return noop_result(sim_sensors);
  }

  co_return co_await policy_road(self, sim_sensors, sim_reward, sim_terminated, truncated, info,
                                 previous_action);
}

// compute_step: the roads, with the step's episode made visible to the mask
// computation of a selector (each asyncio task has its own value).
Task<nb::object> compute_step(nb::object self, nb::object sim_sensors, nb::object sim_reward,
                              nb::object sim_terminated, nb::object truncated, nb::object info,
                              nb::object previous_action) {
  nb::object episode_var = module().attr("_step_episode");
  // Set even when the episode is None, so this step cannot see a value left by an enclosing one.
  // The token restores the earlier value afterwards.
  nb::object token = episode_var.attr("set")(episode_of(info));
  nb::object result;
  // Holds any failure until the reset has run, so success and error leave through the same
  // cleanup.
  std::exception_ptr failed;
  try {
    result = co_await compute_step_roads(self, sim_sensors, sim_reward, sim_terminated, truncated, info,
                                         previous_action);
  } catch (...) {
    failed = std::current_exception();
  }
  // A failing reset is swallowed, so it can neither replace the step's result nor hide its
  // original error.
  guarded([&] { episode_var.attr("reset")(token); }, [](const std::string&) {});
  if (failed) std::rethrow_exception(failed);
  co_return result;
}

Task<nb::object> controller_step(nb::object self, nb::object sim_sensors, nb::object sim_reward,
                                 nb::object sim_terminated, nb::object truncated, nb::object info,
                                 nb::object previous_action) {
  nb::object controller = self.attr("controller");
  // A missing controller is an error even while the schema is missing too, since this test comes
  // before the no-op return.
  if (controller.is_none()) {
    raise_runtime_error("Controller not initialized for skill '" + text(skill_name(self)) + "'");
  }
  nb::object filtered_space = self.attr("filtered_zantrel_sensor_space");
  if (self.attr("sim_sensor_space").is_none() || filtered_space.is_none()) co_return noop_result(sim_sensors);
  nb::object context = self.attr("context");
  bool external = context_flag(context, "perceptors_handled_externally");
  nb::object converted = co_await space_kit("convert_sim_sensors_to_vexor_sensors")(
      sim_sensors, self.attr("sim_sensor_space"), context.attr("agent").attr("sensors"),
      self.attr("perceptors"), self.attr("skill_group_skill_runners"),
      nb::arg("already_vexor_format") = external);
  nb::object transformed = co_await controller.attr("transform_sensors")(converted);
  nb::object filtered = space_kit("filter_sample")(transformed, self.attr("filter_keys"));
  nb::object filter_keys = self.attr("filter_keys");
  for (nb::handle sensor : context.attr("agent").attr("sensors")) {
    nb::object name = sensor.attr("name");
    // A key may be allowed by the filter yet absent from this sample; testing both avoids a
    // failing lookup. Normalising must precede flatten_sample, which reads these values.
    if (contains(filter_keys, name) && contains(filtered, name)) {
      filtered[name] = nb::borrow(sensor).attr("normalize_sample")(getitem(filtered, name));
    }
  }
  // The controller works on the transformed sensors; `filtered` goes only into the flattened
  // observation.
  nb::object raw = co_await controller.attr("compute_action")(transformed, previous_action);
  // Coerces to the skill's own action space, whereas policy_road uses the unit's `action_space`
  // field.
  nb::object action =
      self.attr("_coerce_action_to_space")(raw, context.attr("skill").attr("get_action_space")());
  nb::dict observation;
  observation["observation"] = filtered_space.attr("flatten_sample")(filtered);

  nb::dict r;
  r["action"] = action;
  r["top_selector_action"] = nb::none();
  r["sensors_filtered"] = observation;
  r["vexor_obs"] = transformed;
  r["teacher_reward"] = 0.0;
  r["teacher_success"] = false;
  r["teacher_terminated"] = false;
  // No teacher is consulted on this road, so the caller's flags decide: truncated False with
  // sim_terminated True gives True.
  r["truncated"] = truthy(truncated) ? truncated : sim_terminated;
  co_return r;
}

}  // namespace

void bind_step(PyClass& cls) {
  cls.def_async(
      "compute_step", &compute_step, nb::arg("sim_sensors"), nb::arg("sim_reward") = 0.0,
      nb::arg("sim_terminated") = false, nb::arg("truncated") = false, nb::arg("info") = nb::none(),
      nb::arg("previous_action") = nb::none(),
      "One step: the controller's action, a no-op while no policy or no schema is there, or the policy's "
      "coerced action scored by the teacher. Returns the step result the skill node publishes.");
  // compute_step_roads calls this through the instance by keyword, so these argument names must
  // match the ones used there.
  cls.def_async("_compute_controller_step", &controller_step, nb::arg("sim_sensors"), nb::arg("sim_reward"),
                nb::arg("sim_terminated"), nb::arg("truncated"), nb::arg("info"),
                nb::arg("previous_action") = nb::none());
}

}  // namespace skill_runner_unit
