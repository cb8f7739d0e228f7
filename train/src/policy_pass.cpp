/*
 * Runs a policy's model on observations and sorts its output into distribution inputs and values.
 * policy_pass bundles this as two callables: forward moves the observations to the device, calls
 * the model and reads the result, and distribution turns the inputs from that result into an
 * action distribution.
 */
#include "vexor/train/policy_pass.hpp"

#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"

namespace vexor::train {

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

// A model with forward_train is run through it; others are called directly with the same one-key
// dict.
nb::object call_policy_model(nb::handle model, nb::handle obs) {
  nb::dict input;
  input["obs"] = obs;
  return hasattr(model, "forward_train") ? nb::object(model.attr("forward_train")(input))
                                         : nb::borrow(model)(input);
}

// Values are taken only from a dict output; a tuple gives just its first element. Any other type
// is an error when strict, and otherwise counts as the distribution inputs themselves.
PolicyOutputs read_model_outputs(nb::handle out, bool strict) {
  PolicyOutputs o;
  if (PyTuple_Check(out.ptr())) {
    o.dist_inputs = nb::borrow(out)[0];
  } else if (PyDict_Check(out.ptr())) {
    o.dist_inputs = get(out, "action_dist_inputs");
    o.values = get(out, "vf_preds");
  } else if (strict) {
    raise_type_error("Unsupported policy model output type: " +
                     py_str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(out.ptr())))));
  } else {
    o.dist_inputs = nb::borrow(out);
  }
  return o;
}

PolicyOutputs run_policy_model(nb::handle model, nb::handle obs) {
  return read_model_outputs(call_policy_model(model, obs));
}

// The policy's own dist_class wins. Failing that, the model's getters are tried in order, and one
// that is absent or returns None passes the turn to the next.
nb::object policy_action_distribution(nb::handle policy, nb::handle inputs, const DistributionRule& rule) {
  nb::object dist_class = attr_or_none(policy, "dist_class");
  nb::object model = policy.attr("model");
  if (!dist_class.is_none()) return dist_class(inputs, model);
  const char* getters[] = {"get_exploration_action_dist_cls", "get_inference_action_dist_cls"};
  // Without inference_class the loop stops after the exploration getter.
  for (int i = 0; i < (rule.inference_class ? 2 : 1); ++i) {
    if (!hasattr(model, getters[i])) continue;
    nb::object cls = model.attr(getters[i])();
    if (!cls.is_none()) return cls.attr("from_logits")(inputs);
  }
  if (!rule.required) return nb::none();
  raise_type_error("Unable to construct action distribution for policy model type " +
                   py_str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(model.ptr()))).attr("__name__")));
}

nb::object observation_tensors(nb::handle obs, nb::handle device, nb::handle make_tensor) {
  nb::object tensors = nb::borrow(make_tensor)(obs, late("torch", "float32"));
  // A dict observation has no `to` of its own, so each member is moved separately under its key.
  if (!is_dict(tensors)) return tensors.attr("to")(device);
  nb::dict moved;
  for (auto [key, value] : checked<nb::dict>(tensors, "observations")) moved[key] = value.attr("to")(device);
  return moved;
}

PolicyPass policy_pass(nb::handle policy, nb::handle device, nb::handle make_tensor) {
  // The callables can outlive the borrowed handles, so they capture owning references.
  nb::object p = nb::borrow(policy), d = nb::borrow(device), make = nb::borrow(make_tensor);
  PolicyPass pass;
  pass.forward = [p, d, make](nb::handle obs) {
    return run_policy_model(p.attr("model"), observation_tensors(obs, d, make));
  };
  pass.distribution = [p](nb::handle inputs) { return policy_action_distribution(p, inputs); };
  return pass;
}

}  // namespace vexor::train
