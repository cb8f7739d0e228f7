// One training cycle of the PPO tutor: the episode ledgers become one
// training batch, the policy's forward pass and the advantage estimation
// complete it, and the PPO updates consume it.
#include "tutor.hpp"

#include "vexor/bind/advantages.hpp"

namespace ppo_tutor {

namespace {

Py_ssize_t row_count(nb::handle batch) {
  Py_ssize_t n = PyObject_Length(batch.ptr());
  if (n < 0) throw nb::python_error();
  return n;
}

nb::object sample_batch(const char* column) { return G("SampleBatch").attr(column); }

nb::object train(nb::handle self, nb::handle episodes) {
  if (!truthy(self.attr("_initialized")) || self.attr("ppo_algorithm").is_none()) {
    return status_record("disabled", "PPO not initialized");
  }
  return guarded_with_trace(
      [&]() -> nb::object {
        nb::object policy = self.attr("_get_policy")();
        if (policy.is_none()) return status_record("error", "No policy available");

        nb::list sample_batches;
        long long total_samples = 0;
        nb::object mask_size = self.attr("_action_mask_size"), action_space = self.attr("_action_space");
        for (nb::handle episode : episodes) {
          nb::object batch = episode.attr("to_sample_batch")(nb::arg("mask_size") = mask_size,
                                                             nb::arg("action_space") = action_space);
          if (batch.is_none()) continue;
          Py_ssize_t n = row_count(batch);
          if (n == 0) continue;
          sample_batches.append(batch);
          total_samples += n;
        }
        if (sample_batches.size() == 0) return status_record("failed", "No valid episodes for training");

        nb::object combined = G("concat_samples")(sample_batches);
        if (combined.is_none() || row_count(combined) == 0) {
          return status_record("failed", "Failed to build training batch");
        }

        self.attr("_compute_forward_pass")(policy, combined);
        self.attr("_compute_gae")(combined);

        nb::object config = self.attr("ppo_config");
        nb::object num_sgd_iter = py_int(get(config, "num_sgd_iter", nb::int_(10)));
        nb::object sgd_minibatch_size = py_int(get(config, "sgd_minibatch_size", nb::int_(128)));
        nb::object result = self.attr("_apply_updates")(policy, combined, num_sgd_iter, sgd_minibatch_size);
        // Unpacked as a pair: anything else is an error of the cycle.
        nb::object members = nb::steal(PySequence_Tuple(result.ptr()));
        if (!members.is_valid()) throw nb::python_error();
        Py_ssize_t got = PyTuple_GET_SIZE(members.ptr());
        if (got != 2) {
          raise_value_error(got > 2 ? "too many values to unpack (expected 2)"
                                    : "not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
        }

        std::size_t kept = sample_batches.size();
        g_log.debug("PPO training completed: %d samples from %d episodes", total_samples, kept);
        nb::dict record;
        record["status"] = "success";
        record["episodes_trained"] = kept;
        record["samples_trained"] = total_samples;
        record["training_info"] = nb::object(members[0]);
        return record;
      },
      [&](const std::string& text, const std::string& trace) -> nb::object {
        g_log.error("PPO training error: %s\n%s", text.c_str(), trace.c_str());
        return status_record("error", text);
      });
}

// ------------------------------------------------------------ forward pass --

nb::object to_device(nb::handle tensors, nb::handle device) {
  if (PyDict_Check(tensors.ptr())) {
    nb::dict moved;
    for (auto [key, value] : nb::borrow<nb::dict>(tensors)) moved[key] = value.attr("to")(device);
    return moved;
  }
  return tensors.attr("to")(device);
}

nb::object host_array(nb::handle value) {
  if (hasattr(value, "cpu")) return value.attr("cpu")().attr("numpy")();
  return nb::borrow(value);
}

using Outputs = PolicyOutputs;

Outputs run_module(nb::handle model, nb::handle obs) { return run_policy_model(model, obs); }

nb::object action_distribution(nb::handle policy, nb::handle model, nb::handle inputs) {
  return policy_action_distribution(policy, model, inputs);
}

bool structured_action_space(nb::handle space) {
  nb::module_ ours = import("vexor_core.spaces");
  nb::module_ gym = import("gymnasium.spaces");
  for (nb::handle module : {nb::handle(ours), nb::handle(gym)}) {
    for (const char* name : {"Dict", "Tuple"}) {
      if (hasattr(module, name) && isinstance(space, module.attr(name))) return true;
    }
  }
  return false;
}

// Next values of the rows that end an episode without its terminated flag:
// the value of each such row's next observation, so the advantage estimation
// can bootstrap the cut-off end from it instead of running on into the next
// episode. Written as RLlib's "values_bootstrapped" column (0 elsewhere).
// Without next observations, or when the module gives no values, nothing is
// written and such ends are bootstrapped with 0.
void record_bootstrap_values(nb::handle model, nb::handle batch, nb::handle device, nb::handle make_tensor,
                             nb::handle float32) {
  BootstrapRows rows = bootstrap_rows(batch);
  if (rows.empty()) return;
  Outputs o = run_module(model, to_device(make_tensor(rows.next_obs, float32), device));
  if (!o.values.is_none()) write_bootstrap_values(batch, rows, host_array(o.values));
}

void compute_forward_pass(nb::handle self, nb::handle policy, nb::handle batch) {
  nb::module_ torch = import("torch");
  nb::module_ np = import("numpy");
  nb::object make_tensor = late("vexor_train.utils.space_kit", "make_tensor");
  nb::object device = hasattr(policy, "device") ? nb::object(policy.attr("device")) : nb::object(nb::str("cpu"));
  nb::object obs_batch = batch[sample_batch("OBS")];
  nb::object model = policy.attr("model");
  nb::object float32 = torch.attr("float32");

  Outputs o;
  nb::object action_logp;
  with_context(torch.attr("no_grad")(), [&] {
    o = run_module(model, to_device(make_tensor(obs_batch, float32), device));
    nb::object dist = action_distribution(policy, model, o.dist_inputs);
    if (!dist.is_none()) {
      nb::object actions = torch.attr("tensor")(batch[sample_batch("ACTIONS")], nb::arg("dtype") = float32,
                                                nb::arg("device") = device);
      nb::object space = self.attr("_action_space");
      if (structured_action_space(space)) {
        if (nb::cast<long>(actions.attr("dim")()) == 1) actions = actions.attr("unsqueeze")(-1);
        actions = import("vexor_core.spaces").attr("unflatten_action_batch")(space, actions)[0];
      }
      action_logp = dist.attr("logp")(actions).attr("cpu")().attr("numpy")();
    } else {
      action_logp = np.attr("zeros")(row_count(batch), nb::arg("dtype") = np.attr("float32"));
    }
    o.dist_inputs = host_array(o.dist_inputs);
    if (!o.values.is_none()) o.values = host_array(o.values);
    if (!o.values.is_none()) record_bootstrap_values(model, batch, device, make_tensor, float32);
  });
  // A module without value predictions cannot be trained: refused for every
  // batch, one row included (whose advantage would otherwise be NaN).
  if (o.values.is_none()) {
    raise(PyExc_AttributeError, kind_name(model) + " forward pass did not return vf_preds");
  }
  nb::object values = np.attr("asarray")(o.values, nb::arg("dtype") = np.attr("float32")).attr("reshape")(-1);
  batch[sample_batch("ACTION_DIST_INPUTS")] = o.dist_inputs;
  batch[sample_batch("ACTION_LOGP")] = action_logp;
  batch[sample_batch("VF_PREDS")] = values;
}

// ------------------------------------------------------------- advantages --

double setting(nb::handle config, const char* key, double fallback) {
  nb::object value = get(config, key, nb::float_(fallback));
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

void compute_gae(nb::handle self, nb::handle batch) {
  nb::object config = self.attr("ppo_config");
  vexor::advantages::GaeSettings s;
  s.gamma = setting(config, "gamma", 0.99);
  s.lambda = setting(config, "lambda", 0.95);
  write_gae_columns(batch, s);
}

// ---------------------------------------------------------------- updates --

nb::object apply_updates(nb::handle self, nb::handle policy, nb::handle batch, nb::handle num_sgd_iter,
                         nb::handle sgd_minibatch_size) {
  return run_ppo_updates(self.attr("ppo_algorithm"), policy, batch, num_sgd_iter, sgd_minibatch_size);
}

}  // namespace

void add_training(PyClass& cls) {
  cls.def("train", &train, nb::arg("episodes"))
      .def("_compute_forward_pass", &compute_forward_pass, nb::arg("policy"), nb::arg("combined_batch"))
      .def("_compute_gae", &compute_gae, nb::arg("combined_batch"))
      .def("_apply_updates", &apply_updates, nb::arg("policy"), nb::arg("combined_batch"), nb::arg("num_sgd_iter"),
           nb::arg("sgd_minibatch_size"));
}

}  // namespace ppo_tutor
