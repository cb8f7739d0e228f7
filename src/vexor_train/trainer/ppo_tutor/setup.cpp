// vexor_train.trainer.ppo_tutor: a self-contained PPO service. A PPOTutor
// builds RLlib's PPO (the system's VexorPPO with the action-masking policy
// module) from an observation space and an action space, trains it from
// lists of episode ledgers, saves policy checkpoints, exports ONNX policy
// files and shuts the framework down.
//
// This file: the module's names, the configuration record, construction and
// set-up. RLlib is optional when the module loads (PPO_AVAILABLE); the
// episode ledger is not.
#include "tutor.hpp"
#include "vexor/bind/args.hpp"
#include "vexor/bind/docs.hpp"

namespace ppo_tutor {

ModuleLogger g_log(kModuleName);
Globals G;

void stop_algorithm(nb::handle algorithm) {
  guarded([&] { algorithm.attr("stop")(); },
          [&](const std::string& text) { g_log.warning("Error stopping PPO algorithm: %s", text.c_str()); });
}

namespace {

void init(nb::handle self, nb::handle ppo_config, nb::handle checkpoint_dir) {
  if (checkpoint_dir.is_none()) refuse_kind(checkpoint_dir, "checkpoint_dir", "str");
  // A copy of the record of its own: the lists inside the module's record
  // are never shared with a tutor.
  nb::object config = import("copy").attr("deepcopy")(G("_DEFAULT_PPO_CONFIG"));
  if (!ppo_config.is_none() && truthy(ppo_config)) config.attr("update")(ppo_config);
  self.attr("ppo_config") = config;
  self.attr("checkpoint_dir") = checkpoint_dir;
  self.attr("ppo_algorithm") = nb::none();
  self.attr("_action_mask_size") = nb::none();
  self.attr("_action_space") = nb::none();
  self.attr("_initialized") = false;
  // Exports scheduled on a running event loop, kept until they finish
  // (the loop itself keeps only weak references to its tasks).
  self.attr("_export_tasks") = nb::steal(PySet_New(nullptr));
}

bool initialize_with_spaces(nb::handle self, nb::handle observation_space, nb::handle action_space) {
  if (!truthy(G("PPO_AVAILABLE"))) {
    g_log.warning("Ray RLlib not available. PPO training disabled.");
    return false;
  }
  return guarded_with_trace(
      [&]() -> bool {
        nb::object act = nb::borrow(action_space);
        if (!isinstance(act, late("vexor_core.spaces", "Space"))) {
          act = late("vexor_core.spaces", "convert_to_vexor_space")(act);
        }
        self.attr("_action_space") = act;
        nb::object mask_size;
        nb::object policy_obs = action_mask_observation_space(observation_space, act, &mask_size);
        self.attr("_action_mask_size") = mask_size;

        PpoClasses classes = load_ppo_classes();
        nb::object config = ppo_configuration(G("PPOConfig"), classes,
                                              rllib_settings(self.attr("ppo_config")), policy_obs, act);

        // A tutor set up again stops its previous algorithm before building
        // the next one: dropped unstopped, its workers and learners would
        // hold their processes and resources (and a new build may wait for
        // those resources).
        nb::object previous = self.attr("ppo_algorithm");
        if (!previous.is_none()) {
          self.attr("ppo_algorithm") = nb::none();
          self.attr("_initialized") = false;
          stop_algorithm(previous);
        }
        self.attr("ppo_algorithm") = config.attr("build")();
        self.attr("_initialized") = true;
        g_log.debug("PPOTutor initialized (obs=%s, action=%s, mask_size=%d)", policy_obs, act,
                    self.attr("_action_mask_size"));
        return true;
      },
      [&](const std::string& text, const std::string& trace) {
        g_log.error("Failed to initialize PPO: %s\n%s", text.c_str(), trace.c_str());
        return false;
      });
}

nb::object get_policy(nb::handle self) { return default_policy(self.attr("ppo_algorithm")); }

}  // namespace

void add_setup(PyClass& cls) {
  cls.def("__init__", &init, nb::arg("ppo_config") = nb::none(),
          nb::arg("checkpoint_dir") = "/tmp/vexor_checkpoints")
      .def_property("initialized", [](nb::handle self) { return self.attr("_initialized"); })
      .def("initialize_with_spaces", &initialize_with_spaces, nb::arg("observation_space"),
           nb::arg("action_space"))
      .def("_get_policy", &get_policy)
      .def_property("action_mask_size", [](nb::handle self) { return self.attr("_action_mask_size"); });
}

}  // namespace ppo_tutor

using namespace ppo_tutor;

NB_MODULE(ppo_tutor, m) {
  m.doc() = "PPOTutor: a self-contained PPO service trained from episode ledgers.";
  G.bind(m);
  register_core_errors();

  // RLlib is optional: without it the module loads and set-up refuses.
  bool available = guarded(
      [&] {
        nb::module_ ppo = import("ray.rllib.algorithms.ppo");
        nb::module_ batch = import("ray.rllib.policy.sample_batch");
        m.attr("PPO") = ppo.attr("PPO");
        m.attr("PPOConfig") = ppo.attr("PPOConfig");
        m.attr("SampleBatch") = batch.attr("SampleBatch");
        m.attr("concat_samples") = batch.attr("concat_samples");
        return true;
      },
      [](const std::string&) { return false; });
  m.attr("PPO_AVAILABLE") = available;
  m.attr("EpisodeLedger") = import("vexor_train.networking.episode_ledger").attr("EpisodeLedger");
  g_log.bind(m);
  m.attr("_DEFAULT_PPO_CONFIG") = ppo_default_settings();

  PyClass cls(m, "PPOTutor");
  cls.doc(
      "A self-contained PPO service: set it up from an observation space and an action space\n"
      "(initialize_with_spaces), train it from lists of episode ledgers (train), save policy\n"
      "checkpoints and export ONNX policy files (save_checkpoint, save_checkpoint_and_export,\n"
      "export_onnx), and release the framework (shutdown).");
  add_setup(cls);
  add_training(cls);
  add_persistence(cls);
  nb::object tutor = cls.finish();
  auto doc = [&](const char* name, const char* text) { vexor::bind::document(tutor, {{name, text}}); };
  doc("initialize_with_spaces",
      "Build the PPO algorithm (VexorPPO with the TorchActionMask module) from an observation space and an\n"
      "action space (package spaces or spaces the package converts). Returns True on success, False on any\n"
      "failure (logged); never raises. A tutor set up again stops its previous algorithm first.");
  doc("train",
      "Train one cycle from a list of EpisodeLedger. Returns a record: status \"success\" with\n"
      "episodes_trained, samples_trained and training_info, or status \"disabled\", \"failed\" or \"error\"\n"
      "with a message. Never raises.");
  doc("save_checkpoint",
      "Write the default policy as a checkpoint directory policy_checkpoint_<seconds> (suffixed _1, _2, ...\n"
      "when taken) under checkpoint_dir, which is created with mode 0700 and refused when it is a symbolic\n"
      "link or owned by another user. Returns the path, or None (logged).");
  doc("save_checkpoint_and_export",
      "Save a checkpoint, point the skill's checkpoint location at it and export the ONNX policy file into\n"
      "it. Completes with the checkpoint path (also when the export failed), or None.");
  doc("export_onnx",
      "Export the ONNX policy file for a skill into its checkpoint location. With no event loop running in\n"
      "this thread, the export runs to its end on a fresh loop and the result says whether it succeeded.\n"
      "Called from code a running loop executes, the export is scheduled on that loop as a task the tutor\n"
      "keeps until it finishes, and True means \"scheduled\": its success or failure is logged when it "
      "ends.");
  doc("shutdown",
      "Stop and drop the algorithm, then shut Ray down for the whole process when it is running.");
}
