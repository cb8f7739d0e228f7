/*
 * Prepares RLlib's PPO configuration and the action-mask observation space, runs the update passes
 * over a batch, and handles bootstrap values for cut-off episodes. Settings flow from
 * with_overrides through rllib_settings into ppo_configuration. For bootstrapping, bootstrap_rows
 * picks the rows and their next observations, the caller runs the model on them, and
 * write_bootstrap_values puts the answers back at the same rows.
 */
#include "vexor/train/ppo_ops.hpp"

#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/train/advantages.hpp"

namespace vexor::train {

// The classes are looked up when this is called, so loading this module does not itself need
// RLlib.
PpoClasses load_ppo_classes() {
  PpoClasses c;
  c.module_spec = late("ray.rllib.core.rl_module.rl_module", "SingleAgentRLModuleSpec");
  c.policy_module = late("vexor_train.model.skill_net", "TorchActionMask");
  c.algorithm = late("vexor_train.trainer.vexor_ppo", "VexorPPO");
  return c;
}

// Overrides win key by key, and keys unknown to the defaults are added. Defaults with num_sgd_iter
// 10 and an override of 5 give 5. The result is a new dict, so neither input is changed.
nb::dict with_overrides(nb::dict defaults, nb::handle overrides) {
  nb::dict merged;
  for (auto [key, value] : defaults) merged[key] = value;
  if (overrides.is_none()) return merged;
  for (auto [key, value] : checked<nb::dict>(overrides, "ppo_config")) merged[key] = value;
  return merged;
}

nb::dict rllib_settings(nb::handle settings) {
  nb::dict record = checked<nb::dict>(settings, "ppo_config");
  nb::dict copy;
  for (auto [key, value] : record) copy[key] = value;
  // RLlib reads the rate as "lr". An "lr" already given takes precedence, and "learning_rate"
  // stays in the copy.
  if (copy.contains("learning_rate") && !copy.contains("lr")) copy["lr"] = copy["learning_rate"];
  return copy;
}

// Each step continues from the config returned by the one before. `settings` must contain
// "fcnet_hiddens", and the space arguments are applied last.
nb::object ppo_configuration(nb::handle ppo_config_cls, const PpoClasses& classes, nb::handle settings,
                             nb::handle observation_space, nb::handle action_space) {
  nb::object hiddens = getitem(settings, "fcnet_hiddens");
  nb::object config = nb::borrow(ppo_config_cls)(nb::arg("algo_class") = classes.algorithm);
  config = config.attr("update_from_dict")(settings);
  config = config.attr("experimental")(nb::arg("_disable_preprocessor_api") = true,
                                       nb::arg("_enable_new_api_stack") = true);
  nb::dict model;
  model["_disable_preprocessor_api"] = true;
  model["fcnet_hiddens"] = hiddens;
  config = config.attr("training")(nb::arg("model") = model);
  nb::dict module_config;
  // The layer sizes go in twice: the model config above serves RLlib's own settings, this one
  // reaches the policy module through its spec.
  module_config["fcnet_hiddens"] = hiddens;
  nb::object spec = classes.module_spec(nb::arg("module_class") = classes.policy_module,
                                        nb::arg("model_config_dict") = module_config);
  config = config.attr("rl_module")(nb::arg("rl_module_spec") = spec);
  return config.attr("environment")(nb::arg("observation_space") = observation_space,
                                    nb::arg("action_space") = action_space);
}

// True only for a Dict space with exactly the members "observation" and "action_mask"; a third
// member makes it false.
bool is_action_mask_form(nb::handle space) {
  nb::object gym_dict = late("gymnasium.spaces", "Dict");
  nb::object ours = late("vexor_core.spaces", "Dict");
  if (!isinstance(space, nb::make_tuple(gym_dict, ours))) return false;
  nb::object members = attr_or_none(space, "spaces");
  if (members.is_none()) return false;
  nb::list keys = as_list(members);
  if (keys.size() != 2) return false;
  return contains(members, "observation") && contains(members, "action_mask");
}

namespace {

// The members of an ordered mapping as (key, value) pairs: the package's
// dictionary space keeps the order of pairs, while it sorts a plain dict.
nb::list pairs(std::initializer_list<std::pair<const char*, nb::handle>> items) {
  nb::list out;
  for (auto& [k, v] : items) out.append(nb::make_tuple(k, v));
  return out;
}

}  // namespace

// Wraps an observation space and the mask derived from the action space into one two-member Dict.
// Spaces from elsewhere are converted first, since the mask methods are called on the package's
// own type.
nb::object action_mask_observation_space(nb::handle observation_space, nb::handle action_space,
                                         nb::object* mask_size) {
  nb::module_ spaces = import("vexor_core.spaces");
  nb::object convert = spaces.attr("convert_to_vexor_space");
  nb::object space_cls = spaces.attr("Space");
  nb::object dict_cls = spaces.attr("Dict");
  nb::object obs = nb::borrow(observation_space), act = nb::borrow(action_space);
  if (!isinstance(obs, space_cls)) obs = convert(obs);
  if (!isinstance(act, space_cls)) act = convert(act);
  nb::object mask_space = act.attr("get_action_mask_space")().attr("flatten")();
  // Read from the flattened mask, so this is the total number of mask entries across all parts of
  // the action space.
  if (mask_size) *mask_size = getitem(mask_space.attr("shape"), nb::int_(0));
  nb::object obs_part = obs;
  if (isinstance(obs, dict_cls)) {
    nb::object text_cls = spaces.attr("Text");
    nb::list members;
    for (nb::handle item : as_list(obs.attr("spaces").attr("items")())) {
      // Text members are left out before flattening, so they do not take part in the observation
      // vector.
      if (!isinstance(getitem(item, nb::int_(1)), text_cls)) members.append(item);
    }
    obs_part = dict_cls(members).attr("flatten")();
  }
  return dict_cls(pairs({{"observation", obs_part}, {"action_mask", mask_space}}));
}

// Returns a pair of results and a count. The count means different things on the two paths: with a
// learner group it is the requested number of iterations, otherwise the number of minibatches
// learned.
nb::object run_ppo_updates(nb::handle algorithm, nb::handle policy, nb::handle batch, nb::handle num_sgd_iter,
                           nb::handle sgd_minibatch_size) {
  nb::object iters = int_value(num_sgd_iter, "num_sgd_iter");
  nb::object minibatch_size = int_value(sgd_minibatch_size, "sgd_minibatch_size");
  nb::object config = nb::borrow(algorithm).attr("config");
  nb::object new_stack = attr_or(config, "_enable_new_api_stack", nb::bool_(false));
  // The learner group is used only when the config has the new API stack switched on; an algorithm
  // without one falls through to the policy loop.
  nb::object learner_group = truthy(new_stack) ? attr_or_none(algorithm, "learner_group") : nb::none();

  if (!learner_group.is_none()) {
    nb::object results = learner_group.attr("update_from_batch")(
        nb::arg("batch") = nb::borrow(batch).attr("as_multi_agent")(),
        nb::arg("minibatch_size") = minibatch_size, nb::arg("num_iters") = iters);
    nb::object workers = attr_or_none(algorithm, "workers");
    nb::object local = workers.is_none() ? nb::object(nb::none()) : workers.attr("local_worker")();
    // The learner group trained its own weights, so the local worker is given them; otherwise it
    // would go on acting with the old ones.
    if (!local.is_none()) local.attr("set_weights")(learner_group.attr("get_weights")());
    return nb::make_tuple(results, iters);
  }

  nb::object minibatches = late("ray.rllib.utils.sgd", "minibatches");
  nb::object results = nb::dict();
  long long steps = 0;
  long long passes = nb::cast<long long>(iters);
  for (long long pass = 0; pass < passes; ++pass) {
    for (nb::handle minibatch : minibatches(batch, minibatch_size)) {
      // Each result replaces the last, so the final minibatch's is returned, or an empty dict if
      // none ran. Two passes over four minibatches count as 8 steps.
      results = nb::borrow(policy).attr("learn_on_batch")(minibatch);
      ++steps;
    }
  }
  return nb::make_tuple(results, nb::int_(steps));
}

// Empty when the batch has no next observations or no row needs a bootstrap value; next_obs is
// then not filled in. Otherwise its rows follow the order of `index`.
BootstrapRows bootstrap_rows(nb::handle batch) {
  BootstrapRows out;
  nb::str next_key("new_obs");
  if (!contains(batch, next_key)) return out;
  for (std::size_t r : gae_bootstrap_rows(batch)) out.index.append(r);
  if (out.empty()) return out;
  nb::object take = late("numpy", "take");
  nb::object column = getitem(batch, next_key);
  // Dict observations are picked member by member with the same row list, which keeps the members
  // aligned.
  if (is_dict(column)) {
    nb::dict picked;
    for (auto [key, value] : checked<nb::dict>(column, "new_obs")) {
      picked[key] = take(value, out.index, nb::arg("axis") = 0);
    }
    out.next_obs = picked;
  } else {
    out.next_obs = take(column, out.index, nb::arg("axis") = 0);
  }
  return out;
}

// `values` must follow the order of rows.index, one value for each row.
void write_bootstrap_values(nb::handle batch, const BootstrapRows& rows, nb::handle values) {
  nb::module_ np = import("numpy");
  nb::object f32 = np.attr("float32");
  nb::object flat = np.attr("asarray")(values, nb::arg("dtype") = f32).attr("reshape")(-1);
  nb::object column = np.attr("zeros")(nb::len(batch), nb::arg("dtype") = f32);
  // Rows not listed keep 0. With rows 4 and 9 of a ten-row batch and values 1.5 and 2.0, the
  // column is zero except for 1.5 at row 4 and 2.0 at row 9.
  column.attr("__setitem__")(rows.index, flat);
  nb::borrow(batch)[nb::str("values_bootstrapped")] = column;
}

}  // namespace vexor::train
