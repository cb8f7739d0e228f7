// The runner of a learned skill (SkillRunner): turns simulator sensors into
// the skill's policy observation and action mask, gets an action (the RL
// framework's while training, otherwise the skill's own trained policy or,
// when validating, a random sample), passes it through the teacher and the
// skill group, and scores each step through the teacher.
//
// Every per-step operation is called on the runner object itself, so a
// subclass that replaces one (the selector runner) changes these flows too.
#include <string>

#include "runner_kit.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"
#include "vexor/bind/unpack.hpp"

namespace nb = nanobind;
using namespace vexor::bind;
namespace rk = vexor::runners;

namespace {

// Module globals by name: the functions below ask G for "space_kit", "skill_net", "vexor_spaces",
// "make_tensor" and "make_np_array", which NB_MODULE sets as attributes of the module bound to it.
// Renaming one there means changing these strings too.
Globals G;
Pinned g_cls;  // the class as built, before decoration: super() starts here

constexpr const char* kCategory = "skill-runner";

constexpr const char* kNoActionSpace =
    "Unable to make a DRL SkillRunner without an action space. Please check to ensure the training order of "
    "the agent allows for this skill to be used at this point in time.";

// Shared by every telemetry call here. It fixes the category, so a call site gives just the event
// name and its fields.
void record(const char* category_sub, std::initializer_list<rk::Field> fields) {
  rk::sink(G, kCategory, category_sub, fields);
}

using rk::skill_name;
using rk::skill_of;
// Equivalent of Python's super() for this class. The lookup starts after the class held in g_cls,
// so a subclass instance still reaches SkillRunnerBase rather than coming back to the methods
// defined here.
nb::object base(nb::handle self) { return super_(g_cls.get(), self); }

// Assertions are on unless Python runs optimised (-O); the interpreter fixes
// that at start-up, so it is read once rather than on every observation.
bool assertions_enabled() {
  // The function-local static is initialised on the first call and reused afterwards. Plain Python
  // has sys.flags.optimize at 0, which gives true; -O makes it 1 and -OO makes it 2, and both give
  // false, so the observation-space check in process_sim_sensors is skipped.
  static const bool enabled = nb::cast<long>(import("sys").attr("flags").attr("optimize")) == 0;
  return enabled;
}

// ------------------------------------------------- construction and init ---

void construct(nb::handle self, nb::handle context) {
  // The base constructor must run first, because self.context is read on the next line. This
  // constructor sets the fields that need the skill alone; whatever depends on sensors, perceptors
  // or the teacher waits for init.
  base(self).attr("__init__")(context);
  nb::object ctx = self.attr("context");
  nb::object skill = ctx.attr("skill");
  self.attr("sim_sensor_space") = skill.attr("get_sim_sensor_space")();
  nb::object action_space = skill.attr("get_action_space")();
  self.attr("action_space") = action_space;
  self.attr("zantrel_sensor_space") = nb::none();
  // Checked before the mask calls below, which would otherwise fail on None with a less helpful
  // attribute error.
  if (action_space.is_none()) raise(PyExc_Exception, kNoActionSpace);
  self.attr("action_mask_space") = action_space.attr("get_action_mask_space")();
  self.attr("no_action_mask") = action_space.attr("get_no_action_mask")();
  // A policy is loaded from the skill only when the runner neither trains nor validates. A
  // validating runner samples its actions in _execute and does not touch self.model there.
  if (!truthy(ctx.attr("is_training")) && !truthy(ctx.attr("is_validating"))) {
    self.attr("model") =
        G("skill_net")
            .attr("create_model_from_skill")(
                skill, nb::arg("is_coordinated_population") = ctx.attr("is_coordinated_population"));
  }
  // Placeholders until init has run. With filtered_zantrel_sensor_space still None,
  // process_sim_sensors skips normalisation, and filter_keys starts as an empty dict but later
  // holds the teacher's keys or a list of sensor names.
  self.attr("teacher") = nb::none();
  self.attr("perceptors") = nb::list();
  self.attr("filtered_zantrel_sensor_space") = nb::none();
  self.attr("filter_keys") = nb::dict();
  self.attr("done") = false;
}

// Setup in dependency order: the base init first, then the action space, the full sensor space,
// the teacher's filter, and last the observation space built from all of these. Each stage reads
// fields stored by an earlier one, so the stages cannot be swapped freely.
Task<nb::object> init(nb::object self) {
  nb::object ctx = self.attr("context");
  nb::object skill = ctx.attr("skill");
  record("init-start", {{"skill_name", skill.attr("get_name")()},
                        {"skill_type", nb::str(kind_name(skill).c_str())},
                        {"is_remote", skill.attr("is_remote")()},
                        {"is_training", ctx.attr("is_training")},
                        {"is_validating", ctx.attr("is_validating")},
                        {"for_skill_group", ctx.attr("for_skill_group")},
                        {"sim_sensor_space", as_str(self.attr("sim_sensor_space"))},
                        {"action_space", as_str(self.attr("action_space"))}});

  // Needed before the rest: the code below calls filtered_sensor_space on self.teacher, which the
  // constructor left as None, and reads the perceptors and skill-group runners to work out the
  // sensor space.
  co_await base(self).attr("init")();

  // An action space set on the skill after construction replaces ours.
  nb::object refreshed = skill.attr("get_action_space")();
  // The comparison is by identity, not equality, so an equal but newly built space also counts as
  // a replacement. The mask space and the empty mask are derived from the action space, so the
  // three are replaced together.
  if (!refreshed.is(self.attr("action_space"))) {
    self.attr("action_space") = refreshed;
    self.attr("action_mask_space") = refreshed.attr("get_action_mask_space")();
    self.attr("no_action_mask") = refreshed.attr("get_no_action_mask")();
  }

  nb::object perceptors = self.attr("perceptors");
  nb::list perceptor_names;
  for (nb::handle p : perceptors) perceptor_names.append(nb::str(kind_name(p).c_str()));
  nb::object group_runners = self.attr("skill_group_skill_runners");
  // The group runners may be None, which has no length, so that case is reported as 0.
  nb::object group_count = group_runners.is_none() ? nb::int_(0) : nb::int_(nb::len(group_runners));
  record("init-base-complete", {{"skill_name", skill.attr("get_name")()},
                                {"teacher_type", rk::class_name_or_none(self.attr("teacher"))},
                                {"teacher_is_remote", skill.attr("is_remote")()},
                                {"perceptors_count", nb::int_(nb::len(perceptors))},
                                {"perceptors", perceptor_names},
                                {"skill_group_processors_count", group_count},
                                {"post_skill_group_processor",
                                 rk::class_name_or_none(self.attr("post_skill_group_skill_runner"))}});

  nb::object agent_sensors = ctx.attr("agent").attr("sensors");
  // The full sensor space is computed from the simulator's space, the agent's sensors, the
  // perceptors and the skill-group runners. convert_sim_sensors_to_vexor_sensors receives the same
  // four sources on each step, so a change to one call usually needs the same change in the other.
  self.attr("zantrel_sensor_space") =
      co_await G("space_kit")
          .attr("get_vexor_space_info")(self.attr("sim_sensor_space"), agent_sensors, self.attr("perceptors"),
                                        self.attr("skill_group_skill_runners"));

  // The teacher chooses which sensors the policy sees. None or an empty answer means no filtering:
  // with agent sensors "a" and "b", None gives ["a", "b"], while an answer of ["b"] is kept as it
  // is.
  nb::object filter_keys = co_await self.attr("teacher").attr("filtered_sensor_space")();
  if (filter_keys.is_none() || nb::len(filter_keys) == 0) {
    nb::list names;
    for (nb::handle sensor : ctx.attr("agent").attr("sensors")) names.append(sensor.attr("name"));
    filter_keys = names;
  }
  self.attr("filter_keys") = filter_keys;
  self.attr("filtered_zantrel_sensor_space") =
      G("space_kit").attr("filter_space")(self.attr("zantrel_sensor_space"), filter_keys);

  // This layout is the contract with process_sim_sensors, which returns a dictionary with the same
  // two keys and checks it against this space. The observation part is flattened here and so must
  // be flattened there; the mask keeps its structured form in both places.
  nb::dict observation;
  observation["observation"] = self.attr("filtered_zantrel_sensor_space").attr("flatten")();
  self.attr("action_mask_space") = self.attr("action_space").attr("get_action_mask_space")();
  observation["action_mask"] = self.attr("action_mask_space");
  self.attr("observation_space") = G("vexor_spaces").attr("Dict")(observation);

  // Set at the very end, so an exception in any earlier stage leaves the flag untouched by this
  // method.
  self.attr("_is_initialized") = true;
  self.attr("done") = false;
  record("init-complete",
         {{"skill_name", skill.attr("get_name")()},
          {"filter_keys", self.attr("filter_keys")},
          {"zantrel_sensor_space", as_str(self.attr("zantrel_sensor_space"))},
          {"filtered_zantrel_sensor_space", as_str(self.attr("filtered_zantrel_sensor_space"))},
          {"observation_space", as_str(self.attr("observation_space"))},
          {"action_mask_space", as_str(self.attr("action_mask_space"))}});
  co_return nb::none();
}

// -------------------------------------------------- sensors and the mask ---

Task<nb::object> process_sim_sensors(nb::object self, nb::object sensors, nb::object sim_action_mask,
                                     nb::object previous_action) {
  // Pipeline for one set of sensors: convert to the agent's sensors, let the teacher transform
  // them, filter to the policy's keys, normalise, compute the mask, flatten. The result is a pair:
  // the policy input, and the transformed sensors before filtering, which the teacher's scoring
  // calls work on.
  nb::object name_of_skill = skill_name(self);  // both records of this call
  record("process-sim-sensors-start", {{"skill_name", name_of_skill},
                                       {"raw_sensors", sensors},
                                       {"sim_action_mask", sim_action_mask},
                                       {"previous_action", previous_action}});
  nb::object agent_sensors = self.attr("context").attr("agent").attr("sensors");
  nb::object vexor_sensors = co_await G("space_kit")
                                 .attr("convert_sim_sensors_to_vexor_sensors")(
                                     sensors, self.attr("sim_sensor_space"), agent_sensors,
                                     self.attr("perceptors"), self.attr("skill_group_skill_runners"));
  nb::object transformed = co_await self.attr("teacher").attr("transform_sensors")(vexor_sensors, nb::none());

  nb::object filter_keys = self.attr("filter_keys");
  nb::object filtered = G("space_kit").attr("filter_sample")(transformed, filter_keys);
  nb::object filtered_space = self.attr("filtered_zantrel_sensor_space");
  // A missing sample is not normalised: the check below names it.
  if (!filtered_space.is_none() && !filtered.is_none()) {
    // Normalisation runs per sensor while the sample is still keyed by name, so it has to come
    // before flatten_sample below. Sensors outside filter_keys are skipped because the filtered
    // sample is not expected to hold a value for them.
    for (nb::handle sensor : agent_sensors) {
      nb::object name = sensor.attr("name");
      if (!contains(filter_keys, name)) continue;
      filtered[name] = sensor.attr("normalize_sample")(getitem(filtered, name));
    }
  }
  // "observation" first holds the keyed sample and is overwritten with the flattened one further
  // down, once the mask is ready.
  nb::dict sensors_filtered;
  sensors_filtered["observation"] = filtered;
  if (filtered.is_none()) {
    raise(PyExc_Exception, "Sensor values is 'None' (original: " + py_str(filtered) + ", filter space: " +
                               py_str(filtered_space) + ") for skill '" + py_str(skill_name(self)));
  }

  // The mask is computed from the transformed sensors, not the filtered ones, so a teacher can
  // base it on sensors that the policy itself does not receive.
  nb::object mask = co_await self.attr("compute_action_mask")(transformed, sim_action_mask, previous_action);
  // The mask is shaped to the action space but left unflattened, since the observation space holds
  // the structured mask space. policy_input_batch flattens it later for the model.
  nb::object fitted = self.attr("action_space").attr("fit_mask")(mask);
  sensors_filtered["action_mask"] = fitted;
  sensors_filtered["observation"] = filtered_space.attr("flatten_sample")(filtered);
  record("process-sim-sensors-complete", {{"skill_name", name_of_skill},
                                          {"vexor_sensors", vexor_sensors},
                                          {"zantrel_sensor_transformed", transformed},
                                          {"filtered_observation", getitem(sensors_filtered, "observation")},
                                          {"action_mask", fitted},
                                          {"filter_keys", filter_keys}});

  // A full containment test on every observation, which is why it can be switched off. The message
  // carries both the sample and the space, so a mismatch in keys, shape or range can be read from
  // the error.
  if (assertions_enabled()) {
    nb::object space = self.attr("observation_space");
    if (!truthy(space.attr("contains")(sensors_filtered))) {
      raise(PyExc_AssertionError,
            "Filtered sensors " + py_str(sensors_filtered) + " not in observation space " + py_str(space));
    }
  }
  co_return nb::make_tuple(sensors_filtered, transformed);
}

// Merges what the teacher allows with what the simulator allows. Either side may be missing, and
// or_no_action_mask then puts this runner's no_action_mask in its place, so the merge has two
// masks to work with.
Task<nb::object> compute_action_mask(nb::object self, nb::object vexor_obs, nb::object sim_action_mask,
                                     nb::object previous_action) {
  nb::object teacher_mask =
      co_await self.attr("teacher").attr("compute_action_mask")(vexor_obs, previous_action);
  // A custom action space is the skill's own: the simulator's mask does not apply to it.
  if (truthy(skill_of(self).attr("has_custom_action_space")())) sim_action_mask = self.attr("no_action_mask");
  teacher_mask = rk::or_no_action_mask(teacher_mask, self);
  sim_action_mask = rk::or_no_action_mask(sim_action_mask, self);
  co_return rk::combine_masks_reported(G, teacher_mask, "sim_action_mask", sim_action_mask,
                                       /*teacher_first=*/true);
}

// ---------------------------------------------------- action post-processing ---

Task<nb::object> process_action(nb::object self, nb::object sim_sensors, nb::object vexor_obs,
                                nb::object action, nb::object sim_action_mask, nb::object unsquash_action) {
  // Takes an action through up to three stages: unsquash it to the action space if asked, let the
  // teacher transform it, then hand it to the skill group's post-processing runner. sim_sensors
  // and sim_action_mask are used in the last stage alone.
  nb::object ctx = self.attr("context");
  nb::object post = self.attr("post_skill_group_skill_runner");
  record("process-action-start", {{"skill_name", skill_name(self)},
                                  {"raw_action", action},
                                  {"unsquash_action", unsquash_action},
                                  {"for_skill_group", ctx.attr("for_skill_group")},
                                  {"has_post_skill_group", nb::bool_(!post.is_none())}});
  nb::object unsquashed = truthy(unsquash_action)
                              ? G("space_kit").attr("unsquash_action")(action, self.attr("action_space"))
                              : action;
  nb::object teacher = self.attr("teacher");
  nb::object processed = co_await teacher.attr("transform_action")(vexor_obs, unsquashed);
  // Stores the action as the teacher left it. This happens before the skill-group stage, so a
  // change made by the post-processing runner does not show up in previous_action.
  self.attr("previous_action") = processed;
  record("process-action-teacher-transform", {{"skill_name", skill_name(self)},
                                              {"action_before_transform", unsquashed},
                                              {"action_after_transform", processed},
                                              {"teacher_type", nb::str(kind_name(teacher).c_str())}});

  // A runner that is itself part of a skill group stops here and returns its own action, without
  // starting the post-processing stage.
  if (truthy(ctx.attr("for_skill_group"))) co_return processed;
  // Read again because the coroutine was suspended while the teacher worked, and the attribute may
  // have been replaced meanwhile. The first read served the start record.
  post = self.attr("post_skill_group_skill_runner");
  if (post.is_none()) co_return processed;

  record("process-action-post-skill-group", {{"skill_name", skill_name(self)},
                                             {"post_processor_type", nb::str(kind_name(post).c_str())},
                                             {"action_before_post", processed}});
  // The post-processing runner gets this skill's action keyed by skill name, and also as
  // previous_action. It is asked for the teacher dictionary, so its final action is taken from the
  // "action" entry rather than being the return value itself.
  nb::dict group_action;
  group_action[skill_name(self)] = processed;
  nb::object post_dict = co_await post.attr("_execute")(
      sim_sensors, sim_action_mask, nb::arg("previous_action") = processed,
      nb::arg("return_as_teacher_dict") = true, nb::arg("skill_group_action") = group_action);
  nb::object post_action = getitem(post_dict, "action");
  record("process-action-post-skill-group-complete",
         {{"skill_name", skill_name(self)}, {"action_after_post", post_action}});
  co_return post_action;
}

// -------------------------------------------------- step scoring and reset ---

Task<nb::object> step(nb::object self, nb::object sim_sensors, nb::object sim_reward,
                      nb::object sim_terminated, nb::object truncated, nb::object info, nb::object action) {
  // Scores one transition: the sensors go through process_sim_sensors, then the teacher gives
  // reward, success and termination. The simulator's own terminated and truncated flags are
  // recorded but do not affect the result, and self.done is left alone; _execute sets that.
  nb::object info_keys;
  // Only the keys of a dictionary are recorded, which keeps a large info out of telemetry.
  // Anything else is recorded as its string form.
  if (is_dict(info)) {
    info_keys = as_list(info.attr("keys")());
  } else {
    info_keys = as_str(info);
  }
  record("step-start", {{"skill_name", skill_name(self)},
                        {"sim_sensors", sim_sensors},
                        {"sim_reward", sim_reward},
                        {"sim_terminated", sim_terminated},
                        {"truncated", truncated},
                        {"action", action},
                        {"info_keys", info_keys}});
  // The simulator's action mask travels inside info during a step, whereas _execute receives it as
  // a separate argument.
  nb::object sim_mask = get(info, "action_mask");
  nb::object processed =
      co_await self.attr("process_sim_sensors")(sim_sensors, sim_mask, nb::arg("previous_action") = action);
  auto [sensors_filtered, vexor_obs] = unpack<2>(processed);

  nb::object teacher = self.attr("teacher");
  // The three verdicts are awaited one after another, so a teacher that keeps state between calls
  // sees reward, then success, then termination. Only the reward call is given the simulator's
  // reward.
  nb::object reward = co_await teacher.attr("compute_reward")(vexor_obs, action, sim_reward);
  nb::object success = co_await teacher.attr("compute_success_criteria")(vexor_obs, action);
  nb::object terminated = co_await teacher.attr("compute_termination")(vexor_obs, action);
  // Success also ends the step: success True with terminated False gives truncated True. When
  // success is false, truncated repeats the termination verdict, so False and True give True, and
  // False and False give False.
  nb::object step_truncated = truthy(success) ? success : terminated;
  record("step-complete", {{"skill_name", skill_name(self)},
                           {"vexor_obs", vexor_obs},
                           {"sensors_filtered", sensors_filtered},
                           {"teacher_reward", reward},
                           {"teacher_success", success},
                           {"teacher_terminated", terminated},
                           {"truncated", step_truncated},
                           {"teacher_type", nb::str(kind_name(teacher).c_str())}});
  co_return nb::make_tuple(sensors_filtered, vexor_obs, reward, success, terminated, step_truncated);
}

// Starts an episode with a fresh or reset teacher, reset perceptors and done cleared. The filter
// keys and spaces worked out by init are not recomputed, so a new teacher works with the sensors
// chosen by the one present at init.
Task<nb::object> reset(nb::object self) {
  nb::object skill = skill_of(self);
  nb::object perceptors = self.attr("perceptors");
  record("reset-start", {{"skill_name", skill.attr("get_name")()},
                         {"is_remote", skill.attr("is_remote")()},
                         {"previous_done_state", self.attr("done")},
                         {"teacher_type", rk::class_name_or_none(self.attr("teacher"))},
                         {"perceptors_count", nb::int_(nb::len(perceptors))}});
  // A remote teacher stays the same object and is told to reset itself. A local one is replaced,
  // so any reference obtained earlier through get_teacher goes on pointing at the previous
  // episode's teacher.
  if (truthy(skill.attr("is_remote")())) {
    co_await self.attr("teacher").attr("reset")();
  } else {
    // A local teacher lives for one episode.
    self.attr("teacher") = skill.attr("get_impl_cls_instance")();
  }
  co_await rk::reset_perceptors(perceptors);
  self.attr("done") = false;
  record("reset-complete", {{"skill_name", skill.attr("get_name")()},
                            {"new_teacher_type", rk::class_name_or_none(self.attr("teacher"))}});
  co_return nb::none();
}

// ------------------------------------------------------------ a decision ---

// The policy's input: the observation and the flat mask, each with a batch
// dimension of one.
nb::dict policy_input_batch(nb::handle self, nb::handle sensors_filtered) {
  // The observation arrives already flattened from process_sim_sensors, while the mask arrives
  // structured and is fitted and flattened here. As an example, a flat mask of shape (5,) becomes
  // (1, 5).
  nb::object observation_space = self.attr("observation_space");
  nb::dict obs;
  obs["observation"] =
      getitem(observation_space, "observation")
          .attr("expand_dims_of_batch")(G("make_tensor")(getitem(sensors_filtered, "observation")));
  nb::object fitted = self.attr("action_space").attr("fit_mask")(getitem(sensors_filtered, "action_mask"));
  nb::object flat = self.attr("action_mask_space").attr("flatten_sample")(fitted);
  obs["action_mask"] =
      getitem(observation_space, "action_mask").attr("expand_dims_of_batch")(G("make_tensor")(flat));
  nb::dict batch;
  batch["obs"] = obs;
  return batch;
}

// Both policy branches of _execute end here when the model yields nothing. Being noreturn, it lets
// callers carry on afterwards as if the value were present.
[[noreturn]] void raise_no_action(nb::handle self, nb::handle sensors_filtered) {
  raise(PyExc_Exception, "raw_action is None " + py_str(sensors_filtered) + " " + py_str(skill_name(self)));
}

// The action of the action-mask module: always the distribution's
// deterministic choice; `explore` picks the forward pass and the class.
nb::object module_action(nb::handle self, nb::handle model, nb::handle batch, bool explore,
                         bool is_coordinated, nb::handle sensors_filtered) {
  nb::object out = model.attr(explore ? "_forward_exploration" : "_forward_inference")(batch);
  nb::object dist_cls =
      model.attr(explore ? "get_exploration_action_dist_cls" : "get_inference_action_dist_cls")();
  // Checked before the logits are read, because indexing None would raise an error that names
  // neither the skill nor the sensors.
  if (out.is_none()) raise_no_action(self, sensors_filtered);
  nb::object dist = dist_cls.attr("from_logits")(getitem(out, "action_dist_inputs"));
  // Converting before sampling makes sample() return the distribution's fixed choice instead of a
  // random draw, so the same logits lead to the same action even when explore is true.
  dist = dist.attr("to_deterministic")();
  nb::object action = G("make_np_array")(dist.attr("sample")());
  nb::object action_space = self.attr("action_space");
  // Undoes the batch dimension of one that policy_input_batch added.
  action = action_space.attr("unbatch_sample")(action);
  // The assignment takes place only if the second unbatch returns. If it raises, action still
  // holds the result of the first one, and the handler drops the error text. A coordinated caller
  // skips this step and keeps the once-unbatched action.
  if (!is_coordinated) {
    // A second batch level exists only for some spaces; where it does not, the once-unbatched action stands.
    guarded(
        [&]() -> int {
          action = action_space.attr("unbatch_sample")(action);
          return 0;
        },
        [](const std::string&) { return 0; });
  }
  return action;
}

// Decides whether _execute may honour its explore argument. Discrete and MultiDiscrete qualify
// directly, Dict and Tuple answer for their subspaces, and any other space, such as a Box, gives
// false.
bool has_only_discrete_actions(nb::handle action_space) {
  nb::object spaces = G("vexor_spaces");
  if (isinstance(action_space, nb::make_tuple(spaces.attr("Discrete"), spaces.attr("MultiDiscrete"))))
    return true;
  if (isinstance(action_space, nb::make_tuple(spaces.attr("Dict"), spaces.attr("Tuple")))) {
    return truthy(action_space.attr("has_only_discrete_subspaces")());
  }
  return false;
}

// One decision: process the sensors, score the previous action on them, choose a new action,
// post-process it, then return it or the teacher dictionary. The reward, success and termination
// reported therefore judge previous_action, not the action chosen in this call.
Task<nb::object> execute(nb::object self, nb::object sim_sensors, nb::object sim_action_mask,
                         nb::object explore_arg, nb::object is_coordinated, nb::object previous_action,
                         nb::object return_as_teacher_dict) {
  nb::object ctx = self.attr("context");
  nb::object skill = ctx.attr("skill");
  nb::object action_space = self.attr("action_space");
  record("execute-start", {{"skill_name", skill.attr("get_name")()},
                           {"explore", explore_arg},
                           {"is_coordinated", is_coordinated},
                           {"return_as_teacher_dict", return_as_teacher_dict},
                           {"previous_action", previous_action},
                           {"action_space_type", nb::str(kind_name(action_space).c_str())},
                           {"is_training", ctx.attr("is_training")},
                           {"is_validating", ctx.attr("is_validating")}});

  nb::object sensed = co_await self.attr("process_sim_sensors")(sim_sensors, sim_action_mask);
  auto [sensors_filtered, vexor_obs] = unpack<2>(sensed);

  // Discrete choices are never explored by sampling.
  nb::object explore = has_only_discrete_actions(action_space) ? nb::object(nb::bool_(false)) : explore_arg;

  // Passes a simulator reward of 0.0 and an empty info, so the verdict rests on the teacher and no
  // simulator mask reaches this pass. step processes the same sensors again, which means the
  // teacher's transform_sensors runs twice per decision.
  nb::object scored = co_await self.attr("step")(sim_sensors, 0.0, false, false, nb::dict(), previous_action);
  auto step_result = unpack<6>(scored);
  // Indexes follow the tuple step returns: 0 is the policy input and 5 is truncated, both left out
  // here. The policy input used below comes from the first pass, which did have the simulator's
  // mask.
  nb::object state = step_result[1], reward = step_result[2], success = step_result[3],
             terminated = step_result[4];

  nb::dict batch = policy_input_batch(self, sensors_filtered);

  nb::object raw_action;
  // Validation exercises the flow with a random sample from the skill's action space, so no
  // trained policy is needed.
  if (truthy(ctx.attr("is_validating"))) {
    raw_action = skill.attr("get_action_space")().attr("sample")();
    record("execute-action-validation-sample",
           {{"skill_name", skill.attr("get_name")()}, {"sampled_action", raw_action}});
  } else {
    nb::object model = self.attr("model");
    // The mask model is driven through its forward passes with the batched tensors. Any other
    // model gets the unbatched sensors_filtered and takes care of choosing an action itself.
    if (isinstance(model, G("skill_net").attr("TorchActionMask"))) {
      raw_action =
          module_action(self, model, batch, truthy(explore), truthy(is_coordinated), sensors_filtered);
      record("execute-action-model-inference", {{"skill_name", skill.attr("get_name")()},
                                                {"model_type", nb::str("TorchActionMask")},
                                                {"explore", explore},
                                                {"is_coordinated", is_coordinated},
                                                {"raw_action", raw_action}});
    } else {
      nb::object result = model.attr("compute_single_action")(sensors_filtered, nb::arg("explore") = explore);
      // The action is the first element of what compute_single_action returns; the remaining
      // elements are not used.
      raw_action = getitem(result, nb::int_(0));
      if (raw_action.is_none()) raise_no_action(self, sensors_filtered);
      record("execute-action-model-inference", {{"skill_name", skill.attr("get_name")()},
                                                {"model_type", nb::str("PPOTorchRLModule")},
                                                {"explore", explore},
                                                {"raw_action", raw_action}});
    }
  }

  // raw_action stays as the policy produced it, and the processed result is a separate value. Both
  // go into the teacher dictionary, so its reader can tell the policy's choice from what is sent
  // on.
  nb::object processed = co_await self.attr("process_action")(sim_sensors, state, raw_action, sim_action_mask,
                                                              nb::arg("unsquash_action") = true);
  // Follows the termination verdict alone: success True with terminated False leaves is_done()
  // false.
  self.attr("done") = terminated;
  nb::dict teacher_dict = rk::learned_teacher_dict(state, raw_action, processed, reward, success, terminated);
  // A coordinated goal adds a second compute_reward call, this time on the newly processed action
  // and with the reward from step passed as sim_reward. return_individual makes the teacher answer
  // with a pair, whose second element is stored.
  if (truthy(skill.attr("has_coordinated_goal")())) {
    nb::object rewards = co_await self.attr("teacher").attr("compute_reward")(
        vexor_obs, processed, nb::arg("sim_reward") = reward, nb::arg("return_individual") = true);
    teacher_dict["coordinated_reward"] = unpack<2>(rewards)[1];
  }
  bool as_dict = truthy(return_as_teacher_dict);
  record("execute-complete", {{"skill_name", skill.attr("get_name")()},
                              {"raw_action", raw_action},
                              {"processed_action", processed},
                              {"teacher_reward", reward},
                              {"teacher_success", success},
                              {"teacher_terminated", terminated},
                              {"done", self.attr("done")},
                              {"has_coordinated_goal", skill.attr("has_coordinated_goal")()},
                              {"return_mode", nb::str(as_dict ? "teacher_dict" : "action")}});
  // The default return is the bare processed action. Callers that need the verdicts or
  // coordinated_reward must ask for the teacher dictionary.
  co_return as_dict ? nb::object(teacher_dict) : processed;
}

// -------------------------------------------------------------- accessors ---

nb::object is_done(nb::handle self) { return self.attr("done"); }
nb::object get_name(nb::handle self) { return self.attr("context").attr("name"); }
nb::object get_skill(nb::handle self) { return skill_of(self); }
nb::object get_skill_name(nb::handle self) { return skill_name(self); }
// Asks the skill each time rather than returning self.action_space, so a space set on the skill
// after init shows here while the runner keeps working with the one it stored.
nb::object get_action_space(nb::handle self) { return skill_of(self).attr("get_action_space")(); }
// Available after init, which builds observation_space; the constructor does not set it.
nb::object get_skill_sensor_space(nb::handle self) { return self.attr("observation_space"); }
// The full space before the teacher's filter is applied, and None until init has computed it.
nb::object get_zantrel_sensor_space(nb::handle self) { return self.attr("zantrel_sensor_space"); }
// None until initialisation has supplied a teacher. Callers should fetch it again after reset,
// which replaces a local teacher.
nb::object get_teacher(nb::handle self) { return self.attr("teacher"); }

constexpr const char* kClassDoc =
    "Runner of a learned skill.\n"
    "\n"
    "Built from a SkillRunnerContext and initialised once with `await init()`.\n"
    "`process_sim_sensors` turns simulator sensors into the policy observation\n"
    "{\"observation\", \"action_mask\"} and the teacher-transformed sensors;\n"
    "`_execute` makes one decision (a validation sample, or the skill's trained\n"
    "policy when the runner neither trains nor validates) and returns the\n"
    "processed action or the teacher dictionary; `process_action` unsquashes\n"
    "an action, lets the teacher transform it and runs the skill group's\n"
    "post-processing runner; `step` scores a step through the teacher into\n"
    "(sensors_filtered, vexor_obs, reward, success, terminated, truncated);\n"
    "`reset` starts a new episode.";

}  // namespace

NB_MODULE(skill_runner, m) {
  m.doc() = "The runner of a learned skill: sensors to policy observation, action, teacher.";
  // Binding comes first; the attributes set below are the names the functions above look up
  // through G while they run.
  G.bind(m);
  // Must be set before the class is built, since PyClass takes its base from this attribute.
  m.attr("SkillRunnerBase") = late("vexor_train.skill_runners.skill_runner_base", "SkillRunnerBase");
  m.attr("skill_net") = import("vexor_train.model.skill_net");
  m.attr("make_np_array") = late("vexor_train.utils.space_kit", "make_np_array");
  m.attr("make_tensor") = late("vexor_train.utils.space_kit", "make_tensor");
  m.attr("vexor_spaces") = import("vexor_core.spaces");
  m.attr("space_kit") = import("vexor_core.utils.space_kit");
  m.attr("telemetry_historian") = late("vexor_core.singletons.telemetry_historian", "telemetry_historian");
  m.attr("ensure_cls_is_initialized") =
      late("vexor_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
  m.attr("SkillRunnerContext") =
      late("vexor_core.networking.config.skill_runner_context", "SkillRunnerContext");
  m.attr("SkillTeacher") = late("vexor_core.agent.skill.skill_teacher", "SkillTeacher");

  PyClass cls(m, "SkillRunner", {m.attr("SkillRunnerBase")});
  // The argument names here are the keywords Python callers must use. For step they are
  // "_sim_terminated" and "_truncated", unlike the C++ parameter names. process_action leaves
  // unsquash_action false by default, so _execute turns it on explicitly.
  cls.doc(kClassDoc)
      .field("teacher", m.attr("SkillTeacher"))
      .def("__init__", &construct, nb::arg("context"))
      .def_async("init", &init)
      .def_async("process_sim_sensors", &process_sim_sensors, nb::arg("sensors"),
                 nb::arg("sim_action_mask") = nb::none(), nb::arg("previous_action") = nb::none())
      .def_async("process_action", &process_action, nb::arg("sim_sensors"), nb::arg("vexor_obs"),
                 nb::arg("action"), nb::arg("sim_action_mask") = nb::none(),
                 nb::arg("unsquash_action") = false)
      .def_async("reset", &reset)
      .def("is_done", &is_done)
      .def_async("_execute", &execute, nb::arg("sim_sensors"), nb::arg("sim_action_mask") = nb::none(),
                 nb::arg("explore") = false, nb::arg("is_coordinated") = false,
                 nb::arg("previous_action") = nb::none(), nb::arg("return_as_teacher_dict") = false)
      .def_async("step", &step, nb::arg("sim_sensors"), nb::arg("sim_reward"), nb::arg("_sim_terminated"),
                 nb::arg("_truncated"), nb::arg("info"), nb::arg("action"))
      .def("get_name", &get_name)
      .def("get_skill_name", &get_skill_name)
      .def("get_action_space", &get_action_space)
      .def_async("compute_action_mask", &compute_action_mask, nb::arg("vexor_obs"),
                 nb::arg("sim_action_mask"), nb::arg("previous_action"))
      .def("get_skill_sensor_space", &get_skill_sensor_space)
      .def("get_zantrel_sensor_space", &get_zantrel_sensor_space)
      .def("get_teacher", &get_teacher)
      .def("get_skill", &get_skill);
  // Must be stored before any runner is constructed, because construct and init both reach the
  // base class through g_cls.
  g_cls = cls.finish();
  // Python code importing SkillRunner gets the result of the decorator, while g_cls keeps the
  // class that was passed to it.
  m.attr("SkillRunner") = m.attr("ensure_cls_is_initialized")(g_cls.get());
  vexor::bind::document(
      m.attr("SkillRunner"),
      {{"init", "Coroutine: set up the teacher, perceptors, policy and skill-group runners."},
       {"process_sim_sensors",
        "Coroutine: (policy observation, action mask) from the simulator's "
        "sensors."},
       {"process_action",
        "Coroutine: the policy's action passed through the teacher, ready for the "
        "simulator."},
       {"reset", "Coroutine: reset the teacher and the runner's episode state."},
       {"is_done", "Whether the skill is done with the episode."},
       {"step",
        "Coroutine: score one step with the teacher; returns (reward, terminated, truncated, "
        "info)."},
       {"get_name", "The runner's name (the context's, else the skill's)."},
       {"get_skill_name", "The skill's name."},
       {"get_action_space", "The skill's action space."},
       {"compute_action_mask",
        "Coroutine: the action mask for the observation (the simulator's mask "
        "combined with the teacher's)."},
       {"get_skill_sensor_space", "The skill's sensor space (the policy's observation space)."},
       {"get_zantrel_sensor_space", "The simulator's sensor space as the skill sees it."},
       {"get_teacher", "The skill's teacher."},
       {"get_skill", "The skill this runner runs."}});
}
