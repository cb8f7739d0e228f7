// What every module that trains PPO from collected episodes shares about the
// policy (the PPO tutor and the episode stewards): the PPO settings they
// start from, and the gradient-free forward pass of the policy's model over
// a batch of observations.
#pragma once

#include <functional>

#include "vexor/bind/common.hpp"

namespace vexor::train {

namespace nb = nanobind;
// The training layer is written on the binding toolkit.
using namespace vexor::bind;

// The default PPO settings of the trainers, in this order: framework "torch",
// num_workers 0, train_batch_size 4000, sgd_minibatch_size 128, num_sgd_iter
// 10, learning_rate 0.0003, lambda 0.95, gamma 0.99, clip_param 0.2,
// entropy_coeff 0.01, vf_loss_coeff 1.0, use_critic, use_gae, no
// use_kl_loss, vf_clip_param 10.0, fcnet_hiddens [256, 256]. A new dict
// each call.
nb::dict ppo_default_settings();

struct PolicyOutputs {
  nb::object dist_inputs = nb::none();  // action-distribution inputs (logits)
  nb::object values = nb::none();       // value predictions, none when the model gives none
};

// The model's raw output over `obs` (tensors already on the model's
// device): forward_train({"obs": obs}) when it has that, else
// model({"obs": obs}).
nb::object call_policy_model(nb::handle model, nb::handle obs);

// A raw output read as (inputs, values): a tuple gives the inputs first; a
// dict gives "action_dist_inputs" and "vf_preds"; anything else is the
// inputs, or with `strict` a TypeError "Unsupported policy model output
// type: <its type>".
PolicyOutputs read_model_outputs(nb::handle outputs, bool strict = false);

// read_model_outputs(call_policy_model(model, obs)).
PolicyOutputs run_policy_model(nb::handle model, nb::handle obs);

// Which distribution classes of the model count, in this order after the
// policy's dist_class: the exploration class, then (with
// `inference_class`) the inference class; with `required`, a model with
// none is a TypeError naming its type, otherwise the result is none.
struct DistributionRule {
  bool inference_class = false;
  bool required = false;
};

// The action distribution of `inputs`: the policy's dist_class(inputs,
// policy.model) when set, else a class of the model (see the rule)
// from_logits(inputs).
nb::object policy_action_distribution(nb::handle policy, nb::handle inputs,
                                      const DistributionRule& rule = DistributionRule());

// How a module runs its policy over observations and builds the action
// distribution: its own operations (called through the instance, so a
// subclass's replacement is used) or the shared ones (policy_pass()).
struct PolicyPass {
  // (distribution inputs, values or none) of the model over observations.
  std::function<PolicyOutputs(nb::handle obs)> forward;
  // The action distribution of the inputs; none when the model offers none.
  std::function<nb::object(nb::handle inputs)> distribution;
};

// The shared pass: observations made float32 tensors with `make_tensor`
// and moved to `device`, run_policy_model, policy_action_distribution.
PolicyPass policy_pass(nb::handle policy, nb::handle device, nb::handle make_tensor);

// The observations (an array, or a dict of arrays) as float32 tensors on
// `device`: make_tensor(obs, torch.float32), each member moved.
nb::object observation_tensors(nb::handle obs, nb::handle device, nb::handle make_tensor);

}  // namespace vexor::train
