// What every module that trains PPO from collected episodes shares about the
// policy (the PPO tutor and the episode stewards): the PPO settings they
// start from, and the gradient-free forward pass of the policy's model over
// a batch of observations.
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::bind {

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

// The model over `obs` (tensors already on the model's device), called as
// forward_train({"obs": obs}) when it has that, else as model({"obs": obs}).
// A tuple result gives the inputs first; a dict gives "action_dist_inputs"
// and "vf_preds"; anything else is the inputs. Without values in the
// outputs, the model's value_function() gives them when it has one.
PolicyOutputs run_policy_model(nb::handle model, nb::handle obs);

// The action distribution of `inputs`: the policy's dist_class(inputs,
// policy.model) when set, else the model's exploration distribution class
// from_logits(inputs), else none.
nb::object policy_action_distribution(nb::handle policy, nb::handle model, nb::handle inputs);

}  // namespace vexor::bind
