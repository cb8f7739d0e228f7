// What the tutor reports of a run: the per-cycle reward line, the
// training-health event with its reward-trend check, the first-cycle
// diagnostics, the run summary, and the algorithm's lifecycle (built, torn
// down, exported to ONNX). Reporting never stops training: each event is
// built and sent inside one guard that logs its failure at debug level.
#include "vexor/bind/telemetry.hpp"

#include "tutor_core.hpp"

namespace tutor_core {

// Common exit for the events of this file and for the start and cycle events of the training run.
// It has no guard of its own, so an error raised while sending goes back to the caller; the
// emitters below call it inside best_effort for that reason.
void sink(const char* category, const char* sub, nb::handle data) {
  emit_telemetry_to(G("telemetry_historian"), category, sub, data);
}

namespace {

// Runs `body`; an ordinary error is logged at debug level as `what` and its text.
template <class Body>
void best_effort(const char* what, Body&& body) {
  // The label and the error text are joined without a separator, so a caller ends `what` with ":
  // ". The body runs before best_effort returns, which is why the callers' lambdas may capture
  // their locals by reference.
  guarded([&] { body(); }, [&](const std::string& error) { g_log.line("debug", std::string(what) + error); });
}

// Called for the refusal alone; the checked value is dropped and the caller goes on with its own
// handle.
void expect_int(nb::handle value, const char* name) { checked<nb::int_>(value, name); }
void expect_number(nb::handle value, const char* name) {
  if (!is_real(value)) refuse_kind(value, name, "a number");
}

// The map at a path of nested dictionaries; a missing map reads as an empty one.
nb::object dig(nb::handle result, std::initializer_list<const char*> path) {
  // Starts from the given object and replaces it at each key. With "learner" absent, the path
  // info, learner, __all__ ends in an empty dictionary, so the reads that follow give None instead
  // of raising.
  nb::object cur = nb::borrow(result);
  for (const char* key : path) cur = get(cur, key, nb::dict());
  return cur;
}

// Reads an attribute, not a dictionary key; a setting the configuration lacks is reported as None.
nb::object setting(nb::handle config, const char* name) { return attr_or_none(config, name); }

// ------------------------------------------------------ per-cycle report ---

void print_reward(nb::handle self, nb::handle results, nb::handle skill_type, nb::handle skill_name,
                  nb::handle cycle_total, nb::handle cycle_curr, nb::handle time_taken) {
  // Looked up on the Python object, so a subclass's _print_reward_skill is the one that runs; the
  // default registered at the end of this file does nothing. The duration is rounded here, for
  // example 12.34567 to 12.346.
  self.attr("_print_reward_skill")(results, skill_type, skill_name, cycle_total, cycle_curr,
                                   round_to(time_taken, 3));
}

// ----------------------------------------- first cycle and training health ---

void emit_first_cycle_diagnostics(nb::handle self, nb::handle result, nb::handle skill_name,
                                  nb::handle skill_type) {
  // The argument checks stand before best_effort, so a wrong type raises to the caller, while a
  // failure in collecting or sending the data is logged. Moving them inside would turn a misuse
  // into a debug line.
  checked<nb::dict>(result, "result");
  checked<nb::str>(skill_name, "skill_name");
  checked<nb::str>(skill_type, "skill_type");
  best_effort("Failed to emit first-cycle diagnostics: ", [&] {
    // Both lookups have empty defaults, so a result without per-episode rewards still gives an
    // event, with a None deviation.
    nb::object hist = get(result, "hist_stats", nb::dict());
    nb::object rewards = get(hist, "episode_reward", nb::list());
    nb::object reward_std = nb::none();
    // A spread needs at least two episodes; with fewer it stays None rather than a misleading 0.
    // NumPy divides by the number of values here, so rewards 1 and 3 give 1.0.
    if (nb::len(rewards) > 1) reward_std = py_float(G("np").attr("std")(rewards));
    nb::object fingerprint = nb::none();
    nb::object algo = self.attr("algo");
    // The sensors are fetched through the algorithm, so without one the fingerprint stays None and
    // the rest of the event is still sent.
    if (!algo.is_none())
      fingerprint = G("_compute_normalizer_fingerprint")(self.attr("get_sensors_from_workers")(algo));
    nb::dict data;
    data["skill_name"] = skill_name;
    data["skill_type"] = skill_type;
    // Figures missing from the result are stored as None; the key stays in the event, so its shape
    // does not depend on what the cycle reported.
    data["reward_mean"] = get(result, "episode_reward_mean");
    data["reward_min"] = get(result, "episode_reward_min");
    data["reward_max"] = get(result, "episode_reward_max");
    data["reward_std"] = reward_std;
    data["episodes_this_iter"] = get(result, "episodes_this_iter");
    data["episode_len_mean"] = get(result, "episode_len_mean");
    data["normalizer_fingerprint"] = fingerprint;
    sink("skill-tutor", "first-cycle-diagnostics", data);
  });
}

void emit_training_health(nb::handle self, nb::handle result, nb::handle skill_name, nb::handle skill_type,
                          nb::handle cycle_curr, nb::handle cycle_total, nb::handle time_taken) {
  // As in the first-cycle event, wrong argument types raise here, ahead of the guard that covers
  // the rest.
  checked<nb::dict>(result, "result");
  checked<nb::str>(skill_name, "skill_name");
  checked<nb::str>(skill_type, "skill_type");
  expect_int(cycle_curr, "cycle_curr");
  expect_int(cycle_total, "cycle_total");
  expect_number(time_taken, "time_taken");
  best_effort("Failed to emit training health telemetry: ", [&] {
    nb::object counters = get(result, "counters", nb::dict());
    // Prefers the value under "counters" and falls back to the key at the top of the result. The
    // choice is made on the key's presence, so a None stored in "counters" is returned without
    // trying the fallback.
    auto counter = [&](const char* key) {
      return contains(counters, key) ? getitem(counters, key) : get(result, key);
    };
    nb::object sampled = counter("num_env_steps_sampled");
    nb::object trained = counter("num_env_steps_trained");
    // The learner's figures sit at two places: the totals under "__all__" and the losses under
    // "default_policy". Either may be missing; dig then gives an empty map and the figures become
    // None.
    nb::object all = dig(result, {"info", "learner", "__all__"});
    nb::object pol = dig(result, {"info", "learner", "default_policy"});
    nb::object vf_loss = get(pol, "vf_loss"), vf_unclipped = get(pol, "vf_loss_unclipped");
    nb::object policy_loss = get(pol, "policy_loss"), kl = get(pol, "mean_kl_loss");
    nb::object reward_mean = get(result, "episode_reward_mean");

    nb::list issues;
    // Data was gathered but nothing was learned from it, for example 4000 sampled and 0 trained.
    // An unknown counter raises no issue, and neither does a cycle in which both are 0.
    if (!trained.is_none() && eq(trained, nb::int_(0)) && !sampled.is_none() && gt(sampled, nb::int_(0)))
      issues.append("steps_trained_zero");
    nb::object ratio = nb::none();
    // The test for a positive vf_loss keeps the division from meeting zero. An unclipped loss of
    // 50 against a loss of 4 gives 12.5, which is above 10 and is reported as severe clipping;
    // without a ratio the check is skipped.
    if (!vf_unclipped.is_none() && !vf_loss.is_none() && gt(vf_loss, nb::int_(0)))
      ratio = vf_unclipped / vf_loss;
    if (!ratio.is_none() && gt(ratio, nb::int_(10))) issues.append("vf_severely_clipped");
    // The magnitude counts, since a policy loss may be negative: -0.00005 is flagged and -0.02 is
    // not.
    if (!policy_loss.is_none() && lt(builtin("abs")(policy_loss), nb::float_(0.0001)))
      issues.append("policy_loss_near_zero");
    // NaN makes ordinary comparisons false, so it needs its own test. None is excluded first
    // because isnan does not accept it.
    if (!kl.is_none() && truthy(G("np").attr("isnan")(kl))) issues.append("kl_nan");
    // The trend is judged on the series kept on the object, to which process_reward_mean appends.
    // This method adds nothing to it, and the cycle's own reward_mean serves only as a sign that
    // there is a reward to judge.
    nb::list series = reward_series(self);
    if (!reward_mean.is_none() && nb::len(series) > 5) {
      size_t n = nb::len(series);
      // The fifth value from the end is the reference, and the four after it are compared with it,
      // not with one another. For 9, 8, 5, 4, 5, 3, 2 the reference is the 5 at index 2; 4, 5, 3
      // and 2 are not above it, so the issue is raised despite the rise from 4 to 5. A flat
      // stretch counts as declining too.
      nb::object oldest = series[n - 5];
      bool declining = true;
      for (size_t i = n - 4; i < n; ++i) declining = declining && le(series[i], oldest);
      if (declining) issues.append("reward_declining");
    }
    nb::object perf = get(result, "perf", nb::dict()), timers = get(result, "timers", nb::dict());
    // Cycles are counted from 0, so this holds for the first one. The call goes through the Python
    // attribute, which lets a subclass replace it, and the method's own guard keeps a failure in
    // its reporting from costing the health event below.
    if (eq(cycle_curr, nb::int_(0)))
      self.attr("_emit_first_cycle_diagnostics")(result, skill_name, skill_type);

    nb::dict data;
    data["skill_name"] = skill_name;
    data["skill_type"] = skill_type;
    data["cycle"] = cycle_curr;
    data["cycle_total"] = cycle_total;
    // From here the event is filled with the values worked out above and with direct reads, where
    // a missing figure becomes None.
    data["time_taken_s"] = round_to(time_taken, 3);
    data["steps_sampled"] = sampled;
    data["steps_trained"] = trained;
    data["learner_steps_trained"] = get(all, "num_env_steps_trained");
    data["total_loss"] = get(pol, "total_loss");
    data["policy_loss"] = policy_loss;
    data["vf_loss"] = vf_loss;
    data["vf_loss_unclipped"] = vf_unclipped;
    data["vf_clip_ratio"] = ratio;
    data["kl_loss"] = kl;
    data["entropy_coeff"] = get(pol, "curr_entropy_coeff");
    data["kl_coeff"] = get(pol, "curr_kl_coeff");
    data["reward_mean"] = reward_mean;
    data["reward_min"] = get(result, "episode_reward_min");
    data["reward_max"] = get(result, "episode_reward_max");
    data["episode_len_mean"] = get(result, "episode_len_mean");
    data["episodes_this_iter"] = get(result, "episodes_this_iter");
    data["cpu_util_percent"] = get(perf, "cpu_util_percent");
    data["ram_util_percent"] = get(perf, "ram_util_percent");
    data["sample_time_ms"] = get(timers, "sample_time_ms");
    data["training_step_time_ms"] = get(timers, "training_step_time_ms");
    // No issues is reported as None, not as an empty list. The casts give both branches of the
    // conditional the same type.
    data["issues_detected"] = nb::len(issues) ? nb::object(issues) : nb::object(nb::none());
    sink("skill-tutor", "training-health", data);
    // The warning comes after the event, inside the same guard: if sending raises, the log has the
    // debug line of the failure but not this warning.
    if (nb::len(issues)) {
      std::string joined = py_str(nb::str(", ").attr("join")(issues));
      g_log.line("warning", "[" + py_str(skill_type) + "][" + py_str(skill_name) +
                                "] Training health issues at cycle " + py_str(cycle_curr) + "/" +
                                py_str(cycle_total) + ": " + joined);
    }
  });
}

// The series is the caller-visible attribute: the mean is appended to it as
// Python would (`self.episode_reward_means.append(...)`), then it is read
// back as a list for the trend test.
void process_reward_mean(nb::handle self, nb::handle mean) {
  // Converted to a Python float first, so the list holds plain numbers even when the mean arrives
  // as a NumPy scalar. This method has no guard; an error here reaches the caller.
  self.attr("episode_reward_means").attr("append")(py_float(mean));
  if (le(mean, G("VERY_NEGATIVE_REWARD")))
    g_log.line("warning", "Mean reward is very negative, consider a different reward function");
  nb::list series = reward_series(self);
  size_t n = nb::len(series);
  // More than 20 values leave at least 11 for the earlier part once the last 10 are set apart.
  // With 21 values, the first 11 form the mean and the last 10 the sample.
  if (n > 20) {
    nb::object prior = G("np").attr("mean")(cut(series, nb::none(), nb::int_(-10)));
    nb::object recent = cut(series, nb::int_(-10), nb::none());
    // Tests whether the mean of the last ten differs from the earlier mean, which is taken as a
    // fixed number. Index 1 of the outcome is the p-value; above 0.05 the difference may be
    // chance, and the warning is logged.
    nb::object test = G("ttest_1samp")(recent, prior);
    double p = as_float(getitem(test, nb::int_(1)));
    if (p > 0.05) g_log.line("warning", "Mean reward is not improving, consider a different reward function");
  }
}

// ------------------------------------------------------- training summary ---

void emit_training_summary(nb::handle self, nb::handle skill_name, nb::handle skill_type,
                           nb::handle cycles_completed, nb::handle cycles_total, nb::handle total_time_s) {
  // Checked outside the guard, so a wrong type raises. The cycle total must be an integer too,
  // which is why train passes 0 when it has no cycle count.
  checked<nb::str>(skill_name, "skill_name");
  checked<nb::str>(skill_type, "skill_type");
  expect_int(cycles_completed, "cycles_completed");
  expect_int(cycles_total, "cycles_total");
  expect_number(total_time_s, "total_time_s");
  best_effort("Failed to emit training summary: ", [&] {
    nb::list series = reward_series(self);
    size_t n = nb::len(series);
    // Collected as keyword arguments for TrainingSummaryData, so the keys must match what that
    // model accepts. Entries that do not apply are left out here instead of being set to None.
    nb::kwargs values;
    values["skill_name"] = skill_name;
    values["skill_type"] = skill_type;
    values["cycles_completed"] = cycles_completed;
    values["cycles_total"] = cycles_total;
    values["total_time_s"] = round_to(total_time_s, 2);
    values["stopped_early"] = self.attr("stop_signal");
    values["mastered_all_scenarios"] = self.attr("skill").attr("is_done_training")();
    nb::object algo = self.attr("algo");
    if (!algo.is_none()) values["final_weight_fingerprint"] = G("compute_weight_fingerprint")(algo);
    // First and last are different entries only from two rewards on; with fewer, the reward fields
    // are left out altogether.
    if (n >= 2) {
      // The quarter is rounded down but holds at least one value: 10 rewards compare the first 2
      // with the last 2, and 3 rewards compare the first with the last.
      size_t q = n / 4 < 1 ? 1 : n / 4;
      nb::object np = G("np");
      nb::object first_q = round_to(py_float(np.attr("mean")(cut(series, nb::none(), nb::int_(q)))), 3);
      // The cast comes before the minus sign because q is unsigned; negating it directly would
      // wrap to a huge number instead of giving an index from the end.
      nb::object last_q = round_to(py_float(np.attr("mean")(cut(series, nb::int_(-(long)q), nb::none()))), 3);
      values["reward_first"] = round_to(series[0], 3);
      values["reward_last"] = round_to(series[n - 1], 3);
      values["reward_best"] = round_to(builtin("max")(series), 3);
      values["reward_worst"] = round_to(builtin("min")(series), 3);
      values["reward_first_quarter_mean"] = first_q;
      values["reward_last_quarter_mean"] = last_q;
      // Taken from the rounded quarter means, so the reported trend agrees with the two means
      // beside it.
      nb::object trend = last_q - first_q;
      values["reward_trend"] = round_to(trend, 3);
      values["reward_improved"] = nb::bool_(gt(trend, nb::int_(0)));
      // A zero start has no percentage, so the field is left out. Dividing by the magnitude keeps
      // the sign of the trend when rewards are negative: from -2.0 to -1.5 the trend is 0.5 and
      // the change is +25.0 percent.
      if (ne(first_q, nb::int_(0)))
        values["reward_change_pct"] = round_to(nb::float_(100.0) * trend / builtin("abs")(first_q), 2);
    }
    nb::object record = G("TrainingSummaryData")(**values);
    // Fields that are None are dropped from the event, so a reader sees a missing key where a
    // figure did not apply.
    sink("skill-tutor", "training-summary", record.attr("model_dump")(nb::arg("exclude_none") = true));
  });
}

// ------------------------------------------- algorithm lifecycle telemetry ---

nb::object learner_group_of(nb::handle algo) { return attr_or_none(algo, "learner_group"); }

void emit_algo_init_telemetry(nb::handle self, nb::handle algo) {
  best_effort("Failed to emit algo init telemetry: ", [&] {
    nb::object skill = self.attr("skill");
    // Taken outside the two inner guards: if it fails, the whole event is given up. A failure
    // while probing the workers or the learner is recorded in that part, and the event still goes
    // out.
    nb::object fingerprint = G("compute_weight_fingerprint")(algo);
    nb::dict workers;
    guarded(
        [&] {
          // The entries are stored as they are obtained, so when a later call fails, the earlier
          // ones remain beside "error". The identities come from the remote workers alone, as
          // local_worker is false; the local one is represented by its object id.
          nb::object set = algo.attr("workers");
          workers["num_remote_workers"] = set.attr("num_remote_workers")();
          workers["local_worker_id"] = py_id(set.attr("local_worker")());
          workers["remote_worker_pids"] =
              set.attr("foreach_worker")(G("_worker_identity"), nb::arg("local_worker") = false);
        },
        [&](const std::string& error) { workers["error"] = text(error); });
    nb::dict learner;
    guarded(
        [&] {
          // Having no learner group is a normal answer, given as false without an id; "error"
          // appears when the probe itself raises.
          nb::object group = learner_group_of(algo);
          if (!group.is_none()) learner["learner_group_id"] = py_id(group);
          learner["has_learner_group"] = !group.is_none();
        },
        [&](const std::string& error) { learner["error"] = text(error); });
    nb::object config = algo.attr("config");
    nb::dict info;
    info["algo_object_id"] = py_id(algo);
    info["algo_class"] = nb::str(class_name(algo).c_str());
    // The keys are reported under their own names except the first, whose event name is
    // new_api_stack. The comparison goes through std::string so that it compares the text and not
    // the pointers.
    for (const char* key : {"_enable_new_api_stack", "num_learner_workers", "num_gpus_per_learner_worker",
                            "train_batch_size", "sgd_minibatch_size", "num_sgd_iter"})
      info[std::string(key) == "_enable_new_api_stack" ? "new_api_stack" : key] = setting(config, key);
    nb::dict data;
    data["skill_name"] = skill.attr("get_name")();
    data["skill_type"] = nb::str(class_name(skill).c_str());
    data["algo_info"] = info;
    data["initial_weight_fingerprint"] = fingerprint;
    data["worker_info"] = workers;
    data["learner_info"] = learner;
    sink("skill-tutor", "algo-initialized", data);
    // Logged after the event and within the same guard. The last two values are read with get
    // because a failed probe may have left them out.
    g_log.info(
        "[VexorPPO probe] algo-initialized | skill=%s | algo=%s | weight_fp=%s | remote_workers=%s | "
        "learner_group=%s",
        skill.attr("get_name")(), nb::object(info["algo_class"]), fingerprint,
        get(workers, "num_remote_workers"), get(learner, "has_learner_group"));
  });
}

// Reads the algorithm from the object, so self.algo must still be set for the final state to be
// reported; train calls this before the export. Without an algorithm the event holds just the
// skill's names and algo_alive as false.
void emit_algo_teardown_telemetry(nb::handle self) {
  best_effort("Failed to emit algo teardown telemetry: ", [&] {
    nb::object skill = self.attr("skill");
    nb::object algo = self.attr("algo");
    nb::dict data;
    data["skill_name"] = skill.attr("get_name")();
    data["skill_type"] = nb::str(class_name(skill).c_str());
    data["algo_alive"] = !algo.is_none();
    if (!algo.is_none()) {
      data["final_weight_fingerprint"] = G("compute_weight_fingerprint")(algo);
      data["algo_object_id"] = py_id(algo);
      // dict() takes a copy, so later counting does not change the event. The counters are a
      // private attribute and optional here: if they cannot be read, the key is left out.
      guarded([&] { data["final_counters"] = builtin("dict")(algo.attr("_counters")); },
              [](const std::string&) {});
      guarded(
          [&] {
            nb::object set = algo.attr("workers");
            // The count is asked for before the flag is set, so a worker set that does not answer
            // is not reported as alive. If the process ids fail afterwards, the handler turns the
            // flag to false while the count stays in the event.
            nb::object count = set.attr("num_remote_workers")();
            data["workers_still_alive"] = true;
            data["num_remote_workers"] = count;
            data["remote_worker_pids"] =
                set.attr("foreach_worker")(G("_worker_pid"), nb::arg("local_worker") = false);
            data["local_worker_pid"] = getpid();
          },
          [&](const std::string& error) {
            data["workers_still_alive"] = false;
            data["worker_check_error"] = text(error);
          });
      guarded(
          [&] {
            // The flag has three outcomes: true for a group, false for none, and None when the
            // probe raised and nothing can be said. The handler overwrites a value already set.
            nb::object group = learner_group_of(algo);
            data["learner_group_alive"] = !group.is_none();
            if (!group.is_none()) data["learner_group_id"] = py_id(group);
          },
          [&](const std::string&) { data["learner_group_alive"] = nb::none(); });
    }
    sink("skill-tutor", "algo-teardown", data);
  });
}

void emit_onnx_export_telemetry(nb::handle, nb::handle skill_name, nb::handle onnx_path,
                                nb::handle onnx_hash) {
  // The hash may be None and is then sent as such; the name and the path must be strings. As
  // above, a wrong type raises before the guard.
  checked<nb::str>(skill_name, "skill_name");
  checked<nb::str>(onnx_path, "onnx_path");
  if (!onnx_hash.is_none()) checked<nb::str>(onnx_hash, "onnx_hash");
  best_effort("Failed to emit ONNX export telemetry: ", [&] {
    nb::dict data;
    data["skill_name"] = skill_name;
    data["onnx_path"] = onnx_path;
    data["onnx_file_hash"] = onnx_hash;
    sink("skill-tutor", "onnx-export", data);
  });
}

}  // namespace

// Binds the functions as methods; their first parameter receives self, so the argument lists name
// the rest. The other methods and train call several of these by name through the Python object,
// so a changed name here must be changed in those calls too. _print_reward_skill is bound to an
// empty body that takes self and six arguments, as print_reward passes them.
void add_telemetry_methods(PyClass& cls) {
  cls.def("_emit_algo_init_telemetry", &emit_algo_init_telemetry, nb::arg("algo"))
      .def(
          "_print_reward_skill",
          [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {},
          nb::arg("train_results"), nb::arg("skill_type"), nb::arg("skill_name"), nb::arg("cycle_total"),
          nb::arg("cycle_curr"), nb::arg("time_taken"))
      .def("_print_reward", &print_reward, nb::arg("train_results"), nb::arg("skill_type"),
           nb::arg("skill_name"), nb::arg("cycle_total"), nb::arg("cycle_curr"), nb::arg("time_taken"))
      .def("_emit_first_cycle_diagnostics", &emit_first_cycle_diagnostics, nb::arg("result"),
           nb::arg("skill_name"), nb::arg("skill_type"))
      .def("_emit_training_health", &emit_training_health, nb::arg("result"), nb::arg("skill_name"),
           nb::arg("skill_type"), nb::arg("cycle_curr"), nb::arg("cycle_total"), nb::arg("time_taken"))
      .def("process_reward_mean", &process_reward_mean, nb::arg("mean"))
      .def("_emit_training_summary", &emit_training_summary, nb::arg("skill_name"), nb::arg("skill_type"),
           nb::arg("cycles_completed"), nb::arg("cycles_total"), nb::arg("total_time_s"))
      .def("_emit_algo_teardown_telemetry", &emit_algo_teardown_telemetry)
      .def("_emit_onnx_export_telemetry", &emit_onnx_export_telemetry, nb::arg("skill_name"),
           nb::arg("onnx_path"), nb::arg("onnx_hash"));
}

}  // namespace tutor_core
