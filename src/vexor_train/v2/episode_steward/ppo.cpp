// The steward's PPO algorithm and the four operations through which a
// training cycle works with its policy: the set-up that builds the algorithm
// into `ppo_algorithm`, the model's forward pass over a batch, the
// normalisation of the model's output, the action distribution of the
// forward pass, and the PPO updates. Every operation reads `ppo_algorithm`
// when it runs, so an algorithm a caller assigns is the one trained.
#include "steward.hpp"
#include "vexor/bind/trace.hpp"
#include "vexor/private_dir.hpp"
#include "vexor/train/policy_pass.hpp"
#include "vexor/train/ppo_cycle.hpp"
#include "vexor/train/ppo_ops.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

// The settings handed to the framework: a new copy of the default table
// updated with the steward's overrides (keys of the table keep their place,
// others follow in the overrides' order).
nb::dict merged_settings(nb::handle self) {
  return with_overrides(ppo_default_settings(), attr(self, "ppo_config"));
}

// The policy observation space handed to the framework. A space already in
// the action-mask module's dictionary form goes unchanged; any other (the
// plain Box the handshake derives) is put into that form, since the policy
// module reads its observation and its mask from those two members.
nb::object policy_observation_space(nb::handle observation_space, nb::handle action_space) {
  if (is_action_mask_form(observation_space)) return nb::borrow(observation_space);
  return action_mask_observation_space(observation_space, action_space);
}

void write_traceback(const std::string& trace) {
  if (trace.empty()) return;
  nb::object stderr_ = late("sys", "stderr");
  stderr_.attr("write")(nb::str(trace.c_str(), trace.size()));
}

void initialize_ppo(nb::handle self) {
  log().info("[_initialize_ppo] CALLED - about to initialize PPO algorithm");
  if (!truthy(attr(self, "enable_ppo_training"))) {
    log().info("[_initialize_ppo] PPO training disabled, returning");
    return;
  }
  if (truthy(attr(self, "_ppo_initialized"))) {
    log().info("[_initialize_ppo] PPO already initialized, skipping");
    return;
  }
  nb::object obs = attr(self, "observation_space"), act = attr(self, "action_space");
  if (obs.is_none() || act.is_none()) {
    log().error("[_initialize_ppo] CANNOT INITIALIZE: observation_space=%s, action_space=%s",
                nb::bool_(!obs.is_none()), nb::bool_(!act.is_none()));
    return;
  }
  log().info("[_initialize_ppo] Starting initialization with: observation_space=%s, action_space=%s", obs,
             act);
  bool ok = guarded_with_trace(
      [&]() -> bool {
        PpoClasses classes = load_ppo_classes();
        // The root may sit in a shared /tmp: it is created (with its
        // parents) private to this user, and refused when it is a symbolic
        // link or another user's directory.
        vexor::private_dir::ensure_private_root(py_str(late("os", "fspath")(attr(self, "checkpoint_dir"))));
        nb::dict settings = rllib_settings(merged_settings(self));
        nb::object config = ppo_configuration(G().names("PPOConfig"), classes, settings,
                                              policy_observation_space(obs, act), act);
        set_attr(self, "ppo_algorithm", config.attr("build")());
        set_attr(self, "_ppo_initialized", nb::bool_(true));
        return true;
      },
      [&](const std::string& text, const std::string& trace) {
        log().error("[_initialize_ppo] FAILED: %s", text);
        write_traceback(trace);
        return false;
      });
  if (!ok) {
    set_attr(self, "enable_ppo_training", nb::bool_(false));
    return;
  }
  log().info("[_initialize_ppo] SUCCESS - Initialized PPO algorithm for episode steward %s",
             attr(self, "episode_steward_id"));
  log().info("[_initialize_ppo]   Observation space: %s", obs);
  log().info("[_initialize_ppo]   Action space: %s", act);
}

// ------------------------------------------------------------ forward pass --

nb::object forward_policy_model(nb::handle self, nb::handle policy, nb::handle obs_batch, nb::handle device) {
  nb::object tensors = observation_tensors(obs_batch, device, G().names("make_tensor"));
  nb::object raw = call_policy_model(nb::borrow(policy).attr("model"), tensors);
  return nb::borrow(self).attr("_extract_model_forward_outputs")(raw);
}

nb::object extract_model_forward_outputs(nb::handle outputs) {
  PolicyOutputs o = read_model_outputs(outputs, /*strict=*/true);
  return nb::make_tuple(o.dist_inputs, o.values);
}

// The framework's two kinds of model: a distribution class on the policy,
// or an RL module handing out its own classes; a model with none is an
// error here, since the cycle cannot go on without log-probabilities.
nb::object build_policy_action_dist(nb::handle policy, nb::handle action_dist_inputs) {
  DistributionRule rule;
  rule.inference_class = true;
  rule.required = true;
  return policy_action_distribution(policy, action_dist_inputs, rule);
}

// ----------------------------------------------------------------- updates --

nb::object run_updates(nb::handle self, nb::handle policy, nb::handle combined_batch, nb::handle num_sgd_iter,
                       nb::handle sgd_minibatch_size) {
  return run_ppo_updates(attr(self, "ppo_algorithm"), policy, combined_batch, num_sgd_iter,
                         sgd_minibatch_size);
}

}  // namespace

void define_ppo(PyClass& cls) {
  cls.def("_initialize_ppo", [](nb::handle self) { initialize_ppo(self); });
  cls.def(
      "_forward_policy_model",
      [](nb::handle self, nb::handle policy, nb::handle obs_batch, nb::handle device) {
        return forward_policy_model(self, policy, obs_batch, device);
      },
      nb::arg("policy"), nb::arg("obs_batch"), nb::arg("device"));
  cls.def("_run_ppo_updates", &run_updates, nb::arg("policy"), nb::arg("combined_batch"),
          nb::arg("num_sgd_iter"), nb::arg("sgd_minibatch_size"));
  cls.def_static(
      "_extract_model_forward_outputs",
      [](nb::handle outputs) { return extract_model_forward_outputs(outputs); },
      nb::arg("model_outputs").none());
  cls.def_static(
      "_build_policy_action_dist",
      [](nb::handle policy, nb::handle inputs) { return build_policy_action_dist(policy, inputs); },
      nb::arg("policy").none(), nb::arg("action_dist_inputs").none());
}

}  // namespace episode_steward
