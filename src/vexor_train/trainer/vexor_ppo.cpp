// The system's PPO algorithm: RLlib's PPO with its own training step for the
// old and hybrid API stacks, per-step training diagnostics sent to telemetry,
// and a cheap fingerprint of the algorithm's weights.
//
// Collaborators (RLlib operations, NumPy, the logger, the telemetry
// historian, the fingerprint itself) are module-level names looked up when
// they are used, so callers and tests can replace them on the module.
#include <cmath>
#include <cstdint>
#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/telemetry.hpp"
#include "vexor/float_sum.hpp"
#include "vexor/train/digest.hpp"

namespace nb = nanobind;
using namespace vexor::bind;
using namespace vexor::train;

namespace {

constexpr const char* kModuleName = "vexor_train.trainer.vexor_ppo";

Globals G;  // the module's globals, read when used
ModuleLogger g_log(kModuleName);
// Set at the end of module initialisation; set_state needs it to find the base class.
Pinned g_cls;      // VexorPPO
Pinned g_ndarray;  // numpy.ndarray

// counters[key] += amount
void counter_add(nb::handle counters, nb::handle key, nb::handle amount) {
  // The sum is stored back because Python integers are immutable, so adding in place yields a new
  // object.
  counters[key] = iadd(counters[key], amount);
}

nb::object as_double(nb::handle value) { return py_float(value); }

// str.format with Python's own formatting of every argument.
template <class... A>
nb::object format(const char* fmt, A&&... args) {
  return nb::str(fmt).attr("format")(std::forward<A>(args)...);
}

// ------------------------------------------------------ weight fingerprint --

struct Totals {
  // Totals add up across parameters, and the root is taken once at the end. Parameters [3] and [4]
  // give count 2, sum 7 and sum of squares 25, hence norm 5.
  long long count = 0;
  double sum = 0.0;
  double sum_sq = 0.0;
};

// A contiguous, native float64 or float32 view of an ndarray; empty when the
// array is laid out otherwise (then NumPy does the sums).
class FloatView {
 public:
  explicit FloatView(nb::handle arr) {
    // The request fails for an array that is not C-contiguous. The Python error it sets must be
    // cleared, or it would surface at some later, unrelated call.
    if (PyObject_GetBuffer(arr.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      return;
    }
    // Recorded before the format is checked: a buffer of an unsupported type is still held and has
    // to be released.
    held_ = true;
    // In the buffer protocol a null format means unsigned bytes. A format with a byte-order mark,
    // such as ">d", matches neither test below, so foreign byte order is left to NumPy.
    std::string fmt = view_.format ? view_.format : "B";
    if (fmt == "d" && view_.itemsize == 8) kind_ = 'd';
    if (fmt == "f" && view_.itemsize == 4) kind_ = 'f';
  }
  ~FloatView() {
    if (held_) PyBuffer_Release(&view_);
  }
  // A copy would release the same buffer a second time.
  FloatView(const FloatView&) = delete;
  FloatView& operator=(const FloatView&) = delete;

  bool ok() const { return kind_ != 0; }
  // Call only after ok() has returned true: a failed request leaves the item size at zero and this
  // would divide by it.
  std::size_t size() const { return static_cast<std::size_t>(view_.len / view_.itemsize); }

  // Sums in pieces of chunk elements, as NumPy does, because the rounding of a floating-point sum
  // depends on how it is grouped.
  void add_to(Totals& t, std::size_t chunk) const {
    std::size_t n = size();
    double s, sq;
    auto run = [&] {
      if (kind_ == 'd') {
        auto* p = static_cast<const double*>(view_.buf);
        s = vexor::numpy_sum(p, n, chunk);
        sq = vexor::numpy_sum_squares(p, n, chunk);
      } else {
        auto* p = static_cast<const float*>(view_.buf);
        s = vexor::numpy_sum(p, n, chunk);
        sq = vexor::numpy_sum_squares(p, n, chunk);
      }
    };
    // From 65536 elements on, for instance a 256 by 256 matrix, the interpreter lock is released
    // so other Python threads can run. That is allowed because run() reads raw memory kept alive
    // by the held buffer and touches no Python object.
    if (n >= (1u << 16)) {
      nb::gil_scoped_release unlocked;
      run();
    } else {
      run();
    }
    // Reached with the lock held again, since the scoped release ends with its block.
    t.count += static_cast<long long>(n);
    t.sum += s;
    t.sum_sq += sq;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  // Either 'd' or 'f' once a buffer is accepted; zero marks a view that cannot be summed here.
  char kind_ = 0;
};

// One parameter value: arr = np.asarray(value, dtype=np.float64); the count,
// np.sum(arr) and np.sum(arr ** 2) go into the totals.
void add_parameter(Totals& t, nb::handle value, nb::handle np, std::size_t chunk) {
  // Three routes, cheapest first: read the array directly, read a float64 conversion, or let NumPy
  // do the sums. Each adds to the totals exactly once.
  if (isinstance(value, g_ndarray)) {
    // float32 needs no copy: widening each element is the conversion.
    FloatView direct(value);
    if (direct.ok()) {
      direct.add_to(t, chunk);
      return;
    }
  }
  // Reached by integers, half floats, strided arrays and values that are not ndarrays.
  nb::object arr = np.attr("asarray")(value, nb::arg("dtype") = np.attr("float64"));
  {
    // May fail even now: asarray does not copy an array that is already float64, so a strided one
    // stays strided.
    FloatView view(arr);
    if (view.ok()) {
      view.add_to(t, chunk);
      return;
    }
  }
  t.count += nb::cast<long long>(arr.attr("size"));
  t.sum += as_float(np.attr("sum")(arr));
  // A null result means a Python error is pending, which must become a C++ exception before the
  // value is used.
  nb::object squared = nb::steal(PyNumber_Power(arr.ptr(), nb::int_(2).ptr(), Py_None));
  if (!squared.is_valid()) throw nb::python_error();
  t.sum_sq += as_float(np.attr("sum")(squared));
}

nb::object compute_weight_fingerprint(nb::handle algo) {
  // A failure comes back as a dict with the single key "error", so callers have to expect either
  // shape.
  return guarded(
      [&]() -> nb::object {
        nb::object weights = algo.attr("get_weights")();
        nb::object np = G("np");
        // NumPy sums contiguous arrays in chunks of its buffer size.
        std::size_t chunk = nb::cast<std::size_t>(np.attr("getbufsize")());
        Totals t;
        // Weights are nested as policy, then parameter name, then value. The order of iteration
        // matters slightly, since floating-point addition depends on it.
        for (nb::handle item : weights.attr("items")()) {
          nb::object policy_weights = item[1];
          for (nb::handle param : policy_weights.attr("items")()) {
            add_parameter(t, nb::object(param[1]), np, chunk);
          }
        }
        double norm = std::sqrt(t.sum_sq);
        // The digest is taken over count, sum and norm at ten decimals, finer than the six
        // reported below. A shift of 0.00000001 in the sum changes the digest while weight_sum may
        // look the same.
        std::string text = std::to_string(t.count) + ":" + py_fixed(t.sum, 10) + ":" + py_fixed(norm, 10);
        std::string digest = hex_digest("md5", text).substr(0, 12);
        nb::dict out;
        out["param_count"] = nb::int_(t.count);
        out["weight_sum"] = nb::float_(py_round(t.sum, 6));
        out["weight_norm"] = nb::float_(py_round(norm, 6));
        out["weight_digest"] = nb::str(digest.c_str());
        return out;
      },
      [&](const std::string& text) -> nb::object {
        nb::dict out;
        out["error"] = nb::str(text.c_str(), text.size());
        return out;
      });
}

// ------------------------------------------------------ training diagnostics

constexpr const char* kLearnerStatKeys[] = {
    "total_loss",
    "policy_loss",
    "vf_loss",
    "LEARNER_RESULTS_VF_LOSS_UNCLIPPED_KEY",
    "LEARNER_RESULTS_KL_KEY",
    "LEARNER_RESULTS_CURR_KL_COEFF_KEY",
    "LEARNER_RESULTS_CURR_ENTROPY_COEFF_KEY",
};

nb::object stat(nb::handle np, const char* fn, nb::handle column) { return as_double(np.attr(fn)(column)); }

nb::dict batch_summary(nb::handle policy_batch, nb::handle np) {
  // RLlib can attach an interceptor that converts columns on access, for example to tensors.
  // Clearing it returns them as stored, which NumPy needs. It is not put back afterwards.
  policy_batch.attr("set_get_interceptor")(nb::none());
  nb::object get = policy_batch.attr("get");
  nb::object rewards = get("rewards");
  nb::object advantages = get("advantages");
  nb::object vf_preds = get("vf_preds");
  nb::dict s;
  // A column missing from the batch leaves out its keys, so readers must not count on them.
  if (!rewards.is_none()) {
    s["reward_mean"] = stat(np, "mean", rewards);
    s["reward_std"] = stat(np, "std", rewards);
    s["reward_min"] = stat(np, "min", rewards);
    s["reward_max"] = stat(np, "max", rewards);
  }
  if (!advantages.is_none()) {
    // The training step standardises advantages before this runs, so there the mean is normally
    // near 0 and the deviation near 1.
    s["advantage_mean"] = stat(np, "mean", advantages);
    s["advantage_std"] = stat(np, "std", advantages);
  }
  if (!vf_preds.is_none()) {
    s["vf_pred_mean"] = stat(np, "mean", vf_preds);
    s["vf_pred_std"] = stat(np, "std", vf_preds);
    if (!rewards.is_none()) {
      // Absolute values keep positive and negative entries from cancelling, and the small constant
      // prevents division by zero when all rewards are 0. Mean sizes of 2 for predictions and 0.5
      // for rewards give a ratio of about 4.
      nb::object mean = np.attr("mean"), abs = np.attr("abs");
      nb::object num = mean(abs(vf_preds));
      nb::object den = mean(abs(rewards)) + nb::float_(1e-8);
      s["vf_reward_ratio"] = as_double(num / den);
    }
  }
  return s;
}

nb::dict learner_summary(nb::handle results, nb::handle np) {
  nb::dict s;
  for (const char* entry : kLearnerStatKeys) {
    // Names in upper case are the module's key constants.
    nb::object key = (entry[0] >= 'A' && entry[0] <= 'Z') ? G(entry) : nb::object(nb::str(entry));
    // A learner reports just some of these keys, depending on its settings; absent ones are
    // skipped.
    if (!contains(results, key)) continue;
    nb::object raw = results[key];
    // NaN becomes None: the key stays visible without putting a NaN into the event.
    if (truthy(np.attr("isnan")(raw))) {
      s[key] = nb::none();
    } else {
      s[key] = as_double(raw);
    }
  }
  // The summary is keyed by the resolved constants, so this literal has to equal the value bound
  // to LEARNER_RESULTS_VF_LOSS_UNCLIPPED_KEY at import.
  nb::str vf_loss("vf_loss"), unclipped("vf_loss_unclipped");
  if (s.contains(vf_loss) && s.contains(unclipped)) {
    nb::object loss = s[vf_loss], raw = s[unclipped];
    // Both values must be numbers and the loss above zero. An unclipped loss of 30 against a loss
    // of 10 gives 3, while 1 means the two agree.
    if (!loss.is_none() && !raw.is_none() && nb::cast<double>(loss) > 0.0) {
      s["vf_clip_ratio"] = nb::float_(nb::cast<double>(raw) / nb::cast<double>(loss));
    }
  }
  return s;
}

void emit_training_diagnostics(nb::handle self, nb::handle train_batch, nb::handle train_results) {
  // An error in here ends as a debug line, so broken diagnostics do not stop training.
  guarded(
      [&] {
        nb::object np = G("np");
        nb::object env_steps = train_batch.attr("env_steps")();
        nb::object agent_steps = train_batch.attr("agent_steps")();

        nb::dict batch_diagnostics;
        for (nb::handle item : train_batch.attr("policy_batches").attr("items")()) {
          nb::object pid = item[0];
          batch_diagnostics[pid] = batch_summary(nb::object(item[1]), np);
        }

        nb::object all_modules = G("ALL_MODULES");
        nb::dict learner_diagnostics;
        for (nb::handle module_id : train_results) {
          // This entry holds results across modules, not those of one module.
          if (eq(module_id, all_modules)) continue;
          nb::object results = train_results[module_id];
          learner_diagnostics[module_id] = learner_summary(results, np);
        }

        // Looked up on the module, so a replacement is used. If the weights cannot be read, the
        // error dict is sent in its place and the rest of the event survives.
        nb::object weight_fp = G("compute_weight_fingerprint")(self);

        nb::object counters = self.attr("_counters");
        nb::object sampled_key = G("NUM_ENV_STEPS_SAMPLED"), trained_key = G("NUM_ENV_STEPS_TRAINED");
        nb::dict data;
        data["env_steps_in_batch"] = env_steps;
        data["agent_steps_in_batch"] = agent_steps;
        // Totals since training began. They already include the current batch, because the
        // training step raises the counters before calling this.
        data["num_env_steps_sampled_total"] = counters[sampled_key];
        data["num_env_steps_trained_total"] = counters[trained_key];
        data["batch_diagnostics"] = batch_diagnostics;
        data["learner_diagnostics"] = learner_diagnostics;
        data["weight_fingerprint"] = weight_fp;
        emit_telemetry_to(G("telemetry_historian"), "skill-tutor", "training-step-diagnostics", data);

        g_log.debug(
            "[VexorPPO probe] training-step | env_steps=%s agent_steps=%s | sampled_total=%s "
            "trained_total=%s | "
            "weight_fp=%s",
            env_steps, agent_steps, nb::object(counters[sampled_key]), nb::object(counters[trained_key]),
            weight_fp);
      },
      [&](const std::string& text) { g_log.line("debug", "Failed to emit training diagnostics: " + text); });
}

// ------------------------------------------------------------ training step

constexpr const char* kValueLossWarning =
    "The magnitude of your value function loss for policy: {} is extremely large ({}) compared to the policy "
    "loss ({}). This can prevent the policy from learning. Consider scaling down the VF loss by reducing "
    "vf_loss_coeff, or disabling vf_share_layers.";
constexpr const char* kValueClipWarning =
    "The mean reward returned from the environment is {} but the vf_clip_param is set to {}. Consider "
    "increasing "
    "it for policy: {} to improve value function convergence.";
constexpr const char* kKlWarning =
    "KL divergence for Module {} is non-finite, this will likely destabilize your model and the training "
    "process. "
    "Action(s) in a specific state have near-zero probability. This can happen naturally in deterministic "
    "environments where the optimal policy has zero mass for a specific action. To fix this issue, consider "
    "setting `kl_coeff` to 0.0 or increasing `entropy_coeff` in your config.";

void warn(nb::handle text) { g_log.line("warning", text); }

// Samples a batch, updates the policies, then sends the new weights to the workers. The last part
// differs by API stack: the hybrid one returns from step 6, the old one goes through step 7.
nb::object training_step(nb::handle self) {
  nb::object config = self.attr("config");
  nb::object timers = self.attr("_timers");
  nb::object counters = self.attr("_counters");
  auto hybrid = [&] { return truthy(config.attr("_enable_new_api_stack")); };

  // 1. Sample a full train batch.
  nb::object train_batch;
  with_context(nb::object(timers[G("SAMPLE_TIMER")]), [&] {
    nb::object sample = G("synchronous_parallel_sample");
    nb::object workers = self.attr("workers");
    nb::object limit = config.attr("total_train_batch_size");
    nb::object new_runners = config.attr("uses_new_env_runners");
    // The configured unit decides which limit is passed. With several agents, a limit of 4000
    // agent steps is reached in fewer environment steps than a limit of 4000 environment steps.
    if (eq(config.attr("count_steps_by"), nb::str("agent_steps"))) {
      train_batch = sample(nb::arg("worker_set") = workers, nb::arg("max_agent_steps") = limit,
                           nb::arg("uses_new_env_runners") = new_runners);
    } else {
      train_batch = sample(nb::arg("worker_set") = workers, nb::arg("max_env_steps") = limit,
                           nb::arg("uses_new_env_runners") = new_runners);
    }
    // A single-policy batch is wrapped as well, so later code can rely on policy_batches.
    train_batch = train_batch.attr("as_multi_agent")();
    counter_add(counters, G("NUM_AGENT_STEPS_SAMPLED"), train_batch.attr("agent_steps")());
    counter_add(counters, G("NUM_ENV_STEPS_SAMPLED"), train_batch.attr("env_steps")());
    nb::list fields;
    fields.append("advantages");
    // Rescales advantages to mean 0 and deviation 1 within each policy's batch, before any update
    // sees them.
    train_batch = G("standardize_fields")(train_batch, fields);
  });

  // 2. Update.
  nb::object train_results;
  if (hybrid()) {
    nb::object minibatch = config.attr("mini_batch_size_per_learner");
    // An unset or zero per-learner size falls back to the general minibatch size.
    if (!truthy(minibatch)) minibatch = config.attr("sgd_minibatch_size");
    train_results =
        self.attr("learner_group")
            .attr("update_from_batch")(nb::arg("batch") = train_batch, nb::arg("minibatch_size") = minibatch,
                                       nb::arg("num_iters") = config.attr("num_sgd_iter"));
    // The learner group does not raise these counters here, whereas RLlib's train_one_step
    // functions on the old stack do it themselves. They must be raised before the diagnostics read
    // them.
    counter_add(counters, G("NUM_ENV_STEPS_TRAINED"), train_batch.attr("env_steps")());
    counter_add(counters, G("NUM_AGENT_STEPS_TRAINED"), train_batch.attr("agent_steps")());
    self.attr("_emit_training_diagnostics")(train_batch, train_results);
  } else if (truthy(config.attr("simple_optimizer"))) {
    train_results = G("train_one_step")(self, train_batch);
  } else {
    train_results = G("multi_gpu_train_one_step")(self, train_batch);
  }

  // 3. Policies to update.
  nb::object policies_to_update;
  if (hybrid()) {
    // The learner's results also carry the cross-module entry, which names no policy and would
    // fail the policy_map lookup below. Discard does nothing if it is absent.
    nb::object ids = G("set")(train_results.attr("keys")());
    ids.attr("discard")(G("ALL_MODULES"));
    policies_to_update = ids;
  } else {
    policies_to_update = as_list(train_results.attr("keys")());
  }

  // 4. Global variables.
  nb::dict grad_updates;
  for (nb::handle pid : policies_to_update) {
    // Update counts are read from the local worker's copy of each policy.
    nb::object policy_map = self.attr("workers").attr("local_worker")().attr("policy_map");
    grad_updates[pid] = nb::object(policy_map[pid]).attr("num_grad_updates");
  }
  nb::dict global_vars;
  // The sampled total already includes this step's batch.
  global_vars["timestep"] = counters[G("NUM_AGENT_STEPS_SAMPLED")];
  global_vars["num_grad_updates_per_policy"] = grad_updates;

  // 5. Weight synchronisation.
  with_context(nb::object(timers[G("SYNCH_WORKER_WEIGHTS_TIMER")]), [&] {
    nb::object workers = self.attr("workers");
    // With remote workers the weights come from the learner group on the hybrid stack. On the old
    // stack the source is None, which RLlib takes as the local worker, where training happened.
    if (gt(workers.attr("num_remote_workers")(), nb::int_(0))) {
      nb::object source = nb::none();
      if (hybrid()) source = self.attr("learner_group");
      workers.attr("sync_weights")(nb::arg("from_worker_or_learner_group") = source,
                                   nb::arg("policies") = policies_to_update,
                                   nb::arg("global_vars") = global_vars);
    } else if (hybrid()) {
      // With no remote workers the local one does the sampling, so it needs the learner's weights.
      // The old stack has nothing to copy here, since it trained that worker's own policies.
      nb::object weights = self.attr("learner_group").attr("get_weights")();
      workers.attr("local_worker")().attr("set_weights")(weights);
    }
  });

  // 6. Hybrid ending: KL values to the learner's additional update.
  if (hybrid()) {
    // Stays empty when the KL loss is off, yet is still passed, so the additional update runs
    // either way.
    nb::dict kl_dict;
    if (truthy(config.attr("use_kl_loss"))) {
      nb::object kl_key = G("LEARNER_RESULTS_KL_KEY");
      for (nb::handle pid : policies_to_update) {
        nb::object kl = nb::object(train_results[pid])[kl_key];
        kl_dict[pid] = kl;
        if (truthy(G("np").attr("isnan")(kl))) warn(format(kKlWarning, pid));
      }
    }
    nb::object additional =
        self.attr("learner_group")
            .attr("additional_update")(nb::arg("module_ids_to_update") = policies_to_update,
                                       nb::arg("sampled_kl_values") = kl_dict,
                                       nb::arg("timestep") = counters[G("NUM_AGENT_STEPS_SAMPLED")]);
    // Merged in place into the results of the same module, so the returned dict carries both. Each
    // module id answered must already be in train_results.
    for (nb::handle item : additional.attr("items")()) {
      nb::object(train_results[item[0]]).attr("update")(item[1]);
    }
    return train_results;
  }

  // 7. Old ending: adapt KL coefficients and warn about bad settings.
  nb::object stats_key = G("LEARNER_STATS_KEY");
  for (nb::handle item : train_results.attr("items")()) {
    nb::object pid = item[0];
    nb::object stats = nb::object(item[1])[stats_key];
    // Uses get, so a policy that reports no KL passes None to update_kl.
    nb::object kl = stats.attr("get")("kl");
    self.attr("get_policy")(pid).attr("update_kl")(kl);

    // The weighted loss is what gets compared: a coefficient of 0.5 and a value loss of 300 give
    // 150, above the limit of 100.
    nb::object scaled_vf_loss = config.attr("vf_loss_coeff") * nb::object(stats["vf_loss"]);
    nb::object policy_loss = stats["policy_loss"];
    if (truthy(G("log_once")("ppo_warned_lr_ratio")) &&
        truthy(config.attr("get")("model", nb::dict()).attr("get")("vf_share_layers")) &&
        gt(scaled_vf_loss, nb::int_(100))) {
      warn(format(kValueLossWarning, pid, scaled_vf_loss, policy_loss));
    }

    nb::object policy_batch = train_batch.attr("policy_batches")[pid];
    // Cleared so the rewards come back as stored and their mean is taken on that array.
    policy_batch.attr("set_get_interceptor")(nb::none());
    nb::object mean_reward = nb::object(policy_batch["rewards"]).attr("mean")();
    if (truthy(G("log_once")("ppo_warned_vf_clip")) && gt(mean_reward, config.attr("vf_clip_param"))) {
      self.attr("warned_vf_clip") = nb::bool_(true);
      warn(format(kValueClipWarning, mean_reward, nb::object(config["vf_clip_param"]), pid));
    }
  }
  // Remote workers received these variables together with the weights in step 5; the local worker
  // gets them here.
  self.attr("workers").attr("local_worker")().attr("set_global_vars")(global_vars);
  return train_results;
}

// ------------------------------------------------------------- restoring --

void set_state(nb::handle self, nb::handle state) {
  // Applies to an instance that has no configuration yet; an existing one is left for the base
  // class to handle.
  if (contains(state, "config") && !hasattr(self, "config")) {
    // Writes straight into the instance dict, so no attribute hook of the class runs on the
    // half-restored object. This has to precede the base call, which may read the configuration.
    nb::object instance_dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!instance_dict.is_valid()) throw nb::python_error();
    instance_dict["config"] = state["config"];
  }
  // Uses the pinned class, not the type of self: with a subclass instance, the latter would lead
  // back to this method without end.
  super_(g_cls.get(), self).attr("__setstate__")(state);
}

void bind_name(nb::module_& m, const char* name, nb::handle value) { m.attr(name) = value; }

void bind_from(nb::module_& m, const char* module_name, std::initializer_list<const char*> names) {
  nb::module_ src = import(module_name);
  // A name missing from the source module raises here, so an incompatible RLlib fails at import
  // and not in the middle of training.
  for (const char* name : names) bind_name(m, name, src.attr(name));
}

}  // namespace

NB_MODULE(vexor_ppo, m) {
  m.doc() = "The system's PPO algorithm: RLlib's PPO with its own training step and diagnostics.";
  nb::module_ np = import("numpy");
  // Needed by add_parameter to recognise arrays it can read directly.
  g_ndarray = np.attr("ndarray");

  // Module-level names, in the order the module has always bound them.
  bind_name(m, "np", np);
  bind_from(m, "ray.rllib.execution.rollout_ops", {"standardize_fields", "synchronous_parallel_sample"});
  bind_from(m, "ray.rllib.execution.train_ops", {"train_one_step", "multi_gpu_train_one_step"});
  bind_from(m, "ray.rllib.utils.metrics.learner_info", {"LEARNER_STATS_KEY"});
  bind_from(m, "ray.rllib.utils.metrics",
            {"NUM_AGENT_STEPS_SAMPLED", "NUM_AGENT_STEPS_TRAINED", "NUM_ENV_STEPS_SAMPLED",
             "NUM_ENV_STEPS_TRAINED", "SYNCH_WORKER_WEIGHTS_TIMER", "SAMPLE_TIMER", "ALL_MODULES"});
  bind_from(m, "ray.rllib.utils.typing", {"ResultDict"});
  bind_from(m, "ray.util.debug", {"log_once"});
  bind_name(m, "logger_util", import("vexor_core.utils.logger"));
  bind_from(m, "vexor_core.singletons.telemetry_historian", {"telemetry_historian"});
  nb::object ppo = import("ray.rllib.algorithms.ppo").attr("PPO");
  bind_name(m, "PPO", ppo);
  // These values are the keys learner_summary searches for in the learner's results, so they must
  // match what the learner writes.
  m.attr("LEARNER_RESULTS_VF_LOSS_UNCLIPPED_KEY") = "vf_loss_unclipped";
  m.attr("LEARNER_RESULTS_VF_EXPLAINED_VAR_KEY") = "vf_explained_var";
  m.attr("LEARNER_RESULTS_KL_KEY") = "mean_kl_loss";
  m.attr("LEARNER_RESULTS_CURR_KL_COEFF_KEY") = "curr_kl_coeff";
  m.attr("LEARNER_RESULTS_CURR_ENTROPY_COEFF_KEY") = "curr_entropy_coeff";
  g_log.bind(m);
  // From here on G resolves names on this module; the functions above depend on it when they are
  // called.
  G.bind(m);

  // None is accepted as argument: the failing get_weights call then lies inside the guard and
  // yields the error dict.
  nb::object fingerprint = PyClass::function(m, "compute_weight_fingerprint", false,
                                             &compute_weight_fingerprint, nb::arg("algo").none());
  m.attr("compute_weight_fingerprint") = fingerprint;
  vexor::bind::document(
      m,
      {{"compute_weight_fingerprint",
        "Compute a cheap fingerprint of model weights to detect stale/unchanged weights.\n\n"
        "Returns {param_count, weight_sum, weight_norm, weight_digest} over every parameter of every policy\n"
        "of ``algo.get_weights()``, or {error: text} when the weights cannot be read."}});

  PyClass cls(m, "VexorPPO", {ppo});
  cls.doc(
         "PPO with the system's training step: trained-step counters and per-step training diagnostics on "
         "the "
         "learner-group path, and the saved configuration put in place before a saved state is restored.")
      .attr("local_replay_buffer", nb::none())
      .def("__setstate__", &set_state, nb::arg("state").none())
      .def("_emit_training_diagnostics", &emit_training_diagnostics, nb::arg("train_batch").none(),
           nb::arg("train_results").none())
      .def("_training_step_old_and_hybrid_api_stacks", &training_step);
  nb::object vexor_ppo = cls.finish();
  // Must be set before any instance is restored, because set_state uses it to reach PPO's own
  // version.
  g_cls = vexor_ppo;
  vexor::bind::document(vexor_ppo,
                        {{"_emit_training_diagnostics",
                          "Emit per-step training diagnostics to telemetry for debugging learning health."}});
  // The step declares its result type, as the method it overrides does.
  nb::object step = vexor_ppo.attr("_training_step_old_and_hybrid_api_stacks");
  nb::dict step_annotations;
  step_annotations["return"] = m.attr("ResultDict");
  step.attr("__annotations__") = step_annotations;
}
