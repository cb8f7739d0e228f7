// Policy checkpoints, ONNX export and shutdown of the PPO tutor.
#include "tutor.hpp"
#include "vexor/train/checkpoint_step.hpp"

namespace ppo_tutor {

namespace {

nb::object skill_name(nb::handle skill) { return skill.attr("get_name")(); }

nb::object save_checkpoint(nb::handle self) {
  if (self.attr("ppo_algorithm").is_none()) return nb::none();
  return guarded_with_trace(
      [&]() -> nb::object {
        nb::object policy = self.attr("_get_policy")();
        if (policy.is_none()) {
          g_log.error("Could not find default policy to export.");
          return nb::none();
        }
        CheckpointOutcome outcome = write_policy_checkpoint_whole(policy, self.attr("checkpoint_dir"));
        if (outcome.error) std::rethrow_exception(outcome.error);
        g_log.debug("Saved policy checkpoint: %s", outcome.path);
        return outcome.path;
      },
      [&](const std::string& text, const std::string&) -> nb::object {
        g_log.error("Failed to save checkpoint: %s", text.c_str());
        return nb::none();
      });
}

nb::object onnx_export() { return late("vexor_train.utils.onnx_aide", "export_policy_and_skill_to_onnx"); }

// The checkpoint and its ONNX file as one whole folder: a failed export
// leaves no folder and the skill's location as it was.
Task<nb::object> save_checkpoint_and_export(nb::object self, nb::object skill, nb::object agent) {
  if (skill.is_none()) co_return self.attr("save_checkpoint")();
  if (self.attr("ppo_algorithm").is_none()) co_return nb::none();
  nb::object policy = self.attr("_get_policy")();
  if (policy.is_none()) {
    g_log.error("Could not find default policy to export.");
    co_return nb::none();
  }
  CheckpointExport onnx;
  onnx.skill = skill;
  onnx.agent = agent;
  onnx.policy = policy;
  onnx.without_location = true;
  auto outcome = std::make_shared<CheckpointOutcome>();
  nb::object path = co_await write_checkpoint(policy, self.attr("checkpoint_dir"), onnx, outcome);
  switch (outcome->failure) {
    case CheckpointFailure::none:
      g_log.debug("Saved policy checkpoint: %s", path);
      g_log.info("Exported ONNX policy for skill '%s' to '%s'", skill_name(skill), path);
      break;
    case CheckpointFailure::location:
      std::rethrow_exception(outcome->error);  // the skill refused its location
    case CheckpointFailure::onnx_export:
      g_log.error("Failed to export ONNX for skill '%s': %s", skill_name(skill), outcome->reason.c_str());
      break;
    default:
      g_log.error("Failed to save checkpoint: %s", outcome->reason.c_str());
  }
  co_return path;
}

// Completion of an export scheduled on a running loop: its outcome is
// logged, and the tutor lets go of the task.
void export_finished(nb::handle tasks, nb::handle skill, nb::handle task) {
  PySet_Discard(tasks.ptr(), task.ptr());
  guarded(
      [&] {
        if (truthy(task.attr("cancelled")())) {
          g_log.warning("ONNX export for skill '%s' was cancelled", skill_name(skill));
          return;
        }
        nb::object error = task.attr("exception")();
        if (error.is_none()) {
          g_log.info("Exported ONNX policy for skill '%s'", skill_name(skill));
        } else {
          g_log.error("Failed to export ONNX for skill '%s': %s", skill_name(skill), py_str(error).c_str());
        }
      },
      [&](const std::string& text) { g_log.error("Failed to export ONNX: %s", text.c_str()); });
}

bool export_onnx(nb::handle self, nb::handle skill, nb::handle agent) {
  if (self.attr("ppo_algorithm").is_none() || skill.is_none()) return false;
  return guarded_with_trace(
      [&]() -> bool {
        nb::object exporter = onnx_export();
        nb::object policy = self.attr("_get_policy")();
        if (policy.is_none()) return false;
        nb::module_ asyncio = import("asyncio");
        nb::object running = asyncio.attr("_get_running_loop")();
        if (!running.is_none()) {
          // Called from code the loop is running: waiting here would block
          // the loop the export needs, so the export becomes a task. The
          // tutor keeps it until it finishes and logs its outcome then; true
          // means "scheduled".
          nb::object task = running.attr("create_task")(exporter(policy, skill, agent));
          nb::object tasks = self.attr("_export_tasks");
          if (PySet_Add(tasks.ptr(), task.ptr()) < 0) throw nb::python_error();
          nb::object done = nb::cpp_function(
              [tasks, skill = nb::borrow(skill)](nb::handle t) { export_finished(tasks, skill, t); });
          task.attr("add_done_callback")(done);
          return true;
        }
        // No loop is running in this thread (a synchronous caller, also
        // after an earlier asyncio.run has ended): a fresh loop runs the
        // export to its end and is closed again.
        nb::object loop = asyncio.attr("new_event_loop")();
        std::exception_ptr failed;
        try {
          loop.attr("run_until_complete")(exporter(policy, skill, agent));
        } catch (...) {
          failed = std::current_exception();
        }
        loop.attr("close")();
        if (failed) std::rethrow_exception(failed);
        g_log.info("Exported ONNX policy for skill '%s'", skill_name(skill));
        return true;
      },
      [&](const std::string& text, const std::string&) {
        g_log.error("Failed to export ONNX for skill '%s': %s", skill_name(skill), text.c_str());
        return false;
      });
}

void shutdown(nb::handle self) {
  nb::object algorithm = self.attr("ppo_algorithm");
  self.attr("ppo_algorithm") = nb::none();
  self.attr("_initialized") = false;
  // Stopped, not only dropped: its workers and learners end with it.
  if (!algorithm.is_none()) stop_algorithm(algorithm);
  guarded(
      [&] {
        nb::module_ ray = import("ray");
        if (!truthy(ray.attr("is_initialized")())) return;
        ray.attr("shutdown")();
        g_log.debug("Ray shut down successfully.");
      },
      [&](const std::string& text) { g_log.warning("Error shutting down Ray: %s", text.c_str()); });
}

}  // namespace

void add_persistence(PyClass& cls) {
  cls.def("save_checkpoint", &save_checkpoint)
      .def("export_onnx", &export_onnx, nb::arg("skill"), nb::arg("agent") = nb::none())
      .def_async("save_checkpoint_and_export", &save_checkpoint_and_export, nb::arg("skill") = nb::none(),
                 nb::arg("agent") = nb::none())
      .def("shutdown", &shutdown);
}

}  // namespace ppo_tutor
