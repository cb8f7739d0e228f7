// The checkpoint step: hidden folder, policy state, ONNX file, rename into
// place; the update message that names the result.
#include "vexor/train/checkpoint_step.hpp"

#include "vexor/bind/trace.hpp"
#include "vexor/errors.hpp"
#include "vexor/private_dir.hpp"

namespace vexor::train {

namespace pd = vexor::private_dir;

// ----------------------------------------------------------- the folder --

CheckpointWrite::CheckpointWrite(nb::handle checkpoint_dir) {
  root_ = py_str(late("os", "fspath")(checkpoint_dir));
  name_ = "policy_checkpoint_" + std::to_string(as_int(py_int(late("time", "time")())));
  try {
    pd::ensure_private_root(root_);
    // Hidden and marked, so no lister takes it for a checkpoint.
    staged_ = pd::create_unique_dir(root_, "." + name_ + ".part");
  } catch (const vexor::Error& e) {
    raise_core_error(e);
  }
}

CheckpointWrite::~CheckpointWrite() {
  if (!done_) pd::remove_tree(staged_);
}

void CheckpointWrite::write_policy_state(nb::handle policy) {
  policy.attr("export_checkpoint")(staged_text());
}

void CheckpointWrite::point_skill_here(nb::handle skill) {
  if (skill.is_none() || !hasattr(skill, "set_checkpoint_uri")) return;
  skill_ = nb::borrow(skill);
  if (hasattr(skill, "get_checkpoint_uri")) previous_location_ = skill.attr("get_checkpoint_uri")();
  location_moved_ = true;
  skill.attr("set_checkpoint_uri")(staged_text());
}

std::string CheckpointWrite::commit() {
  try {
    pd::seal_tree(staged_);
    pd::sync_tree(staged_);
  } catch (const vexor::Error& e) {
    raise_core_error(e);
  }
  // The first free name: one taken (a save in the same second) is never
  // written into or replaced. The root is this user's own (0700), so no one
  // else takes the name between the test and the rename.
  nb::object exists = late("os.path", "lexists");
  const std::string base = (!root_.empty() && root_.back() == '/') ? root_ + name_ : root_ + "/" + name_;
  std::string final_path = base;
  for (unsigned long suffix = 1; truthy(exists(nb::str(final_path.c_str(), final_path.size()))); ++suffix)
    final_path = base + "_" + std::to_string(suffix);
  late("os", "rename")(staged_text(), nb::str(final_path.c_str(), final_path.size()));
  done_ = true;
  try {
    pd::sync_dir(root_);
  } catch (const vexor::Error& e) {
    // Renamed already: the folder is whole, only not yet sure to outlive a
    // crash; it is taken back so that nothing names it.
    pd::remove_tree(final_path);
    raise_core_error(e);
  }
  if (location_moved_) {
    location_moved_ = false;
    skill_.attr("set_checkpoint_uri")(nb::str(final_path.c_str(), final_path.size()));
  }
  return final_path;
}

void CheckpointWrite::abandon() noexcept {
  if (!done_) pd::remove_tree(staged_);
  done_ = true;
  if (!location_moved_) return;
  location_moved_ = false;
  // Put back even when the skill refuses: the failure being reported is the
  // write's, not this one's.
  try {
    skill_.attr("set_checkpoint_uri")(previous_location_);
  } catch (nb::python_error& e) {
    e.discard_as_unraisable(__func__);
  } catch (...) {
  }
}

// ------------------------------------------------------------- the step --

namespace {

// Fills `outcome` from an ordinary failure; anything else is rethrown.
void describe(CheckpointOutcome& outcome, CheckpointFailure where, std::exception_ptr error) {
  outcome.failure = where;
  outcome.error = error;
  try {
    std::rethrow_exception(error);
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
    outcome.reason = error_text(e);
    outcome.trace = formatted_trace(e);
  } catch (std::exception& e) {
    outcome.reason = e.what();
  }
}

}  // namespace

Task<nb::object> write_checkpoint(nb::object policy, nb::object checkpoint_dir, CheckpointExport onnx,
                                  std::shared_ptr<CheckpointOutcome> outcome) {
  CheckpointFailure where = CheckpointFailure::policy_state;
  std::exception_ptr failed;
  std::unique_ptr<CheckpointWrite> write;
  try {
    write = std::make_unique<CheckpointWrite>(checkpoint_dir);
    write->write_policy_state(policy);
    nb::object skill = onnx.skill;
    bool takes_location = !skill.is_none() && hasattr(skill, "set_checkpoint_uri");
    if (!skill.is_none() && !onnx.policy.is_none() && (takes_location || onnx.without_location)) {
      where = CheckpointFailure::location;
      write->point_skill_here(skill);
      where = CheckpointFailure::onnx_export;
      nb::object exporter = late("vexor_train.utils.onnx_aide", "export_policy_and_skill_to_onnx");
      co_await exporter(onnx.policy, skill, onnx.agent);
      outcome->exported = true;
    }
    where = CheckpointFailure::commit;
    std::string path = write->commit();
    outcome->path = nb::str(path.c_str(), path.size());
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    if (write) write->abandon();
    outcome->exported = false;
    describe(*outcome, where, failed);  // a cancellation goes on from here
    co_return nb::none();
  }
  co_return outcome->path;
}

CheckpointOutcome write_policy_checkpoint_whole(nb::handle policy, nb::handle checkpoint_dir) {
  CheckpointOutcome outcome;
  CheckpointFailure where = CheckpointFailure::policy_state;
  try {
    CheckpointWrite write(checkpoint_dir);
    write.write_policy_state(policy);
    where = CheckpointFailure::commit;
    std::string path = write.commit();
    outcome.path = nb::str(path.c_str(), path.size());
  } catch (...) {
    describe(outcome, where, std::current_exception());
  }
  return outcome;
}

// ------------------------------------------------------- update message --

nb::dict model_update_body(UpdateForm form, nb::handle path, nb::handle extra) {
  nb::dict body;
  body["type"] = "update_model";
  body["model_uri"] = path;
  if (form == UpdateForm::for_simulator) body["sim_id"] = extra;
  if (form == UpdateForm::announced) {
    body["episode_steward_id"] = extra;
    body["timestamp"] = late("time", "time")();
  }
  return body;
}

}  // namespace vexor::train
