// The PPO steps that the modules training from collected episodes share as
// functions (the PPO tutor and the two episode stewards): the settings with
// their overrides, building the algorithm's configuration, the policy's
// observation space, the bootstrap rows and the updates of one training
// cycle. Each reads the algorithm it is given, so a module that
// keeps its algorithm in an attribute passes whatever that attribute holds
// at the moment of the call.
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::train {

namespace nb = nanobind;
// The training layer is written on the binding toolkit.
using namespace vexor::bind;

// The classes the configuration names, loaded when called (not at module
// load), in this order: SingleAgentRLModuleSpec, TorchActionMask, VexorPPO.
struct PpoClasses {
  nb::object module_spec, policy_module, algorithm;
};
PpoClasses load_ppo_classes();

// A copy of `defaults` updated with every entry of `overrides` (a dict, or
// none for none): a key of the defaults keeps its place, others follow in
// the overrides' order.
nb::dict with_overrides(nb::dict defaults, nb::handle overrides);

// The settings as RLlib reads them: a copy in which "learning_rate" also
// sets "lr" (RLlib's name) unless "lr" is given. update_from_dict keeps an
// unknown key silently, so "learning_rate" alone would leave RLlib's default
// rate in force.
nb::dict rllib_settings(nb::handle settings);

// PPOConfig(algo_class=VexorPPO).update_from_dict(settings)
//   .experimental(_disable_preprocessor_api=True, _enable_new_api_stack=True)
//   .training(model={"_disable_preprocessor_api": True, "fcnet_hiddens": h})
//   .rl_module(rl_module_spec=SingleAgentRLModuleSpec(TorchActionMask, {"fcnet_hiddens": h}))
//   .environment(observation_space=..., action_space=...)
// with h the settings' "fcnet_hiddens"; `settings` is handed over as given.
nb::object ppo_configuration(nb::handle ppo_config_cls, const PpoClasses& classes, nb::handle settings,
                             nb::handle observation_space, nb::handle action_space);

// Whether a space already has the action-mask module's form: a dictionary
// space of exactly "observation" and "action_mask".
bool is_action_mask_form(nb::handle space);

// The policy's observation space in the action-mask module's form, from an
// observation space and an action space of the package's spaces (other
// spaces are converted): {"observation": the observation flattened (a
// dictionary's text members left out), "action_mask": the action space's
// flattened mask space}, in that order. `mask_size` receives the mask width.
nb::object action_mask_observation_space(nb::handle observation_space, nb::handle action_space,
                                         nb::object* mask_size = nullptr);

// The PPO updates of one cycle, as a pair (training information, update
// count). With the new API stack and a learner group: one
// update_from_batch(batch=batch.as_multi_agent(), minibatch_size, num_iters),
// the local worker (when there is one) takes the learners' weights, and the
// count is num_sgd_iter. Otherwise per policy: num_sgd_iter passes of
// learn_on_batch over minibatches(batch, sgd_minibatch_size), the last
// result (an empty dict when none ran) and the number of calls.
nb::object run_ppo_updates(nb::handle algorithm, nb::handle policy, nb::handle batch, nb::handle num_sgd_iter,
                           nb::handle sgd_minibatch_size);

// The rows that end an episode without being terminated (see
// gae_bootstrap_rows) and their next observations, taken from the batch's
// "new_obs" column (an array or a dict of arrays): a module runs its value
// function on them so that a cut-off end is bootstrapped from its own next
// state. Empty when the batch has no such column or no such row.
struct BootstrapRows {
  nb::list index;
  nb::object next_obs;
  bool empty() const { return index.size() == 0; }
};
BootstrapRows bootstrap_rows(nb::handle batch);
// Writes RLlib's "values_bootstrapped" column: `values` (flattened to
// float32) at the rows of `rows`, 0 elsewhere.
void write_bootstrap_values(nb::handle batch, const BootstrapRows& rows, nb::handle values);

}  // namespace vexor::train
