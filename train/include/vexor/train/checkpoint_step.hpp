// The checkpoint step of every module that trains a policy in process (the
// v2 episode steward, the legacy episode steward, the PPO tutor): the policy
// state written, the ONNX policy file exported beside it, the folder made
// visible only whole, and the model-update message that names it.
//
// A checkpoint folder is announced to skill nodes, recorded as the latest
// one and handed to the skill as its checkpoint location; a reader that
// finds it half written (a full disk, a failed export) loads a corrupt
// policy. So everything goes into a hidden folder beside the final one,
// is flushed, and is renamed into place last. Any failure removes the hidden
// folder and puts the skill's checkpoint location back: the previous
// checkpoint stays the latest.
//
// The modules keep their own texts and the order of their log lines; what
// their Parts make different (whether an ONNX file is exported, for a skill
// that cannot take a location too, the form of the update message) is an
// option here.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/task.hpp"

namespace vexor::train {

namespace nb = nanobind;
using namespace vexor::bind;

// A checkpoint being written: a hidden folder beside the final one under the
// checkpoint root, renamed into place by commit(). Until then no reader can
// take it for a checkpoint.
class CheckpointWrite {
 public:
  // Creates the root (private to this user, as new_checkpoint_folder does)
  // and the hidden folder; the final name is "policy_checkpoint_<whole
  // seconds of time.time()>", suffixed _1, _2, ... when taken.
  explicit CheckpointWrite(nb::handle checkpoint_dir);
  CheckpointWrite(const CheckpointWrite&) = delete;
  CheckpointWrite& operator=(const CheckpointWrite&) = delete;
  // An uncommitted folder is removed.
  ~CheckpointWrite();

  // Where the files go until commit().
  const std::string& staged() const { return staged_; }
  nb::str staged_text() const { return nb::str(staged_.c_str(), staged_.size()); }

  // policy.export_checkpoint(<the hidden folder>).
  void write_policy_state(nb::handle policy);

  // Points the skill's checkpoint location at the hidden folder, so the ONNX
  // export (which writes into that location) lands in it; the previous
  // location is kept for abandon(). A skill without set_checkpoint_uri keeps
  // its location.
  void point_skill_here(nb::handle skill);

  // The folder's files made unwritable for group and others, flushed, and
  // the folder renamed to its final name; the skill's location, when it was
  // pointed here, then names the final folder. Returns the final path.
  std::string commit();

  // Removes the hidden folder and puts the skill's location back.
  void abandon() noexcept;

 private:
  std::string root_, name_, staged_;
  bool done_ = false;
  nb::object skill_ = nb::none();
  nb::object previous_location_ = nb::none();
  bool location_moved_ = false;
};

// What a module's Part makes different in the step.
struct CheckpointExport {
  // The skill whose ONNX policy file goes into the folder, its agent, and
  // the policy to export; a none skill or policy: no ONNX file.
  nb::object skill = nb::none();
  nb::object agent = nb::none();
  nb::object policy = nb::none();
  // A skill that cannot take a checkpoint location is exported all the same
  // (into the location it has); otherwise it gets no ONNX file.
  bool without_location = false;
};

// Where the step stopped, when it did.
enum class CheckpointFailure { none, policy_state, location, onnx_export, commit };

struct CheckpointOutcome {
  nb::object path = nb::none();  // the whole folder (text), or none
  CheckpointFailure failure = CheckpointFailure::none;
  std::string reason;        // the error's text
  std::string trace;         // its formatted stack trace (a Python error's)
  std::exception_ptr error;  // the error itself
  bool exported = false;     // an ONNX file was written
};

// The whole step: a hidden folder, the policy state, the ONNX file (when
// `onnx` names a skill and a policy), commit. An ordinary failure anywhere
// leaves nothing behind and is described in `outcome`; a cancellation
// cleans up the same way and propagates. Returns the final path or none.
Task<nb::object> write_checkpoint(nb::object policy, nb::object checkpoint_dir, CheckpointExport onnx,
                                  std::shared_ptr<CheckpointOutcome> outcome);

// The same without an ONNX file, run to its end at once (no suspension).
CheckpointOutcome write_policy_checkpoint_whole(nb::handle policy, nb::handle checkpoint_dir);

// ------------------------------------------------------- update message --

// The forms of the update_model body the Parts give.
enum class UpdateForm {
  bare,           // {"type", "model_uri"}
  for_simulator,  // {"type", "model_uri", "sim_id"}
  announced,      // {"type", "model_uri", "episode_steward_id", "timestamp"}
};

// The update_model body naming `path`; `extra` is the sim_id (for_simulator)
// or the steward's id (announced).
nb::dict model_update_body(UpdateForm form, nb::handle path, nb::handle extra = nb::none());

}  // namespace vexor::train
