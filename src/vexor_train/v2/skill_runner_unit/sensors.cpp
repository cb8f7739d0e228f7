// From simulator sensors to what the policy sees: conversion into the agent's
// sensors, the teacher's transformation, filtering, normalisation and
// flattening, the combined action mask, and the runners' scoring step.
#include "unit.hpp"

namespace skill_runner_unit {

using namespace vexor::bind;

namespace {

// The outside operations of every step, each read afresh through its module's
// namespace (a replaced one is honoured) without an import per step.
Late sk_convert("vexor_core.utils.space_kit", "convert_sim_sensors_to_vexor_sensors");
Late sk_filter_sample("vexor_core.utils.space_kit", "filter_sample");
Late sk_combine_masks("vexor_core.utils.space_kit", "combine_masks");

// Normalises, in place, the entries of `filtered` named in `filter_keys`,
// in the order of the agent's sensors.
void normalize(nb::handle self, nb::handle filtered) {
  nb::object filter_keys = self.attr("filter_keys");
  for (nb::handle sensor : self.attr("context").attr("agent").attr("sensors")) {
    nb::object name = sensor.attr("name");
    // Both tests are needed: a sensor may be missing from the filter keys, and a key may have no
    // entry in this sample. Such sensors are passed over.
    if (contains(filter_keys, name) && contains(filtered, name)) {
      filtered[name] = nb::borrow(sensor).attr("normalize_sample")(getitem(filtered, name));
    }
  }
}

// Each step consumes the result of an earlier one: convert, let the teacher transform, filter,
// normalise, compute the mask, flatten. The mask step gets the transformed sensors, so the teacher
// can also use those that the filter keeps from the policy. A teacher must be set.
Task<nb::object> process_sim_sensors(nb::object self, nb::object sensors, nb::object sim_action_mask,
                                     nb::object previous_action) {
  nb::object filtered_space = self.attr("filtered_zantrel_sensor_space");
  // Checked before any work, since this space does the flattening at the end. It is still None
  // when build_observation_spaces has found no simulator sensor space.
  if (filtered_space.is_none()) {
    raise_runtime_error("Observation spaces not initialized. Model must be loaded via update_model() first.");
  }
  nb::object context = self.attr("context");
  // When the perceptors are handled outside, the converter still runs but is told that the sensors
  // are already in the agent's format.
  bool external = context_flag(context, "perceptors_handled_externally");
  nb::object converted = co_await sk_convert(
      sensors, self.attr("sim_sensor_space"), context.attr("agent").attr("sensors"), self.attr("perceptors"),
      self.attr("skill_group_skill_runners"), nb::arg("already_vexor_format") = external);
  nb::object transformed = co_await self.attr("teacher").attr("transform_sensors")(converted, nb::none());
  nb::object filtered = sk_filter_sample(transformed, self.attr("filter_keys"));
  if (filtered.is_none()) {
    raise(PyExc_Exception, "Sensor values is 'None' for skill '" + text(skill_name(self)) + "'");
  }
  // Has to come before the flattening, while the entries can still be found by sensor name.
  normalize(self, filtered);
  nb::dict sensors_filtered;
  // Puts `observation` first in the dict, the member order of the observation space; the flat
  // sample later replaces the value without moving the key.
  sensors_filtered["observation"] = filtered;
  nb::object mask = co_await self.attr("compute_action_mask")(transformed, sim_action_mask, previous_action);
  nb::object action_space = self.attr("action_space");
  // Needs both a mask and an action space to fit it to; otherwise the key is absent, not None.
  if (!mask.is_none() && !action_space.is_none())
    sensors_filtered["action_mask"] = action_space.attr("fit_mask")(mask);
  sensors_filtered["observation"] = filtered_space.attr("flatten_sample")(filtered);
  co_return nb::make_tuple(sensors_filtered, transformed);
}

// The kind of skill decides which masks meet: a selector combines its own with the teacher's, any
// other skill combines the teacher's with the simulator's.
Task<nb::object> compute_action_mask(nb::object self, nb::object vexor_obs, nb::object sim_action_mask,
                                     nb::object previous_action) {
  nb::object skill = self.attr("context").attr("skill");
  nb::object teacher = self.attr("teacher");
  if (is_selector(skill)) {
    // A selector takes its previous choice from previous_selector_action; the `previous_action`
    // and `sim_action_mask` arguments play no part in this branch.
    nb::object previous = previous_selector_action(self);
    nb::object selector_mask = space_kit("compute_selector_action_mask")(previous, skill);
    nb::object teacher_mask = co_await teacher.attr("compute_action_mask")(vexor_obs, previous);
    // A missing teacher mask is replaced here instead of ending the method early, so there are two
    // masks to combine. set_action_space renews this fallback along with the action space.
    if (teacher_mask.is_none()) teacher_mask = self.attr("no_action_mask");
    nb::object int8 = late("numpy", "int8");
    nb::object make = space_kit("make_np_array");
    // Both masks are brought to the same dtype before they are combined, whatever type the teacher
    // returned.
    teacher_mask = make(teacher_mask, nb::arg("dtype") = int8);
    selector_mask = make(selector_mask, nb::arg("dtype") = int8);
    co_return sk_combine_masks(selector_mask, teacher_mask);
  }
  nb::object teacher_mask = co_await teacher.attr("compute_action_mask")(vexor_obs, previous_action);
  // With a custom action space the simulator's mask is dropped and the teacher's alone decides.
  if (truthy(skill.attr("has_custom_action_space")())) sim_action_mask = nb::none();
  // If one mask is missing the other is returned unchanged; if both are, the result is None and
  // the observation carries no mask.
  if (teacher_mask.is_none()) co_return sim_action_mask;
  if (sim_action_mask.is_none()) co_return teacher_mask;
  co_return sk_combine_masks(teacher_mask, sim_action_mask);
}

// `action` plays two parts: it is the previous action for the new mask, and it is the action the
// teacher scores.
Task<nb::object> step(nb::object self, nb::object sim_sensors, nb::object sim_reward,
                      nb::object sim_terminated, nb::object truncated, nb::object info, nb::object action) {
  nb::object pair = co_await self.attr("process_sim_sensors")(sim_sensors, get(info, "action_mask"),
                                                              nb::arg("previous_action") = action);
  nb::object sensors_filtered = pair[0];
  nb::object vexor_obs = pair[1];
  nb::object teacher = self.attr("teacher");
  // Scoring uses the transformed sensors, not the filtered and flattened ones the policy gets.
  nb::object reward = co_await teacher.attr("compute_reward")(vexor_obs, action, sim_reward);
  nb::object success = co_await teacher.attr("compute_success_criteria")(vexor_obs, action);
  nb::object terminated = co_await teacher.attr("compute_termination")(vexor_obs, action);
  // A truthy success takes the place of the termination: success True with terminated False gives
  // True. Otherwise the termination value is passed on as it is.
  nb::object cut = truthy(success) ? success : terminated;
  co_return nb::make_tuple(sensors_filtered, vexor_obs, reward, success, terminated, cut);
}

}  // namespace

// `step` finds the other two methods by these names. Only process_sim_sensors has defaults;
// compute_action_mask wants each argument spelled out, though either mask source may yield None.
void bind_sensors(PyClass& cls) {
  cls.def_async(
      "process_sim_sensors", &process_sim_sensors, nb::arg("sensors"),
      nb::arg("sim_action_mask") = nb::none(), nb::arg("previous_action") = nb::none(),
      "The policy observation (flat filtered sensors and the fitted mask) and the teacher-transformed "
      "sensors of one step.");
  cls.def_async(
      "compute_action_mask", &compute_action_mask, nb::arg("vexor_obs"), nb::arg("sim_action_mask"),
      nb::arg("previous_action"),
      "The teacher's mask combined with the simulator's (a selector: with its children's mask), or None.");
  cls.def_async(
      "step", &step, nb::arg("sim_sensors"), nb::arg("sim_reward"), nb::arg("sim_terminated"),
      nb::arg("truncated"), nb::arg("info"), nb::arg("action"),
      "Process the sensors and let the teacher score `action`: (observation, transformed sensors, reward, "
      "success, termination, truncation).");
}

}  // namespace skill_runner_unit
