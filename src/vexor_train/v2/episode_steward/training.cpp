// The in-process PPO of the steward: its set-up from the known spaces, the
// training cycle (batch, forward pass, advantages, updates), the policy
// checkpoint with its ONNX file and model update, and the training trigger
// that runs a cycle and restarts collection after it.
//
// The policy operations of a cycle are the steward's own (ppo.cpp), called
// through the instance; advantages come from the shared estimation.
#include <set>

#include "steward.hpp"
#include "vexor/bind/trace.hpp"
#include "vexor/heap.hpp"
#include "vexor/train/advantages.hpp"
#include "vexor/train/checkpoint_step.hpp"
#include "vexor/train/ppo_cycle.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

nb::object sample_batch(const char* column) { return G().names("SampleBatch").attr(column); }

void set_pause(nb::handle self, bool on) {
  LockHold hold(attr(self, "policy_update_lock"));
  set_attr(self, "is_policy_updating", nb::bool_(on));
}

// Advantages and value targets restart at every change of episode id, so no
// episode's end borrows the value or advantage of the next episode's start.
void compute_gae(nb::handle self, nb::handle batch) {
  write_gae_columns(batch, gae_settings(attr(self, "ppo_config")));
}

// -------------------------------------------------------- training cycle --

// The forward pass and the distribution are the steward's own operations,
// called through the instance so that a subclass's replacement is used.
PolicyPass steward_pass(nb::handle self, nb::handle policy, nb::handle device) {
  nb::object s = nb::borrow(self), p = nb::borrow(policy), d = nb::borrow(device);
  PolicyPass pass;
  pass.forward = [s, p, d](nb::handle obs) {
    nb::object pair = s.attr("_forward_policy_model")(p, obs, d);
    PolicyOutputs o;
    o.dist_inputs = getitem(pair, nb::int_(0));
    o.values = getitem(pair, nb::int_(1));
    return o;
  };
  pass.distribution = [s, p](nb::handle inputs) { return s.attr("_build_policy_action_dist")(p, inputs); };
  return pass;
}

// The behaviour columns: the distribution inputs always from a forward pass
// over the whole batch; log-probabilities and value predictions as
// collected when the batch holds both, else from that pass.
void forward_columns(nb::handle self, nb::handle policy, nb::handle combined, nb::handle obs_batch) {
  BehaviourOptions options;
  options.keep_collected = true;
  options.action_space = attr(self, "action_space");
  options.announce = [](bool collected) {
    if (collected) {
      log().debug("Using collected action_logp and vf_preds from behavior policy");
    } else {
      log().debug("Computing action_logp and vf_preds via forward pass");
    }
  };
  write_behaviour_columns(policy, combined, obs_batch, steward_pass(self, policy, policy_device(policy)),
                          options);
}

Task<nb::object> checkpoint_after_updates(nb::object self, nb::object policy, nb::dict trained);

Task<nb::object> cycle(nb::object self, nb::object episodes) {
  log().debug("Starting PPO training with %s episodes", nb::int_(nb::len(episodes)));
  nb::object action_space = attr(self, "action_space");
  EpisodeBatches made = episode_batches(
      episodes, [&](nb::handle episode) { return episode.attr("to_sample_batch")(action_space); });
  long long total = made.rows;
  if (made.batches.size() == 0) {
    log().warning("No valid sample batches for training");
    co_return status_record("failed", "No valid episodes for training");
  }
  nb::object combined = G().names("concat_samples")(made.batches);
  if (combined.is_none()) {
    log().warning("concat_samples returned None");
    co_return status_record("failed", "Failed to concatenate batches");
  }
  log().debug("Combined batch size: %s samples", nb::int_(row_count(combined)));

  nb::object obs = combined[sample_batch("OBS")];
  if (hasattr(obs, "asdict")) obs = obs.attr("asdict")();
  nb::object obs_values = is_dict(obs) ? obs["observation"] : obs;
  nb::object shape = np_attr("asarray")(obs_values).attr("shape");
  Py_ssize_t ndim = nb::len(shape);
  if (ndim < 2 || as_int(shape[ndim - 1]) == 0) {
    log().error("Combined PPO batch has invalid observation shape: %s", shape);
    co_return status_record("failed", "Invalid observation batch shape for PPO training: " + py_str(shape));
  }

  nb::object algorithm = attr(self, "ppo_algorithm");
  nb::object policy = default_policy(algorithm);
  if (policy.is_none()) {
    log().error("Could not get policy from algorithm");
    co_return status_record("error", "No policy available");
  }

  forward_columns(self, policy, combined, obs);
  attr(self, "_compute_gae")(combined);
  log().debug("Computed action logits, value predictions, and GAE for %s samples",
              nb::int_(row_count(combined)));

  nb::object num_sgd_iter = algorithm_setting(algorithm, "num_sgd_iter", 10);
  nb::object minibatch = algorithm_setting(algorithm, "sgd_minibatch_size", 128);
  nb::object pair = attr(self, "_run_ppo_updates")(
      nb::arg("policy") = policy, nb::arg("combined_batch") = combined,
      nb::arg("num_sgd_iter") = num_sgd_iter, nb::arg("sgd_minibatch_size") = minibatch);
  nb::object training_result = getitem(pair, nb::int_(0));
  long long steps = as_int(getitem(pair, nb::int_(1))), iters = as_int(num_sgd_iter);
  log().debug(
      "PPO training completed: %s samples, %s episodes, %s epochs × %s minibatches = %s gradient steps",
      nb::int_(total), nb::int_(nb::len(episodes)), num_sgd_iter,
      nb::int_(std::max(1LL, steps / std::max(1LL, iters))), nb::int_(steps));

  set_attr(self, "training_samples_collected", nb::int_(0));
  set_attr(self, "_last_logged_sample_bucket", nb::int_(0));
  nb::dict trained = success_record(static_cast<long long>(nb::len(episodes)), total, training_result);
  co_return co_await checkpoint_after_updates(self, policy, trained);
}

// The checkpoint of a cycle whose updates are applied: policy state and ONNX
// file written whole or not at all. Whatever happens here, the record keeps
// what was trained, so the cycle's episodes count as used; it says when no
// checkpoint was written, and why.
Task<nb::object> checkpoint_after_updates(nb::object self, nb::object policy, nb::dict trained) {
  nb::object skill = attr(self, "skill");
  CheckpointExport onnx;
  if (!skill.is_none() && hasattr(skill, "set_checkpoint_uri")) {
    onnx.skill = skill;
    onnx.agent = attr(self, "agent");
    onnx.policy = policy;
  }
  auto outcome = std::make_shared<CheckpointOutcome>();
  log().debug("[_save_checkpoint] Starting checkpoint save...");
  nb::object path = co_await write_checkpoint(policy, attr(self, "checkpoint_dir"), onnx, outcome);
  nb::dict result;
  if (outcome->failure == CheckpointFailure::onnx_export || outcome->failure == CheckpointFailure::location) {
    log().error("Failed to export ONNX policy for skill '%s': %s", skill.attr("get_name")(), outcome->reason);
    result = status_record("failed", "Failed to export ONNX policy: " + outcome->reason);
  } else if (outcome->failure != CheckpointFailure::none) {
    log().error("[_save_checkpoint] Failed to save checkpoint: %s", outcome->reason);
    if (!outcome->trace.empty()) late("sys", "stderr").attr("write")(nb::str(outcome->trace.c_str()));
    result = status_record("success", "Checkpoint not written: " + outcome->reason);
  } else {
    log().debug("Saved policy checkpoint to: %s", path);
    set_attr(self, "_latest_checkpoint_path", path);
    if (outcome->exported)
      log().info("Exported ONNX policy for skill '%s' to '%s'", skill.attr("get_name")(), path);
    co_await attr(self, "_publish_model_update")(path);
    result = nb::dict();
  }
  // status (and message) first, then what was trained.
  nb::object status =
      result.contains("status") ? nb::object(result["status"]) : nb::object(nb::str("success"));
  nb::dict record;
  record["status"] = status;
  if (result.contains("message")) record["message"] = result["message"];
  for (auto [key, value] : trained) {
    if (!record.contains(key)) record[key] = value;
  }
  record["checkpoint_path"] = path;
  co_return record;
}

Task<nb::object> perform_ppo_training(nb::object self, nb::object episodes) {
  if (!truthy(attr(self, "enable_ppo_training")) || attr(self, "ppo_algorithm").is_none()) {
    co_return status_record("disabled", "PPO training not enabled");
  }
  set_pause(self, true);
  nb::object result;
  std::optional<std::string> failed;
  std::string trace;
  try {
    {
      LockHold hold(attr(self, "training_lock"));
      result = co_await cycle(self, episodes);
    }
    set_pause(self, false);
    log().debug("PPO training completed, resuming action forwarding");
  } catch (nb::python_error& e) {
    set_pause(self, false);
    log().debug("PPO training completed, resuming action forwarding");
    if (!is_exception(e)) throw;  // a cancellation goes on
    failed = error_text(e);
    trace = formatted_trace(e);
  } catch (std::exception& e) {
    set_pause(self, false);
    log().debug("PPO training completed, resuming action forwarding");
    failed = e.what();
  }
  if (failed) {
    log().error("Error during PPO training: %s\n%s", *failed, trace);
    set_pause(self, false);
    co_return status_record("error", *failed);
  }
  co_return result;
}

// ------------------------------------------------------------ checkpoints --

nb::object save_checkpoint_now(nb::handle self) {
  log().debug("[_save_checkpoint] Starting checkpoint save...");
  nb::object algorithm = attr(self, "ppo_algorithm");
  if (algorithm.is_none()) {
    log().warning("[_save_checkpoint] No ppo_algorithm available");
    return nb::none();
  }
  return guarded_with_trace(
      [&]() -> nb::object {
        nb::object policy = algorithm.attr("get_policy")("default_policy");
        log().debug("[_save_checkpoint] Got policy: %s", policy);
        if (policy.is_none()) {
          log().error("[_save_checkpoint] No default_policy found in algorithm");
          policy = algorithm.attr("get_policy")();
          log().debug("[_save_checkpoint] Got policy without name: %s", policy);
          if (policy.is_none()) return nb::none();
        }
        CheckpointOutcome outcome = write_policy_checkpoint_whole(policy, attr(self, "checkpoint_dir"));
        if (outcome.error) std::rethrow_exception(outcome.error);
        log().debug("[_save_checkpoint] Checkpoint files: %s", late("os", "listdir")(outcome.path));
        log().debug("Saved policy checkpoint to: %s", outcome.path);
        return outcome.path;
      },
      [&](const std::string& text, const std::string& trace) -> nb::object {
        log().error("[_save_checkpoint] Failed to save checkpoint: %s", text);
        if (!trace.empty()) late("sys", "stderr").attr("write")(nb::str(trace.c_str(), trace.size()));
        return nb::none();
      });
}

// No suspension point: the save runs to its end once started.
Task<nb::object> save_checkpoint(nb::object self) { co_return save_checkpoint_now(self); }

// ------------------------------------------------- sends that failed --
//
// A model update or a training result that Redis did not take is kept and
// sent again from the run loop until it goes through; a newer one of the
// same kind replaces it (the skill nodes want the latest model only).

constexpr double kFirstResendSeconds = 1.0;
constexpr double kLongestResendSeconds = 10.0;

struct Undelivered {
  const char* what;  // for the log line
  const char* key;   // its entry in _undelivered
};
constexpr Undelivered kModelUpdate{"model update", "model_update"};
constexpr Undelivered kTrainingResult{"training result", "training_result"};

nb::object undelivered(nb::handle self) { return own_dict(self, "_undelivered"); }

// (body, correlation id or none, stream, attempts so far, next try at)
void keep_undelivered(nb::handle self, const Undelivered& kind, nb::handle body, nb::handle correlation,
                      nb::handle topic) {
  undelivered(self)[kind.key] =
      nb::make_tuple(body, correlation, topic, nb::int_(1), nb::float_(now() + kFirstResendSeconds));
}

void forget_undelivered(nb::handle self, const Undelivered& kind) {
  nb::object pending = undelivered(self);
  if (contains(pending, kind.key)) PyDict_DelItemString(pending.ptr(), kind.key);
}

Task<bool> send(nb::object self, nb::object body, nb::object correlation, nb::object topic) {
  std::optional<std::string> failed;
  try {
    co_await attr(self, "publish_message")(body, nb::arg("correlation_id") = correlation,
                                           nb::arg("output_topic") = topic);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  co_return !failed;
}

Task<nb::object> publish_model_update(nb::object self, nb::object checkpoint_path) {
  text_arg(checkpoint_path, "checkpoint_path");
  // This update replaces one still waiting to be sent again.
  forget_undelivered(self, kModelUpdate);
  std::optional<std::string> failed;
  nb::object body, correlation, topic;
  try {
    body = model_update_body(UpdateForm::announced, checkpoint_path, attr(self, "episode_steward_id"));
    std::string text = "model-update-" + std::to_string(static_cast<long long>(now()));
    correlation = nb::str(text.c_str());
    topic = attr(self, "model_update_topic");
    co_await attr(self, "publish_message")(body, nb::arg("correlation_id") = correlation,
                                           nb::arg("output_topic") = topic);
    log().debug("Published model update to skill nodes: %s", checkpoint_path);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) {
    log().error("Failed to publish model update: %s", *failed);
    if (body.is_valid() && topic.is_valid()) keep_undelivered(self, kModelUpdate, body, correlation, topic);
  }
  co_return nb::none();
}

nb::object latest_checkpoint_path(nb::handle self) {
  LockHold hold(attr(self, "training_lock"));
  return attr(self, "_latest_checkpoint_path");
}

// ------------------------------------------------------- training trigger --

// Learner statistics in plain JSON values: NumPy and torch scalars and
// arrays become numbers and lists, tuples lists, keys text.
nb::object json_safe(nb::handle v) {
  RecursionGuard level(" while converting training statistics");
  if (is_dict(v) || hasattr(v, "items")) {
    nb::dict out;
    for (nb::handle item : v.attr("items")()) {
      nb::object key = nb::borrow(item[0]);
      if (!PyUnicode_Check(key.ptr()) && !PyLong_Check(key.ptr()) && !PyFloat_Check(key.ptr()) &&
          !key.is_none() && !PyBool_Check(key.ptr())) {
        key = nb::str(key);
      }
      out[key] = json_safe(item[1]);
    }
    return out;
  }
  if (PyTuple_Check(v.ptr()) || PyList_Check(v.ptr()) || PyAnySet_Check(v.ptr())) {
    nb::list out;
    for (nb::handle m : v) out.append(json_safe(m));
    return out;
  }
  if (PyUnicode_Check(v.ptr()) || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
      v.is_none()) {
    return nb::borrow(v);
  }
  if (hasattr(v, "tolist")) return json_safe(v.attr("tolist")());
  if (hasattr(v, "item")) return json_safe(v.attr("item")());
  return nb::str(v);
}

// The simulator of every ledger in the table: the first non-empty "sim_id"
// of its joined steps (skill half first) or, for a ledger without joined
// steps, of its simulator and skill halves.
std::vector<std::string> simulators_in_table(nb::handle self) {
  std::set<std::string> ids;
  auto take = [&](nb::handle half) -> bool {
    if (!is_dict(half)) return false;
    nb::object id = get(half, G().k.sim_id.get());
    if (!truthy(id)) {
      nb::object result = get(half, G().k.result.get());
      if (is_dict(result)) id = get(result, G().k.sim_id.get());
    }
    if (!truthy(id)) return false;
    ids.insert(py_str(id));
    return true;
  };
  LockHold hold(attr(self, "episode_lock"));
  for (nb::handle ledger : attr(self, "episodes").attr("values")()) {
    bool found = false;
    for (nb::handle record : ledger.attr("steps").attr("values")()) {
      if (take(get(record, G().k.skill_data.get())) || take(get(record, G().k.sim_data.get()))) {
        found = true;
        break;
      }
    }
    for (const char* halves : {"sim_data", "skill_data"}) {
      if (found) break;
      for (nb::handle half : ledger.attr(halves).attr("values")()) {
        if (take(half)) {
          found = true;
          break;
        }
      }
    }
  }
  return {ids.begin(), ids.end()};
}

// After a cycle, whatever its outcome, every simulator with a ledger in the
// table gets a fresh episode: its actions were dropped while the policy was
// updated, so without a reset it would wait for a command that never comes.
// After a success the table is emptied first; after a failure its finished
// episodes stay for the next cycle and the open ones, replaced by the resets,
// leave it.
Task<nb::object> restart_collection(nb::object self, bool success) {
  std::vector<std::string> sims = simulators_in_table(self);
  {
    LockHold hold(attr(self, "episode_lock"));
    nb::object episodes = attr(self, "episodes");
    if (success) {
      for (nb::handle id : episodes) remember_retired(self, id);
      episodes.attr("clear")();
    } else {
      nb::list open;
      for (auto [id, ledger] : checked<nb::dict>(episodes, "episodes")) {
        if (!truthy(ledger.attr("is_complete"))) open.append(id);
      }
      for (nb::handle id : open) {
        remember_retired(self, id);
        PyDict_DelItem(episodes.ptr(), id.ptr());
      }
    }
  }
  if (success) {
    LockHold hold(attr(self, "batch_lock"));
    set_attr(self, "current_batch_steps", nb::int_(0));
    attr(self, "paused_episodes").attr("clear")();
    attr(self, "acknowledged_inference_nodes").attr("clear")();
  }
  set_attr(self, "_last_progress_log_ts", nb::float_(now()));
  if (sims.empty()) {
    log().warning("[EpisodeSteward] PPO update completed but no active sim ids were captured for reset.");
  }
  for (const std::string& sim : sims)
    co_await attr(self, "send_reset_to_sim")(nb::str(sim.c_str(), sim.size()));
  co_return nb::none();
}

bool threshold_reached(nb::handle self) {
  LockHold hold(attr(self, "training_lock"));
  if (truthy(attr(self, "_training_in_progress"))) return false;
  return ge(attr(self, "training_samples_collected"), attr(self, "ppo_training_samples"));
}

bool claim_cycle(nb::handle self) {
  LockHold hold(attr(self, "training_lock"));
  if (truthy(attr(self, "_training_in_progress"))) return false;
  set_attr(self, "_training_in_progress", nb::bool_(true));
  return true;
}

nb::list trainable_episodes(nb::handle self) {
  LockHold hold(attr(self, "episode_lock"));
  nb::list complete, any;
  for (nb::handle ledger : attr(self, "episodes").attr("values")()) {
    if (as_int(ledger.attr("get_step_count")()) <= 0) continue;
    any.append(ledger);
    if (truthy(ledger.attr("is_complete"))) complete.append(ledger);
  }
  if (complete.size() > 0) {
    set_attr(self, "_logged_in_progress_fallback", nb::bool_(false));
    return complete;
  }
  if (any.size() == 0) {
    log().warning("[EpisodeSteward] Sample threshold reached but no trainable episodes are available.");
  } else if (!truthy(attr(self, "_logged_in_progress_fallback"))) {
    log().warning(
        "[EpisodeSteward] Sample threshold reached with no completed episodes; training on in-progress "
        "episodes.");
    set_attr(self, "_logged_in_progress_fallback", nb::bool_(true));
  }
  return any;
}

Task<nb::object> run_trigger(nb::object self) {
  nb::list chosen = trainable_episodes(self);
  if (chosen.size() == 0) co_return nb::bool_(false);
  nb::object records = attr(self, "training_cycle_results");
  long long number = static_cast<long long>(nb::len(records)) + 1;
  log().info("Triggering PPO training cycle %d at %d/%d samples with %d episode(s)", nb::int_(number),
             attr(self, "training_samples_collected"), attr(self, "ppo_training_samples"),
             nb::int_(chosen.size()));
  nb::object epoch_stats = attr(self, "compute_epoch_stats")();
  nb::object cycle_stats = attr(self, "_compute_episode_stats_for_episodes")(chosen);

  bool success = false;
  bool restarted = false;
  try {
    nb::object result = co_await attr(self, "_perform_ppo_training")(chosen);
    // The result travels as JSON: learner statistics hold NumPy values.
    if (is_dict(result) && contains(result, "training_info")) {
      result["training_info"] = json_safe(result["training_info"]);
    }
    nb::dict record;
    record["cycle"] = nb::int_(number);
    record["timestamp"] = nb::float_(now());
    record["epoch_stats"] = epoch_stats;
    record["cycle_episode_stats"] = cycle_stats;
    if (is_dict(result)) {
      for (auto [key, value] : nb::borrow<nb::dict>(result)) record[key] = value;
    }
    records.attr("append")(record);
    nb::object desired = attr(self, "desired_training_cycles");
    std::string of = truthy(desired) ? py_str(desired) : std::string("?");
    log().info("[_handle_complete_step] PPO training cycle %d completed. Total cycles now: %d/%s",
               nb::int_(number), nb::int_(nb::len(records)), nb::str(of.c_str()));
    attr(self, "print_training_cycle_results")();

    nb::object st = is_dict(result) ? get(result, "status") : nb::none();
    success = PyUnicode_Check(st.ptr()) && py_str(st) == "success";
    std::optional<std::string> publish_failed;
    nb::dict body;
    nb::str results_topic("zantrel.ppo.training_results");
    // A newer result replaces one still waiting to be sent again.
    forget_undelivered(self, kTrainingResult);
    try {
      body["type"] = "ppo_training_result";
      body["episode_steward_id"] = attr(self, "episode_steward_id");
      body["training_result"] = result;
      body["timestamp"] = nb::float_(now());
      co_await attr(self, "publish_message")(body, nb::arg("output_topic") = results_topic);
    } catch (...) {
      publish_failed = ordinary_failure(std::current_exception());
    }
    // Recovery does not depend on a message nobody reads; it is sent again
    // from the run loop.
    if (publish_failed) {
      log().error("Failed to publish PPO training result: %s", *publish_failed);
      keep_undelivered(self, kTrainingResult, body, nb::none(), results_topic);
    }

    if (!success) {
      nb::object message = is_dict(result) ? get(result, "message", nb::str("")) : nb::object(nb::str(""));
      log().warning(
          "[EpisodeSteward] PPO training cycle %d did not succeed (status=%s): %s. Resetting "
          "training_samples_collected to avoid a tight PPO retry loop.",
          nb::int_(number), st, message);
      set_attr(self, "training_samples_collected", nb::int_(0));
      set_attr(self, "_last_logged_sample_bucket", nb::int_(0));
    }
    restarted = true;
    // Once the updates are applied the episodes are used up, whatever became
    // of the checkpoint: they are never trained again.
    bool consumed = success || (is_dict(result) && contains(result, "episodes_trained"));
    co_await restart_collection(self, consumed);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    bool ordinary = true;
    try {
      ordinary_failure(error);
    } catch (...) {
      ordinary = false;
    }
    // Simulators left without a command get their reset on this way out too,
    // unless the way out is a cancellation.
    if (!ordinary || restarted) std::rethrow_exception(error);
    log().error("PPO training cycle %d ended early: %s", nb::int_(number), ordinary_failure(error));
  }
  if (!restarted) co_await restart_collection(self, false);
  co_return nb::bool_(success);
}

Task<nb::object> check_ppo_training_trigger(nb::object self) {
  if (!truthy(attr(self, "enable_ppo_training"))) co_return nb::bool_(false);
  if (!threshold_reached(self)) co_return nb::bool_(false);
  if (!claim_cycle(self)) co_return nb::bool_(false);
  nb::object result = nb::bool_(false);
  try {
    result = co_await run_trigger(self);
  } catch (...) {
    LockHold hold(attr(self, "training_lock"));
    set_attr(self, "_training_in_progress", nb::bool_(false));
    throw;
  }
  {
    LockHold hold(attr(self, "training_lock"));
    set_attr(self, "_training_in_progress", nb::bool_(false));
  }
  // The cycle's batches, ledgers and exports are freed by now: their pages
  // go back rather than stay resident until a later cycle happens to fit them.
  vexor::heap::release_free_pages();
  co_return result;
}

}  // namespace

// Sends again, when their time has come, the model update and the training
// result that Redis did not take; the run loop calls it.
Task<nb::object> resend_undelivered(nb::object self) {
  nb::object pending = attr_or_none(self, "_undelivered");
  if (!is_dict(pending) || nb::len(pending) == 0) co_return nb::none();
  for (const Undelivered* kind : {&kModelUpdate, &kTrainingResult}) {
    nb::object entry = get(undelivered(self), kind->key);
    if (entry.is_none() || now() < as_float(getitem(entry, nb::int_(4)))) continue;
    nb::object body = getitem(entry, nb::int_(0));
    long long attempts = as_int(getitem(entry, nb::int_(3))) + 1;
    bool sent = co_await send(self, body, getitem(entry, nb::int_(1)), getitem(entry, nb::int_(2)));
    // A newer one may have taken its place meanwhile: that one stays.
    nb::object current = get(undelivered(self), kind->key);
    if (current.is_none() || !current.is(entry)) continue;
    if (sent) {
      forget_undelivered(self, *kind);
      nb::object named = eq(nb::str(kind->key), nb::str("model_update"))
                             ? get(body, "model_uri")
                             : get(get(body, "training_result"), "status");
      log().info("Sent the %s again (attempt %d): it went through (%s)", nb::str(kind->what),
                 nb::int_(attempts), named);
      continue;
    }
    double wait =
        std::min(kLongestResendSeconds, kFirstResendSeconds * double(1LL << std::min(attempts, 10LL)));
    undelivered(self)[kind->key] =
        nb::make_tuple(getitem(entry, nb::int_(0)), getitem(entry, nb::int_(1)), getitem(entry, nb::int_(2)),
                       nb::int_(attempts), nb::float_(now() + wait));
  }
  co_return nb::none();
}

Task<nb::object> reset_open_episodes(nb::object self) { return restart_collection(std::move(self), false); }

void define_training(PyClass& cls) {
  cls.def(
      "_compute_gae", [](nb::handle self, nb::handle batch) { compute_gae(self, batch); },
      nb::arg("combined_batch"));
  cls.def_async("_perform_ppo_training", &perform_ppo_training, nb::arg("episodes"));
  cls.def_async("_save_checkpoint", &save_checkpoint);
  cls.def_async("_publish_model_update", &publish_model_update, nb::arg("checkpoint_path"));
  cls.def("get_latest_checkpoint_path", [](nb::handle self) { return latest_checkpoint_path(self); });
  cls.def_async("_check_ppo_training_trigger", &check_ppo_training_trigger);
  cls.def_async("_resend_undelivered", &resend_undelivered);
}

}  // namespace episode_steward
