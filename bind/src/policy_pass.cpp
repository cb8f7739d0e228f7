/*
 * Runs a policy model on observations and turns its outputs into an action distribution, accepting
 * several model styles by probing for attributes and checking the output's type. The default PPO
 * settings are built here too, as a new dict on each call.
 */
#include "vexor/bind/policy_pass.hpp"

#include "vexor/bind/py.hpp"

namespace vexor::bind {

nb::dict ppo_default_settings() {
  nb::dict d;
  d["framework"] = "torch";
  d["num_workers"] = 0;
  d["train_batch_size"] = 4000;
  d["sgd_minibatch_size"] = 128;
  d["num_sgd_iter"] = 10;
  d["learning_rate"] = 0.0003;
  d["lambda"] = 0.95;
  d["gamma"] = 0.99;
  d["clip_param"] = 0.2;
  d["entropy_coeff"] = 0.01;
  d["vf_loss_coeff"] = 1.0;
  d["use_critic"] = true;
  d["use_gae"] = true;
  d["use_kl_loss"] = false;
  d["vf_clip_param"] = 10.0;
  nb::list hidden;
  hidden.append(256);
  hidden.append(256);
  d["fcnet_hiddens"] = hidden;
  return d;
}

PolicyOutputs run_policy_model(nb::handle model, nb::handle obs) {
  nb::dict input;
  input["obs"] = obs;
  nb::object out = hasattr(model, "forward_train") ? model.attr("forward_train")(input) : model(input);
  PolicyOutputs o;
  if (PyTuple_Check(out.ptr())) {
    // Only the first element is used; the rest of the tuple is dropped.
    o.dist_inputs = out[0];
  } else if (PyDict_Check(out.ptr())) {
    o.dist_inputs = get(out, "action_dist_inputs");
    o.values = get(out, "vf_preds");
  } else {
    o.dist_inputs = out;
  }
  // value_function() takes no input, so it is asked only after the forward pass, and only when the
  // output carried no values.
  if (o.values.is_none() && hasattr(model, "value_function")) o.values = model.attr("value_function")();
  return o;
}

nb::object policy_action_distribution(nb::handle policy, nb::handle model, nb::handle inputs) {
  if (hasattr(policy, "dist_class")) {
    nb::object dist_class = policy.attr("dist_class");
    if (!dist_class.is_none()) return dist_class(inputs, policy.attr("model"));
  }
  if (hasattr(model, "get_exploration_action_dist_cls")) {
    nb::object cls = model.attr("get_exploration_action_dist_cls")();
    if (!cls.is_none()) return cls.attr("from_logits")(inputs);
  }
  // None tells the caller that neither the policy nor the model named a distribution.
  return nb::none();
}

}  // namespace vexor::bind
