// PPO set-up of the legacy steward: the algorithm built from the spaces of
// the first joined step, the action-mask flattening of the training batch,
// and the policy checkpoints announced to the skill nodes.
#include "steward.hpp"
#include "vexor/train/action_mask.hpp"
#include "vexor/train/checkpoint_step.hpp"
#include "vexor/train/policy_pass.hpp"
#include "vexor/train/ppo_cycle.hpp"
#include "vexor/train/ppo_ops.hpp"

namespace legacy {

using namespace vexor::bind;
using namespace vexor::train;

namespace {

// The trainers' defaults; the plain algorithm has no model settings and
// passes over the batch more often.
nb::dict default_settings(bool with_spaces) {
  // The plain variant is adjusted before the steward's overrides are applied, so ppo_config still
  // has the last word: an override of num_sgd_iter to 5 replaces the 30 set here.
  nb::dict d = ppo_default_settings();
  if (!with_spaces) {
    d["num_sgd_iter"] = 30;
    PyDict_DelItemString(d.ptr(), "fcnet_hiddens");
  }
  return d;
}

// The defaults with the steward's overrides written over them, as RLlib
// reads them.
nb::dict effective_settings(nb::handle self, bool with_spaces) {
  return rllib_settings(with_overrides(default_settings(with_spaces), self.attr("ppo_config")));
}

std::string traceback_text() {
  nb::object tb = import("traceback").attr("format_exc")();
  return nb::cast<std::string>(tb);
}

// Builds the algorithm for an observation that carries its action mask beside it. A failure is
// logged and turns training off instead of reaching the caller, so callers cannot take a normal
// return as proof that an algorithm exists.
void initialize_ppo_with_spaces(nb::handle self, nb::handle observation_space, nb::handle action_space) {
  if (!flag(self, "enable_ppo_training")) return;
  guarded(
      [&] {
        nb::module_ np = import("numpy");
        nb::module_ sp = import("vexor_core.spaces");
        nb::object obs = nb::borrow(observation_space), act = nb::borrow(action_space);
        // Spaces may come from configuration, discovery or inference, so any that is not already a
        // vexor Space is converted before the Dict space is composed from it.
        if (!isinstance(obs, sp.attr("Space"))) obs = sp.attr("convert_to_vexor_space")(obs);
        if (!isinstance(act, sp.attr("Space"))) act = sp.attr("convert_to_vexor_space")(act);
        // The mask has one entry per discrete action: a Discrete(6) action space gives shape (6,).
        // A space without "n", such as a Box, gets a single entry.
        nb::object width = hasattr(act, "n") ? nb::object(act.attr("n")) : nb::object(nb::int_(1));
        set_attr(self, "_action_mask_size", width);
        nb::object mask =
            sp.attr("Box")(nb::arg("low") = 0, nb::arg("high") = 1, nb::arg("shape") = nb::make_tuple(width),
                           nb::arg("dtype") = np.attr("int8"));
        // The policy's input is a Dict of two parts, so observations fed to it must use exactly
        // these keys.
        nb::dict parts;
        parts["observation"] = obs;
        parts["action_mask"] = mask;
        nb::object policy_obs = sp.attr("Dict")(parts);
        nb::object config = ppo_configuration(named("PPOConfig"), load_ppo_classes(),
                                              effective_settings(self, true), policy_obs, act);
        // Assigned only after build() has succeeded, so a failure leaves the previous value of
        // ppo_algorithm in place.
        set_attr(self, "ppo_algorithm", config.attr("build")());
        log().debug(
            "Initialized PPO algorithm for episode steward %s (obs=%s, action=%s, action_mask_size=%d)",
            self.attr("episode_steward_id"), policy_obs, act, width);
      },
      [&](const std::string& m) {
        log().error("%s", "Failed to initialize PPO algorithm with spaces: " + m + "\n" + traceback_text());
        // With the flag off, both initialisers and the first-step hook return at once, so a
        // failing set-up is not repeated for later steps.
        set_attr(self, "enable_ppo_training", nb::bool_(false));
      });
}

// Unlike the variant with spaces, this one passes no observation or action space itself; the
// algorithm is configured from the settings dict alone.
void initialize_ppo(nb::handle self) {
  if (!flag(self, "enable_ppo_training")) return;
  guarded(
      [&] {
        nb::dict settings = effective_settings(self, false);
        set_attr(self, "ppo_algorithm",
                 named("PPOConfig")().attr("update_from_dict")(settings).attr("build")());
        log().debug("%s",
                    "Initialized PPO algorithm for episode steward " + text(self.attr("episode_steward_id")));
      },
      [&](const std::string& m) {
        log().error("%s", "Failed to initialize PPO algorithm: " + m);
        set_attr(self, "enable_ppo_training", nb::bool_(false));
      });
}

// ------------------------------------------------------- mask flattening

nb::object flatten_action_mask(nb::handle mask) {
  std::vector<float> values;
  flatten_mask(mask, values);
  return f32_array(values);
}

// ---------------------------------------------- checkpoints and updates

Task<nb::object> save_checkpoint(nb::object self) {
  // None covers every unsuccessful outcome: no algorithm yet, no default policy, or a failed
  // write. Callers must test the path before they announce it.
  nb::object algorithm = self.attr("ppo_algorithm");
  if (algorithm.is_none()) co_return nb::none();
  co_return guarded(
      [&]() -> nb::object {
        nb::object policy = default_policy(algorithm);
        if (policy.is_none()) {
          log().error("[EpisodeSteward] Could not find default policy to export.");
          return nb::none();
        }
        CheckpointOutcome outcome = write_policy_checkpoint_whole(policy, self.attr("checkpoint_dir"));
        // The writer hands its error back as a value; rethrowing it here sends it through the same
        // handler as other failures, which logs it and returns None.
        if (outcome.error) std::rethrow_exception(outcome.error);
        log().debug("%s", "[EpisodeSteward] Saved bootstrap policy checkpoint: " + py_str(outcome.path));
        return outcome.path;
      },
      [](const std::string& m) -> nb::object {
        log().error("%s", "[EpisodeSteward] Failed to save bootstrap checkpoint: " + m);
        return nb::none();
      });
}

// Sends one message per topic, waiting for each before the next. If a publish raises, the
// remaining topics get nothing and the exception reaches the caller.
Task<nb::object> publish_model_update(nb::object self, nb::object path) {
  checked<nb::str>(path, "checkpoint_path");
  nb::object topics = self.attr("model_update_topics");
  log().debug("[EpisodeSteward] Publishing updated policy to skill nodes: topics=%s checkpoint=%s", topics,
              path);
  nb::dict body = model_update_body(UpdateForm::bare, path);
  // The id is derived from the path alone, so the messages to all topics share it: path "ckpt/7"
  // gives "update-model-ckpt/7".
  nb::object correlation = nb::str(("update-model-" + text(path)).c_str());
  for (nb::handle topic : as_list(topics))
    co_await self.attr("publish_message")(body, nb::arg("correlation_id") = correlation,
                                          nb::arg("output_topic") = topic);
  log().debug("[EpisodeSteward] update_model published successfully to %d topic(s)", nb::len(topics));
  co_return nb::none();
}

// Runs its work once: it does nothing before PPO is initialised or after the first model has gone
// out.
Task<nb::object> publish_initial_model(nb::object self) {
  if (flag(self, "_initial_model_published") || !flag(self, "_ppo_initialized")) co_return nb::none();
  nb::object path = co_await self.attr("_save_checkpoint")();
  // Without a checkpoint the published flag stays false, so a later call tries again.
  if (path.is_none() || !truthy(path)) co_return nb::none();
  co_await self.attr("_publish_model_update")(path);
  // Set only after publishing has returned, so an exception on the way does not mark the model as
  // delivered.
  set_attr(self, "_initial_model_published", nb::bool_(true));
  co_return nb::none();
}

// ------------------------------------------------- start from first step

bool missing(nb::handle v) { return !is_set(v); }

// Derives the two spaces from a joined step and starts PPO with them. The observation space comes
// from the first source that yields one: discovery, policy observation, raw simulator observation,
// then the configured sensor space.
Task<nb::object> maybe_init_from_first_step(nb::object self, nb::object step_data) {
  if (!is_dict(step_data)) refuse_kind(step_data, "step_data", "dict");
  if (flag(self, "_ppo_initialized") || !flag(self, "enable_ppo_training")) co_return nb::none();
  // A missing half arrives as an empty dict and passes the checks below, leaving its lookups to
  // give None; a half of another type is refused.
  nb::object sim = half_of(step_data, "sim_data"), skill = half_of(step_data, "skill_data");
  checked<nb::dict>(sim, "sim_data");
  checked<nb::dict>(skill, "skill_data");
  nb::object sim_result = result_of(sim), skill_result = result_of(skill);
  nb::object obs_space = nb::none();
  nb::object discovery = dict_value(skill_result, "observation_space_discovery");
  if (is_dict(discovery) && truthy(discovery) && !missing(dict_value(discovery, "observation_space"))) {
    guarded(
        [&] {
          nb::object space_cls = import("vexor_core.spaces").attr("Space");
          // from_json is taken from the Space class if it has one, otherwise from the module-level
          // function of the same name.
          nb::object from_json = hasattr(space_cls, "from_json") ? nb::object(space_cls.attr("from_json"))
                                                                 : late("vexor_core.spaces", "from_json");
          obs_space = from_json(dict_value(discovery, "observation_space"));
          log().info("[EpisodeSteward] Using observation space from discovery: %s", obs_space);
        },
        [&](const std::string& m) {
          // Cleared so that the fallbacks below run even if the failure came after the space was
          // assigned. A broken discovery therefore costs a warning, not the initialisation.
          obs_space = nb::none();
          log().warning("[EpisodeSteward] Failed to reconstruct observation space from discovery: %s",
                        m.c_str());
        });
  }
  if (obs_space.is_none()) {
    nb::object policy_obs = dict_value(skill_result, "policy_observation");
    // Only None is skipped here; an empty or zero observation still goes to inference, which may
    // itself return None and leave the search open.
    if (!policy_obs.is_none()) {
      obs_space = self.attr("_infer_obs_space_from_observation")(policy_obs);
      if (!obs_space.is_none())
        log().info("[EpisodeSteward] Using observation space from policy_observation: %s", obs_space);
    }
  }
  if (obs_space.is_none()) {
    nb::object raw = dict_value(sim, "observation");
    // An empty observation counts as missing here, so {"observation": {}} moves on to
    // "sim_sensors" in the result.
    if (missing(raw)) raw = dict_value(sim_result, "sim_sensors");
    if (!raw.is_none()) {
      obs_space = self.attr("_infer_obs_space_from_observation")(raw);
      log().warning(
          "[EpisodeSteward] Falling back to raw sim observation for obs space: %s (this may include "
          "action_mask "
          "dimensions!)",
          obs_space);
    }
  }
  if (obs_space.is_none() && !self.attr("sim_sensor_space").is_none())
    obs_space = self.attr("sim_sensor_space");
  // When the half has no usable "result", skill_result is the half itself and the second lookup
  // merely repeats the first.
  nb::object action = dict_value(skill_result, "action");
  if (action.is_none()) action = dict_value(skill, "action");
  // A configured action space wins over one inferred from the step's action, which is a single
  // sample and used only when nothing is configured.
  nb::object act_space = self.attr("action_space");
  if (act_space.is_none() && !action.is_none())
    act_space = self.attr("_infer_obs_space_from_observation")(action);
  if (action.is_none() && !act_space.is_none())
    log().debug(
        "[EpisodeSteward] Discovery step has no policy action; using configured sim action space for PPO "
        "init.");
  // Returns without setting _ppo_initialized, so the next step offered gets another try. A step
  // without an action ends here unless an action space is configured.
  if (obs_space.is_none() || act_space.is_none()) co_return nb::none();
  log().info("%s", "[EpisodeSteward] Initializing PPO from first complete step (obs_space=" +
                       text(obs_space) + ", act_space=" + text(act_space) + ")");
  self.attr("_initialize_ppo_with_spaces")(obs_space, act_space);
  // Must be set before the call below, which returns without publishing while this flag is false.
  // It records that set-up was attempted: it is set even if building failed, in which case
  // enable_ppo_training is off.
  set_attr(self, "_ppo_initialized", nb::bool_(true));
  co_await self.attr("_publish_initial_model_if_needed")();
  co_return nb::none();
}

}  // namespace

// The functions above reach each other through self.attr with these names, so a renamed method
// must be changed in those strings too; the compiler will not notice a mismatch.
void define_ppo_setup(PyClass& cls) {
  cls.def("_initialize_ppo_with_spaces", &initialize_ppo_with_spaces, nb::arg("observation_space"),
          nb::arg("action_space"));
  cls.def("_initialize_ppo", &initialize_ppo);
  // Static, so it takes no steward. The binding admits None as the mask and leaves its treatment
  // to flatten_mask.
  cls.def_static("_flatten_action_mask", &flatten_action_mask, nb::arg("action_mask").none());
  cls.def_async("_save_checkpoint", &save_checkpoint);
  cls.def_async("_publish_model_update", &publish_model_update, nb::arg("checkpoint_path"));
  cls.def_async("_publish_initial_model_if_needed", &publish_initial_model);
  cls.def_async("_maybe_init_ppo_from_first_step", &maybe_init_from_first_step, nb::arg("step_data"));
}

}  // namespace legacy
