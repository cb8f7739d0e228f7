// In-process PPO training of the legacy steward: the trigger and its sample
// groups, the training pass (batch assembly, forward pass, advantages and the
// policy update), and the phases after a pass (checkpoint, ONNX export,
// model update, training result, cycle report, removal and resumption).
#include <algorithm>
#include <set>
#include <vector>

#include "steward.hpp"
#include "vexor/train/advantages.hpp"
#include "vexor/train/checkpoint_step.hpp"
#include "vexor/train/ppo_cycle.hpp"
#include "vexor/train/ppo_ops.hpp"

namespace legacy {

using namespace vexor::bind;
using namespace vexor::train;

namespace {

// The column keys are read from RLlib's SampleBatch class when needed, so the batches built below
// use the same keys that RLlib looks up.
nb::object sb(const char* column) {
  return late("ray.rllib.policy.sample_batch", "SampleBatch").attr(column);
}

// Grouped counting needs both a target and a non-empty map. With either missing, only the overall
// sample counter decides when to train.
bool group_mode(nb::handle self) {
  return !self.attr("training_sample_group_target").is_none() &&
         truthy(self.attr("training_sample_group_map"));
}

// The keys are the map's values, so sims that share a group collapse into one counter: a map of s0
// to 0, s1 to 0 and s2 to 1 gives two groups, 0 and 1, both at zero.
nb::dict zero_groups(nb::handle self) {
  nb::dict groups;
  for (nb::handle g : self.attr("training_sample_group_map").attr("values")()) groups[g] = 0;
  return groups;
}

// ------------------------------------------------------- sample groups

nb::object resolve_group(nb::handle self, nb::handle step_data, nb::handle episode) {
  // A group written in the step itself wins and needs no map. Otherwise the sim id decides: first
  // the one recorded for the episode, then the one in the sim half, then the one in the skill
  // half. The result is none when no id is found, the map is empty or the sim is not in it, so
  // callers must accept a missing group.
  if (!is_dict(step_data)) refuse_kind(step_data, "step_data", "dict");
  nb::object own = dict_value(step_data, "training_sample_group");
  if (!own.is_none()) return py_int(own);
  nb::object sim_id = nb::none();
  // An episode without a recorded sim gives none here, which lets the two lookups in the step data
  // run.
  if (!episode.is_none()) sim_id = get(self.attr("_episode_sim_id"), episode.attr("episode_id"), nb::none());
  if (!is_set(sim_id)) sim_id = dict_value(half_of(step_data, "sim_data"), "sim_id");
  if (!is_set(sim_id)) sim_id = dict_value(half_of(step_data, "skill_data"), "sim_id");
  nb::object map = self.attr("training_sample_group_map");
  if (!is_set(sim_id) || !truthy(map)) return nb::none();
  nb::object group = get(map, sim_id, nb::none());
  return group.is_none() ? nb::none() : py_int(group);
}

// One step with an action is enough, so the scan stops at the first hit. An action in the skill's
// result is preferred over one on the skill half itself.
bool has_policy_samples(nb::handle, nb::handle episode) {
  for (nb::handle record : episode.attr("steps").attr("values")()) {
    nb::object skill = half_of(record, "skill_data");
    nb::object action = dict_value(result_of(skill), "action");
    if (action.is_none()) action = dict_value(skill, "action");
    if (!action.is_none()) return true;
  }
  return false;
}

// The sample check goes through the Python attribute rather than calling the function above
// directly, so a subclass or instance that replaces the method is respected.
bool trainable(nb::handle self, nb::handle episode) {
  return nb::cast<long long>(episode.attr("get_step_count")()) > 0 &&
         truthy(self.attr("_episode_has_policy_samples")(episode));
}

// ------------------------------------------------------- batch assembly

// The step's action for training: the selector's choice when there is one,
// else the skill's own action (a learned skill that is not a selector sets
// only "action", and without it such a skill would never train).
nb::object training_action(nb::handle skill, nb::handle skill_result) {
  // The order is the priority: both selector keys are tried before either plain action, and within
  // each key the result comes before the skill half. The raw pointers are only borrowed, which is
  // fine because the caller's handles outlive the loop.
  for (auto [where, key] :
       {std::pair{skill_result.ptr(), "top_selector_action"}, std::pair{skill.ptr(), "top_selector_action"},
        std::pair{skill_result.ptr(), "action"}, std::pair{skill.ptr(), "action"}}) {
    nb::object v = dict_value(nb::handle(where), key);
    if (!v.is_none()) return v;
  }
  return nb::none();
}

// The observation the policy acted on is preferred, because training should see the same input as
// the decision. The sim's own observation and then its raw sensors stand in when it is absent, and
// none means the step cannot be trained on.
nb::object step_observation(nb::handle sim, nb::handle sim_result, nb::handle skill_result) {
  nb::object obs = dict_value(skill_result, "policy_observation");
  if (obs.is_none()) obs = dict_value(sim, "observation");
  if (obs.is_none()) obs = dict_value(sim_result, "sim_sensors");
  return obs;
}

// A step without its own mask gets the caller's fallback, which assemble fills with ones, so that
// each row still has a mask to stack.
nb::object step_mask(nb::handle self, nb::handle skill_result, nb::handle fallback) {
  nb::object filtered = dict_value(skill_result, "sensors_filtered");
  nb::object mask = dict_value(filtered, "action_mask");
  if (mask.is_none()) return nb::borrow(fallback);
  return self.attr("_flatten_action_mask")(mask);
}

// An explicit size on the steward wins, then the first dimension of the policy's action_mask
// space. The width of 2 is used only when neither is available.
nb::object mask_width(nb::handle self, nb::handle policy) {
  nb::object size = self.attr("_action_mask_size");
  if (!size.is_none()) return size;
  nb::object space = attr_or_none(policy, "observation_space");
  nb::object spaces = space.is_none() ? nb::none() : attr_or_none(space, "spaces");
  if (!spaces.is_none() && contains(spaces, "action_mask"))
    return getitem(getitem(spaces, "action_mask").attr("shape"), 0);
  return nb::int_(2);
}

// Either failure holds a status record and batch stays none, or failure is none and batch holds at
// least one row. Check failure before touching batch.
struct Assembled {
  nb::object batch = nb::none();
  long long episodes = 0, samples = 0;
  nb::object failure = nb::none();
};

// Turns each episode into one SampleBatch with a row per trainable step, then joins them. An
// episode that has no usable rows or whose arrays cannot be built is left out by itself; the pass
// fails only when nothing remains.
Assembled assemble(nb::handle self, nb::handle episodes, nb::handle policy) {
  nb::module_ np = import("numpy");
  nb::object f32 = np.attr("float32");
  nb::object ones = np.attr("ones")(mask_width(self, policy), nb::arg("dtype") = f32);
  nb::object ledger_cls = G().names("EpisodeLedger");
  nb::object as_row = [&] { return np.attr("asarray"); }();
  nb::list batches;
  Assembled out;
  for (nb::handle episode : episodes) {
    nb::object steps = episode.attr("steps");
    // Sorting by step number matters because the search for a row's next observation walks forward
    // through this list, and the rows must be in time order for the advantages.
    nb::list numbers = as_list(import("builtins").attr("sorted")(steps.attr("keys")()));
    if (nb::len(numbers) == 0) continue;
    struct Half3 {
      nb::object sim, skill, sim_result, skill_result;
    };
    // All records are unpacked before any row is built, since each row may look ahead into later
    // steps.
    std::vector<Half3> halves;
    for (nb::handle n : numbers) {
      nb::object record = getitem(steps, n);
      Half3 h{half_of(record, "sim_data"), half_of(record, "skill_data"), nb::none(), nb::none()};
      h.sim_result = result_of(h.sim);
      h.skill_result = result_of(h.skill);
      halves.push_back(h);
    }
    nb::list obs, masks, actions, rewards, terms, truncs, next_obs, next_masks, ts;
    // A step lacking an action or an observation adds nothing to any list, which keeps all the
    // columns equally long. It can still supply the next observation of an earlier row. With steps
    // 0, 1 and 2 where step 1 has an observation but no action, the rows are 0 and 2, and row 0
    // takes its next observation from step 1.
    for (size_t i = 0; i < halves.size(); ++i) {
      Half3& h = halves[i];
      nb::object action = training_action(h.skill, h.skill_result);
      if (action.is_none()) continue;
      nb::object o = step_observation(h.sim, h.sim_result, h.skill_result);
      if (o.is_none()) continue;
      nb::object mask = step_mask(self, h.skill_result, ones);
      // The presence of the key decides, not its value: a teacher_reward on the skill half is used
      // even when it is none, and the result is consulted only when the key is absent.
      nb::object reward = dict_has(h.skill, "teacher_reward") ? get(h.skill, "teacher_reward")
                                                              : dict_value(h.skill_result, "teacher_reward");
      // Either side can end the episode, the sim or the teacher. Termination and truncation are
      // kept as separate columns because advantage estimation treats a real end differently from a
      // cut-off.
      bool term = truthy(dict_value(h.sim_result, "sim_terminated")) ||
                  truthy(dict_value(h.skill_result, "teacher_terminated"));
      bool trunc = truthy(dict_value(h.sim_result, "sim_truncated")) ||
                   truthy(dict_value(h.sim_result, "truncated")) ||
                   truthy(dict_value(h.skill_result, "truncated"));
      // The row's own observation and mask are the defaults, so the last row of an episode, or one
      // followed only by steps without observations, points to itself instead of leaving a gap.
      nb::object nobs = o, nmask = mask;
      for (size_t j = i + 1; j < halves.size(); ++j) {
        nb::object cand = step_observation(halves[j].sim, halves[j].sim_result, halves[j].skill_result);
        if (cand.is_none()) continue;
        nobs = cand;
        // The next mask comes from the same later step as the next observation. If that step
        // carries no mask, the current row's mask is kept rather than the mask of ones.
        nb::object m = dict_value(dict_value(halves[j].skill_result, "sensors_filtered"), "action_mask");
        if (!m.is_none()) nmask = self.attr("_flatten_action_mask")(m);
        break;
      }
      // Rows are flattened to one dimension so that stacking yields a two-dimensional array, one
      // line per step. Stacking fails if the lengths differ within an episode, and the episode is
      // then skipped.
      auto flat = [&](nb::handle v) { return as_row(v, nb::arg("dtype") = f32).attr("reshape")(-1); };
      obs.append(flat(o));
      masks.append(flat(mask));
      actions.append(action);
      rewards.append(ledger_cls.attr("_reward_to_float")(reward));
      terms.append(term);
      truncs.append(trunc);
      next_obs.append(flat(nobs));
      next_masks.append(flat(nmask));
      // The original step number is stored, not the row index, so gaps left by skipped steps
      // remain visible in the T column.
      ts.append(numbers[i]);
    }
    size_t n = nb::len(obs);
    if (n == 0) continue;
    nb::object episode_id = episode.attr("episode_id");
    // A set keeps the log line short: each action type appears once, in sorted order, however many
    // steps there are.
    std::set<std::string> type_names;
    for (nb::handle a : actions) type_names.insert(kind_name(a));
    nb::list names;
    for (auto& t : type_names) names.append(nb::str(t.c_str()));
    log().info("[PPO training] Building batch: episode=%s steps=%d obs_shape=%s action_types=%s",
               as_str(episode_id)[nb::slice(nb::none(), nb::int_(8), nb::none())], n, obs[0].attr("shape"),
               names);
    nb::object stacked_obs, stacked_masks, stacked_next, stacked_next_masks, stacked_actions;
    // The arrays are built in three guarded stages so that the log tells which part of the episode
    // did not fit together. A failure in one of them drops this episode and the loop goes on with
    // the next.
    bool ok = guarded(
        [&] {
          stacked_obs = np.attr("stack")(obs).attr("astype")(f32);
          stacked_masks = np.attr("stack")(masks).attr("astype")(f32);
          return true;
        },
        [](const std::string& m) {
          log().error("[PPO training] obs/mask array failed: %s", m.c_str());
          return false;
        });
    if (!ok) continue;
    ok = guarded(
        [&] {
          stacked_next = np.attr("stack")(next_obs).attr("astype")(f32);
          stacked_next_masks = np.attr("stack")(next_masks).attr("astype")(f32);
          return true;
        },
        [](const std::string& m) {
          log().error("[PPO training] next_obs/mask array failed: %s", m.c_str());
          return false;
        });
    if (!ok) continue;
    ok = guarded(
        [&] {
          stacked_actions = np.attr("array")(actions);
          // Depending on its version, NumPy may turn actions of uneven shape into an object array
          // instead of raising. Such an array cannot become a tensor, so it is turned into an
          // error here and handled like the other failures.
          if (eq(stacked_actions.attr("dtype").attr("kind"), nb::str("O")))
            raise_value_error("actions of different shapes");
          return true;
        },
        [](const std::string& m) {
          log().error("[PPO training] actions_array failed: %s", m.c_str());
          return false;
        });
    if (!ok) continue;
    // Reduces Python's hash to a non-negative number below 2^31. The C++ remainder keeps the sign
    // of the hash, hence the correction: a hash of -5 leaves -5, which becomes 2147483643. All
    // rows of the episode share the number, which marks where one episode ends and the next
    // begins.
    long long number = nb::cast<long long>(import("builtins").attr("hash")(episode_id)) % 2147483648LL;
    if (number < 0) number += 2147483648LL;
    nb::dict columns;
    nb::dict o_col, n_col;
    o_col["observation"] = stacked_obs;
    o_col["action_mask"] = stacked_masks;
    n_col["observation"] = stacked_next;
    n_col["action_mask"] = stacked_next_masks;
    columns[sb("OBS")] = o_col;
    columns[sb("ACTIONS")] = stacked_actions;
    columns[sb("REWARDS")] = np.attr("asarray")(rewards, nb::arg("dtype") = f32);
    columns[sb("TERMINATEDS")] = np.attr("asarray")(terms, nb::arg("dtype") = np.attr("bool_"));
    columns[sb("TRUNCATEDS")] = np.attr("asarray")(truncs, nb::arg("dtype") = np.attr("bool_"));
    columns[sb("NEXT_OBS")] = n_col;
    columns[sb("EPS_ID")] = np.attr("full")(n, number, nb::arg("dtype") = np.attr("int64"));
    columns[sb("T")] = np.attr("asarray")(ts, nb::arg("dtype") = np.attr("int32"));
    nb::object infos = np.attr("empty")(n, nb::arg("dtype") = np.attr("dtype")("O"));
    // Each row gets a dict of its own. An empty object array starts out filled with None, and one
    // shared dict would let a write to one row show up in all of them.
    for (size_t i = 0; i < n; ++i) infos[nb::int_(i)] = nb::dict();
    columns[sb("INFOS")] = infos;
    nb::object batch = late("ray.rllib.policy.sample_batch", "SampleBatch")(columns);
    batches.append(batch);
    out.samples += (long long)nb::len(batch);
  }
  if (nb::len(batches) == 0) {
    out.failure = status_record("failed", "No valid episodes for training");
    return out;
  }
  nb::object combined = late("ray.rllib.policy.sample_batch", "concat_samples")(batches);
  if (combined.is_none() || nb::len(combined) == 0) {
    out.failure = status_record("failed", "Failed to build training batch");
    return out;
  }
  out.batch = combined;
  out.episodes = (long long)nb::len(batches);
  return out;
}

// ---------------------------------------------------- policy update

// The counts must be integers; the updates are the shared ones.
Task<nb::object> apply_ppo_updates(nb::object self, nb::object policy, nb::object batch,
                                   nb::object num_sgd_iter, nb::object minibatch) {
  checked<nb::int_>(num_sgd_iter, "num_sgd_iter");
  checked<nb::int_>(minibatch, "sgd_minibatch_size");
  co_return run_ppo_updates(self.attr("ppo_algorithm"), policy, batch, num_sgd_iter, minibatch);
}

// ---------------------------------------------------- training pass

Task<nb::object> perform_ppo_training(nb::object self, nb::object episodes) {
  // Ordinary outcomes, including errors, come back as a status record, so the caller branches on
  // the status field instead of catching exceptions.
  if (!flag(self, "enable_ppo_training") || self.attr("ppo_algorithm").is_none()) {
    co_return status_record("disabled", "PPO training not enabled");
  }
  nb::object result;
  std::exception_ptr error;
  std::string trace;
  {
    // The lock is held for the whole pass, across the awaited update as well, so the sample
    // counters cannot be changed by other holders of the lock before they are reset below.
    Hold hold(self.attr("training_lock"));
    try {
      log().debug("%s", "Starting PPO training with " + std::to_string(nb::len(episodes)) + " episodes");
      nb::object algorithm = self.attr("ppo_algorithm");
      nb::object policy = default_policy(algorithm);
      if (policy.is_none()) {
        result = status_record("error", "No policy available for training");
      } else {
        Assembled a = assemble(self, episodes, policy);
        if (!a.failure.is_none()) {
          result = a.failure;
        } else {
          nb::object iters = algorithm_setting(algorithm, "num_sgd_iter", 10);
          nb::object minibatch = algorithm_setting(algorithm, "sgd_minibatch_size", 128);
          // The actions reach the distribution in their own element type.
          nb::object make_tensor = late("vexor_train.utils.space_kit", "make_tensor");
          // The behaviour columns and then the advantages are written before the update, so they
          // describe the policy as it was when the pass began and not one whose weights have
          // already moved.
          write_behaviour_columns(policy, a.batch, getitem(a.batch, sb("OBS")),
                                  policy_pass(policy, policy_device(policy), make_tensor));
          write_gae_columns(a.batch, gae_settings(self.attr("ppo_config")));
          nb::object update = co_await self.attr("_apply_ppo_updates")(policy, a.batch, iters, minibatch);
          nb::object info = update[0];
          // The counters are cleared only once the update has returned. A pass that ends earlier
          // leaves them alone, and the trigger clears them through failure_bookkeeping instead.
          set_attr(self, "training_samples_collected", nb::int_(0));
          if (group_mode(self)) set_attr(self, "training_samples_by_group", zero_groups(self));
          set_attr(self, "_last_logged_sample_bucket", nb::int_(0));
          log().debug("PPO training completed. Processed %d samples from %d episodes", nb::len(a.batch),
                      a.episodes);
          result = success_record(a.episodes, row_count(a.batch), info);
        }
      }
    } catch (...) {
      // The exception is only stored here and is reported after the lock has been released. If the
      // traceback cannot be formatted, the trace stays empty and the original error is still
      // reported.
      error = std::current_exception();
      guarded([&] { trace = nb::cast<std::string>(import("traceback").attr("format_exc")()); },
              [](const std::string&) {});
    }
  }
  if (error) {
    std::string m = ordinary_failure(error);
    log().error("%s", "Error during PPO training: " + m + "\n" + trace);
    co_return status_record("error", m);
  }
  co_return result;
}

// ------------------------------------------------------ after training

double step_reward(nb::handle record) {
  // Uses the same lookup order and the same conversion as the batch's reward column, so the
  // reported reward totals are on the scale the policy was trained on.
  nb::object skill = half_of(record, "skill_data");
  nb::object reward = dict_has(skill, "teacher_reward") ? get(skill, "teacher_reward")
                                                        : dict_value(result_of(skill), "teacher_reward");
  return nb::cast<double>(G().names("EpisodeLedger").attr("_reward_to_float")(reward));
}

// Must run before after_training removes the finished episodes, because it reads the steward's
// current episodes first. The trained list is used only if none of those is trainable.
void cycle_report(nb::handle self, nb::handle trained, long long update_number) {
  nb::list metric;
  {
    // The lock covers only the collection of the episodes; the totals are computed after it is
    // released.
    Hold hold(self.attr("episode_lock"));
    for (nb::handle ep : self.attr("episodes").attr("values")())
      if (trainable(self, ep)) metric.append(ep);
  }
  if (nb::len(metric) == 0) metric = as_list(trained);
  std::vector<double> rewards, lengths;
  double successes = 0;
  for (nb::handle ep : metric) {
    double total = 0;
    bool success = false;
    for (nb::handle record : ep.attr("steps").attr("values")()) {
      total += step_reward(record);
      // One successful step marks the whole episode as a success, and the rate is taken over
      // episodes: 3 of 4 gives 0.750.
      if (truthy(dict_value(result_of(half_of(record, "skill_data")), "teacher_success"))) success = true;
    }
    rewards.push_back(total);
    lengths.push_back(nb::cast<double>(ep.attr("get_step_count")()));
    successes += success ? 1.0 : 0.0;
  }
  double count = double(rewards.size());
  double mean = 0, mx = 0, mn = 0, len_mean = 0, rate = 0;
  // With no episodes all figures stay zero. The guard also prevents a division by zero and the
  // dereferencing of the end iterator that max_element returns for an empty vector.
  if (count > 0) {
    for (double r : rewards) mean += r;
    mean /= count;
    mx = *std::max_element(rewards.begin(), rewards.end());
    mn = *std::min_element(rewards.begin(), rewards.end());
    for (double l : lengths) len_mean += l;
    len_mean /= count;
    rate = successes / count;
  }
  double t = now();
  // The span runs from the previous report to this one, so the timestamp is moved forward right
  // after it is read. The same span is the basis for the queue rates below.
  double span = t - nb::cast<double>(self.attr("_last_update_log_ts"));
  set_attr(self, "_last_update_log_ts", nb::float_(t));
  nb::object skill = self.attr("skill");
  nb::object name = skill.is_none() ? nb::object(nb::str("unknown-skill")) : skill.attr("get_name")();
  nb::object kind =
      skill.is_none() ? nb::object(nb::str("Skill")) : nb::object(nb::str(Py_TYPE(skill.ptr())->tp_name));
  nb::object desired = self.attr("desired_training_cycles");
  // Without a desired number of cycles the current number stands in for the total, so the seventh
  // update is logged as 7/7.
  nb::object total = is_set(desired) ? desired : nb::object(nb::int_(update_number));
  log().info(
      "[training] [%s][%s] Training (%d/%d): \u0394t: %.2fs | Reward Mean: %.3f | Max: %.3f | Min: %.3f | "
      "Episode "
      "Count: %d | Length Mean: %.2f | Success Rate: %.3f",
      name, kind, update_number, total, span, mean, mx, mn, (long long)count, len_mean, rate);
  nb::object rates = self.attr("_get_cycle_topic_rates")(span);
  if (nb::len(rates) == 0) return;
  std::string parts;
  for (nb::handle r : rates) {
    std::string topic = text(r[0]);
    // Only the part after the last dot is shown, so a topic named a.b.steps appears as steps. A
    // name without a dot is kept whole.
    auto dot = topic.rfind('.');
    if (dot != std::string::npos) topic = topic.substr(dot + 1);
    if (!parts.empty()) parts += "\n    ";
    parts += topic + "  in=" + py_fixed(nb::cast<double>(r[1]), 1) +
             "/s  out=" + py_fixed(nb::cast<double>(r[2]), 1) + "/s";
  }
  log().info("[training] [%s][%s] Queue rates (cycle %d/%d):\n    %s", name, kind, update_number, total,
             parts.c_str());
}

// The checkpoint after a training pass: policy state and, for a skill that
// takes a checkpoint location, the ONNX file, written whole or not at all.
// Returns the folder, or none after logging why there is none.
Task<nb::object> save_and_export(nb::object self, std::shared_ptr<CheckpointOutcome> outcome) {
  // A missing algorithm gives none without a log line, and a missing policy is logged. In both
  // cases outcome keeps its initial state, so the caller has no reason text from a write.
  nb::object algorithm = self.attr("ppo_algorithm");
  if (algorithm.is_none()) co_return nb::none();
  nb::object policy = default_policy(algorithm);
  if (policy.is_none()) {
    log().error("[EpisodeSteward] Could not find default policy to export.");
    co_return nb::none();
  }
  nb::object skill = self.attr("skill");
  CheckpointExport onnx;
  // Only a skill that can receive a checkpoint location gets an ONNX export. For others the export
  // request stays at its defaults and just the policy state is meant to be written.
  if (!skill.is_none() && hasattr(skill, "set_checkpoint_uri")) {
    onnx.skill = skill;
    onnx.agent = self.attr("agent");
    onnx.policy = policy;
  }
  nb::object path = co_await write_checkpoint(policy, self.attr("checkpoint_dir"), onnx, outcome);
  if (outcome->failure == CheckpointFailure::onnx_export || outcome->failure == CheckpointFailure::location) {
    log().error("[EpisodeSteward] Failed to export ONNX policy for skill '%s': %s", skill.attr("get_name")(),
                outcome->reason.c_str());
  } else if (outcome->failure != CheckpointFailure::none) {
    log().error("%s", "[EpisodeSteward] Failed to save bootstrap checkpoint: " + outcome->reason);
  } else {
    log().debug("%s", "[EpisodeSteward] Saved bootstrap policy checkpoint: " + py_str(path));
    if (outcome->exported)
      log().info("[EpisodeSteward] Exported ONNX policy for skill '%s' to '%s'", skill.attr("get_name")(),
                 path);
  }
  co_return path;
}

// Runs after failed passes too: the result is still published, completed episodes are still
// removed and collection still resumes. Only the checkpoint, the model update, the cycle report
// and the update counter depend on success.
Task<nb::object> after_training(nb::object self, nb::object result, nb::object trained) {
  bool success = eq(get(result, "status"), nb::str("success"));
  long long next_update = nb::cast<long long>(self.attr("_ppo_updates_completed")) + 1;
  if (success) {
    // Rearms the warning about training on unfinished episodes, so it can appear once more after
    // each successful pass.
    set_attr(self, "_logged_in_progress_fallback", nb::bool_(false));
    auto outcome = std::make_shared<CheckpointOutcome>();
    nb::object path = co_await save_and_export(self, outcome);
    if (is_set(path)) {
      log().debug("[EpisodeSteward] Policy checkpoint exported: path=%s", path);
      // The model update is announced only with a path in hand. The path or the reason for its
      // absence is put into the result before the result is published below.
      co_await self.attr("_publish_model_update")(path);
      result["checkpoint_path"] = path;
    } else {
      // The pass trained all the same: the record says why no checkpoint came.
      if (!outcome->reason.empty())
        result["message"] = nb::str(("Checkpoint not written: " + outcome->reason).c_str());
      log().warning(
          "[EpisodeSteward] PPO update succeeded but checkpoint export failed; skill nodes may continue "
          "using stale "
          "weights.");
    }
    cycle_report(self, trained, next_update);
  }
  nb::dict message;
  message["type"] = "ppo_training_result";
  message["episode_steward_id"] = self.attr("episode_steward_id");
  message["training_result"] = result;
  message["timestamp"] = now();
  co_await self.attr("publish_message")(message, nb::arg("output_topic") = kTrainingResultsTopic);
  long long removed = 0;
  {
    Hold hold(self.attr("episode_lock"));
    nb::object episodes = self.attr("episodes");
    nb::object forwarded = self.attr("_last_forwarded_step_by_episode");
    for (nb::handle ep : trained) {
      // Episodes still in progress stay in the steward even though they were trained on, because
      // more steps may be added to them. Dropping the completed ones keeps the next pass from
      // using them again.
      if (!truthy(ep.attr("is_complete"))) continue;
      nb::object id = ep.attr("episode_id");
      episodes.attr("pop")(id, nb::none());
      forwarded.attr("pop")(id, nb::none());
      ++removed;
    }
  }
  log().debug("%s", "PPO training completed and cleaned up " + std::to_string(removed) + " episodes");
  if (!flag(self, "training_only")) {
    nb::object flushed = co_await self.attr("_flush_pending_latest_steps_after_training")();
    // If no step was waiting, nothing would set the sims going again, so each is sent a reset.
    // Otherwise the forwarded steps restart collection and a reset would cut running episodes
    // short.
    if (nb::cast<long long>(flushed) == 0) {
      log().debug("[EpisodeSteward] No pending latest steps after PPO update; re-seeding all sims.");
      for (nb::handle sim_id : as_list(self.attr("_sim_ids")))
        co_await self.attr("_send_reset")(nb::arg("sim_id") = sim_id);
    } else {
      log().debug(
          "[EpisodeSteward] Resumed collection after PPO update by forwarding %d pending latest step(s).",
          flushed);
    }
  }
  // Written last and only on success, so a failed pass does not use up a number: if update 5
  // fails, the next attempt is again counted as 5.
  if (success) set_attr(self, "_ppo_updates_completed", nb::int_(next_update));
  co_return nb::bool_(success);
}

// Repeated failures are logged sparingly. A new reason is logged at once, while the same status
// and message appear again only after at least 5 seconds.
void failure_bookkeeping(nb::handle self, nb::handle result) {
  nb::object status = get(result, "status"), message = get(result, "message");
  std::string reason = text(status) + ":" + text(message);
  double t = now();
  nb::object last = self.attr("_last_training_failure_reason");
  if (last.is_none() || text(last) != reason ||
      t - nb::cast<double>(self.attr("_last_training_failure_log_ts")) >= 5.0) {
    log().warning("[EpisodeSteward] PPO training trigger failed: status=%s message=%s", status, message);
    set_attr(self, "_last_training_failure_reason", nb::str(reason.c_str()));
    set_attr(self, "_last_training_failure_log_ts", nb::float_(t));
  }
  // Clearing the counters makes the steward gather a full new set of samples before it tries
  // again. Otherwise the threshold would still be met and the next check would start another pass
  // immediately.
  set_attr(self, "training_samples_collected", nb::int_(0));
  if (group_mode(self)) set_attr(self, "training_samples_by_group", zero_groups(self));
  set_attr(self, "_last_logged_sample_bucket", nb::int_(0));
}

bool threshold_reached(nb::handle self) {
  Hold hold(self.attr("training_lock"));
  if (flag(self, "_training_in_progress")) return false;
  nb::object by_group = self.attr("training_samples_by_group");
  // In group mode each group has to reach the target by itself, and a surplus in one does not help
  // another: with a target of 100, counts of 120 and 80 are not enough. If no group counters exist
  // yet, the overall count decides.
  if (group_mode(self) && truthy(by_group)) {
    long long target = nb::cast<long long>(self.attr("training_sample_group_target"));
    for (nb::handle v : by_group.attr("values")())
      if (nb::cast<long long>(v) < target) return false;
    return true;
  }
  return nb::cast<long long>(self.attr("training_samples_collected")) >=
         nb::cast<long long>(self.attr("ppo_training_samples"));
}

// Returns true only when a pass ran and succeeded. Not being enabled, being below the threshold, a
// pass already running and having no trainable episodes all give false.
Task<nb::object> check_trigger(nb::object self) {
  if (!flag(self, "enable_ppo_training")) co_return nb::bool_(false);
  if (!threshold_reached(self)) co_return nb::bool_(false);
  {
    Hold hold(self.attr("training_lock"));
    // The flag is tested again because threshold_reached has released the lock. Two callers may
    // both pass that check, but only the first to get here sets the flag, and the second leaves.
    if (flag(self, "_training_in_progress")) co_return nb::bool_(false);
    set_attr(self, "_training_in_progress", nb::bool_(true));
  }
  nb::object outcome = nb::bool_(false);
  std::exception_ptr error;
  try {
    nb::list chosen;
    {
      Hold hold(self.attr("episode_lock"));
      for (nb::handle ep : self.attr("episodes").attr("values")())
        if (truthy(ep.attr("is_complete")) && trainable(self, ep)) chosen.append(ep);
      // Unfinished episodes are a second choice, taken only when no completed one is trainable.
      // This allows training when the episodes are longer than the sample threshold.
      if (nb::len(chosen) == 0)
        for (nb::handle ep : self.attr("episodes").attr("values")())
          if (trainable(self, ep)) chosen.append(ep);
    }
    bool fallback = false;
    if (nb::len(chosen) > 0) {
      Hold hold(self.attr("episode_lock"));
      fallback = true;
      // A single completed episode among the chosen ones is enough to suppress the warning. The
      // flags are read again under the lock, since an episode may have finished since it was
      // chosen.
      for (nb::handle ep : chosen)
        if (truthy(ep.attr("is_complete"))) fallback = false;
    }
    if (nb::len(chosen) == 0) {
      log().warning("[EpisodeSteward] Sample threshold reached but no trainable episodes are available.");
    } else {
      if (fallback && !flag(self, "_logged_in_progress_fallback")) {
        log().warning(
            "[EpisodeSteward] Sample threshold reached with no completed episodes; training on in-progress "
            "episodes.");
        set_attr(self, "_logged_in_progress_fallback", nb::bool_(true));
      }
      log().debug("%s", "Triggering PPO training with " + std::to_string(nb::len(chosen)) + " episodes");
      nb::object result = co_await self.attr("_perform_ppo_training")(chosen);
      if (!eq(get(result, "status"), nb::str("success"))) failure_bookkeeping(self, result);
      outcome = co_await after_training(self, result, chosen);
    }
  } catch (...) {
    // The exception is kept so that the in-progress flag is cleared on this path as well. Were it
    // left set, all later triggers would return early and training would never start again.
    error = std::current_exception();
  }
  nb::list skipped;
  {
    Hold hold(self.attr("training_lock"));
    set_attr(self, "_training_in_progress", nb::bool_(false));
    // Collected in the same step as the flag is cleared: a step that arrived
    // after the flush collected its list but before this point was skipped,
    // and nothing else would ever forward it.
    if (!flag(self, "training_only")) skipped = collect_skipped_steps(self);
  }
  if (error) std::rethrow_exception(error);
  // Forwarding waits until the lock is released and the flag is cleared, so the steps go out once
  // the steward no longer counts as training.
  if (nb::len(skipped) > 0) co_await forward_pending(self, skipped);
  co_return outcome;
}

}  // namespace

// Binds the functions as methods of the Python class. The names must match the attribute lookups
// above, such as _perform_ppo_training and _apply_ppo_updates, because the training code calls
// these steps through self.
void define_training(PyClass& cls) {
  cls.def("_resolve_training_sample_group", &resolve_group, nb::arg("step_data"), nb::arg("episode"));
  cls.def("_episode_has_policy_samples", &has_policy_samples, nb::arg("episode"));
  cls.def_async("_check_ppo_training_trigger", &check_trigger);
  cls.def_async("_perform_ppo_training", &perform_ppo_training, nb::arg("episodes"));
  cls.def_async("_apply_ppo_updates", &apply_ppo_updates, nb::arg("policy"), nb::arg("combined_batch"),
                nb::arg("num_sgd_iter"), nb::arg("sgd_minibatch_size"));
}

}  // namespace legacy
