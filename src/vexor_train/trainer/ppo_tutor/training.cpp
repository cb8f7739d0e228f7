// One training cycle of the PPO tutor: the episode ledgers become one
// training batch, the policy's forward pass and the advantage estimation
// complete it, and the PPO updates consume it.
#include "tutor.hpp"
#include "vexor/bind/unpack.hpp"
#include "vexor/train/advantages.hpp"
#include "vexor/train/ppo_cycle.hpp"

namespace ppo_tutor {

namespace {

// Runs one cycle and reports each early stop as a status record instead of raising it: "disabled"
// before set-up, "failed" when there is nothing to train on, "error" for a missing policy or an
// exception inside the guarded body.
nb::object train(nb::handle self, nb::handle episodes) {
  // Construction and shutdown leave both fields in the not-ready state, and only a completed build
  // sets both.
  if (!truthy(self.attr("_initialized")) || self.attr("ppo_algorithm").is_none()) {
    return status_record("disabled", "PPO not initialized");
  }
  return guarded_with_trace(
      [&]() -> nb::object {
        nb::object policy = self.attr("_get_policy")();
        if (policy.is_none()) return status_record("error", "No policy available");

        // Both values were stored by initialize_with_spaces, so the ledgers are converted for the
        // same action space the policy was built with.
        nb::object mask_size = self.attr("_action_mask_size"), action_space = self.attr("_action_space");
        EpisodeBatches made = episode_batches(episodes, [&](nb::handle episode) {
          return episode.attr("to_sample_batch")(nb::arg("mask_size") = mask_size,
                                                 nb::arg("action_space") = action_space);
        });
        if (made.batches.size() == 0) return status_record("failed", "No valid episodes for training");

        nb::object combined = G("concat_samples")(made.batches);
        // Stops before the policy runs on a batch without rows.
        if (combined.is_none() || row_count(combined) == 0) {
          return status_record("failed", "Failed to build training batch");
        }

        // Neither call returns anything used here: both write their columns into combined itself.
        // The forward pass goes first because advantage estimation needs value estimates.
        self.attr("_compute_forward_pass")(policy, combined);
        self.attr("_compute_gae")(combined);

        nb::object config = self.attr("ppo_config");
        // The defaults apply only when the key is absent from the tutor's record: with
        // num_sgd_iter at 5 and no sgd_minibatch_size, the updates get 5 and 128.
        nb::object num_sgd_iter = py_int(get(config, "num_sgd_iter", nb::int_(10)));
        nb::object sgd_minibatch_size = py_int(get(config, "sgd_minibatch_size", nb::int_(128)));
        nb::object result = self.attr("_apply_updates")(policy, combined, num_sgd_iter, sgd_minibatch_size);
        // Unpacked as a pair: anything else is an error of the cycle.
        auto [info, _] = unpack<2>(result);

        // Counts the batches made, not the episodes passed in, and this is the number the success
        // record reports.
        long long kept = static_cast<long long>(made.batches.size());
        g_log.debug("PPO training completed: %d samples from %d episodes", made.rows, kept);
        return success_record(kept, made.rows, info);
      },
      [&](const std::string& text, const std::string& trace) -> nb::object {
        // The trace goes to the log only; the caller's record carries just the error text.
        g_log.error("PPO training error: %s\n%s", text.c_str(), trace.c_str());
        return status_record("error", text);
      });
}

// The actions reach the distribution as float32, unflattened for a
// dictionary or tuple action space.
void compute_forward_pass(nb::handle self, nb::handle policy, nb::handle batch) {
  nb::object make_tensor = late("vexor_train.utils.space_kit", "make_tensor");
  BehaviourOptions options;
  options.float_actions = true;
  options.action_space = self.attr("_action_space");
  // SampleBatch is set on the module only when RLlib was imported. Through train this holds, since
  // set-up refuses without RLlib and the cycle then stops as "disabled".
  write_behaviour_columns(policy, batch, getitem(batch, G("SampleBatch").attr("OBS")),
                          policy_pass(policy, policy_device(policy), make_tensor), options);
}

// The settings are derived from ppo_config on each call, so a change to the record counts from the
// next cycle.
void compute_gae(nb::handle self, nb::handle batch) {
  write_gae_columns(batch, gae_settings(self.attr("ppo_config")));
}

// The result has to unpack as a pair, of which train keeps the first item as its training info.
nb::object apply_updates(nb::handle self, nb::handle policy, nb::handle batch, nb::handle num_sgd_iter,
                         nb::handle sgd_minibatch_size) {
  return run_ppo_updates(self.attr("ppo_algorithm"), policy, batch, num_sgd_iter, sgd_minibatch_size);
}

}  // namespace

// The three underscored names must stay as train spells them, because it reaches these steps as
// attributes of self.
void add_training(PyClass& cls) {
  cls.def("train", &train, nb::arg("episodes"))
      .def("_compute_forward_pass", &compute_forward_pass, nb::arg("policy"), nb::arg("combined_batch"))
      .def("_compute_gae", &compute_gae, nb::arg("combined_batch"))
      .def("_apply_updates", &apply_updates, nb::arg("policy"), nb::arg("combined_batch"),
           nb::arg("num_sgd_iter"), nb::arg("sgd_minibatch_size"));
}

}  // namespace ppo_tutor
