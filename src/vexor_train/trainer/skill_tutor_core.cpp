// vexor_train.trainer.skill_tutor_core: the base of every tutor that trains
// one skill of an agent with Ray RLlib.
//
// SkillTutorCore runs the training cycles of Algorithm.train() with retries
// and sample time-out growth, reports the run to the telemetry historian,
// stops on request, on mastery or on a failed cycle, and ends with the
// concrete tutor's export. It also carries what RLlib calls back inside the
// rollout workers (curriculum, policy mapping), probes of the workers, the
// algorithm checkpoint save, the restore decision and sensor-normaliser
// utilities.
#include "vexor/bind/common.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/private_dir.hpp"

#include <string>

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

// Passed to get_logger, so the log lines carry the Python module's name.
constexpr const char* kModuleName = "vexor_train.trainer.skill_tutor_core";
// The number of attempts in a cycle, the first one included: three failing calls to
// Algorithm.train() end it. The loop reads this constant; MAX_RETRIES on the module is a copy for
// Python readers.
constexpr int kMaxRetries = 3;

// Gives the functions access to the names that NB_MODULE puts on the module. Methods are called
// through self instead where a concrete tutor may replace them.
Globals G;

// ------------------------------------------------------------------ text ---

nb::object logger() { return G("logger"); }
// The text goes out as the message with no arguments beside it, so a percent sign in an error text
// is not taken for a placeholder.
void log_at(const char* level, const std::string& text) {
  logger().attr(level)(nb::str(text.c_str(), text.size()));
}

// Reads the real type of the object and not its __class__ attribute, which an object can override.
std::string class_name(nb::handle obj) { return py_str(nb::handle((PyObject*)Py_TYPE(obj.ptr())).attr("__name__")); }
std::string skill_name_of(nb::handle skill) { return py_str(skill.attr("get_name")()); }
// "[Type][name]"
std::string prefix(nb::handle skill) { return "[" + class_name(skill) + "][" + skill_name_of(skill) + "]"; }

// obj[start:stop]; None for an open end.
nb::object cut(nb::handle obj, nb::handle start, nb::handle stop) {
  // Goes through Python's own item access, so it works on lists, strings and numpy arrays alike.
  // cut(series, -10, None) gives the last ten entries, or the whole list when it has fewer. The
  // result is a new reference, which steal takes over without counting it again.
  PyObject* r = PyObject_GetItem(obj.ptr(), nb::slice(start, stop, nb::none()).ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

// The number that Python's id() gives. It identifies an object only within its process and only
// while the object lives.
nb::object py_id(nb::handle obj) { return nb::steal(PyLong_FromVoidPtr(obj.ptr())); }
nb::object getpid() { return import("os").attr("getpid")(); }
double now() { return as_float(late("time", "time")()); }

// Rounds as Python does: halves go to the even neighbour, and an int stays an int.
nb::object round_to(nb::handle value, int digits) { return nb::module_::import_("builtins").attr("round")(value, digits); }

void require_str(nb::handle value, const char* name) { require_instance(value, (PyObject*)&PyUnicode_Type, name); }
void require_dict(nb::handle value, const char* name) { require_instance(value, (PyObject*)&PyDict_Type, name); }
void require_int(nb::handle value, const char* name) { require_instance(value, (PyObject*)&PyLong_Type, name); }
void require_number(nb::handle value, const char* name) {
  require_instance(value, nb::make_tuple(nb::handle((PyObject*)&PyLong_Type), nb::handle((PyObject*)&PyFloat_Type)),
                   name);
}
// An integer, or a real number taken toward zero; anything else is refused.
nb::object as_count(nb::handle value, const char* name) {
  // The check comes before the conversion because int() would also take a string such as "12". A
  // cycle count of 3.9 passes and becomes 3.
  require_number(value, name);
  return py_int(value);
}
void require_list_or_none(nb::handle value, const char* what) {
  // Tuples and other sequences are refused as well, so the callers can rely on a list or None.
  if (!value.is_none() && !nb::isinstance<nb::list>(value))
    raise_type_error(std::string(what) + " must be a list or None, not " + kind_name(value));
}

// The map at a path of nested dictionaries; a missing map reads as an empty one.
nb::object dig(nb::handle result, std::initializer_list<const char*> path) {
  nb::object cur = nb::borrow(result);
  // Each step falls back to an empty map, so a path that breaks off early still ends in a map. For
  // a result without "info", the lookups of losses then give None and raise nothing.
  for (const char* key : path) cur = get(cur, key, nb::dict());
  return cur;
}

// ------------------------------------------------------------- telemetry ---

void sink(const char* category, const char* sub, nb::handle data) {
  // The data has to be complete when it is handed over; the callers build their dictionary first
  // and sink it as the last step.
  G("telemetry_historian").attr("sink")(nb::arg("category") = category, nb::arg("category_sub") = sub,
                                        nb::arg("data") = data);
}

// Runs `body`; an ordinary error is logged at debug level as `what` and its text.
template <class Body>
void best_effort(const char* what, Body&& body) {
  // Keeps telemetry from ending a training run. The emitters check their argument types before
  // they call this, so a wrong call still raises, while trouble in gathering the data ends here.
  guarded([&] { body(); }, [&](const std::string& text) { log_at("debug", std::string(what) + text); });
}

// ------------------------------------------------------- module functions ---

bool is_scalar_number(nb::handle v) {
  // A numpy float64 passes as well, since it derives from Python's float; a float32 does not.
  return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyBool_Check(v.ptr());
}

// Ten entries are enough to see a change and keep the record small for wide sensors. A single
// number cannot be sliced and is taken whole.
nb::object sample_of(nb::handle stat) {
  if (is_scalar_number(stat)) return nb::borrow(stat);
  return cut(stat, nb::none(), nb::int_(10));
}

// Gives a short hash by which the normaliser state of two runs can be compared. The order of the
// sensors counts, since the entries form a list. Sensors that differ only after their tenth value
// get the same hash.
nb::object compute_normalizer_fingerprint(nb::handle sensors) {
  require_instance(sensors, (PyObject*)&PyList_Type, "sensors");
  // No sensors means no fingerprint, which differs from the hash of sensors that have no
  // normaliser.
  if (nb::len(sensors) == 0) return nb::none();
  nb::list entries;
  for (nb::handle sensor : sensors) {
    nb::dict entry;
    nb::object normalizer = sensor.attr("normalizer");
    if (normalizer.is_none()) {
      entry["name"] = sensor.attr("name");
      // A sensor without a normaliser still gets an entry, so adding or removing one changes the
      // hash.
      entry["normalizer"] = nb::none();
    } else {
      nb::object rms = normalizer.attr("obs_rms");
      entry["name"] = sensor.attr("name");
      entry["mean_sample"] = sample_of(rms.attr("mean"));
      entry["var_sample"] = sample_of(rms.attr("var"));
      entry["epsilon"] = rms.attr("epsilon");
    }
    entries.append(entry);
  }
  nb::kwargs kw;
  // Sorted keys make equal entries give equal text, whatever order the fields were set in.
  kw["sort_keys"] = true;
  // Numpy arrays are not JSON types; str turns them into text, at numpy's print precision. Very
  // small differences in the statistics may therefore not show in the hash.
  kw["default"] = nb::module_::import_("builtins").attr("str");
  std::string text = py_json_dumps(entries, kw);
  nb::object digest = import("hashlib").attr("md5")(nb::bytes(text.data(), text.size())).attr("hexdigest")();
  nb::dict out;
  // The first 12 of the 32 hex digits serve as a label for comparing by eye.
  out["hash"] = cut(digest, nb::none(), nb::int_(12));
  out["sensor_count"] = nb::len(sensors);
  return out;
}

// True only for a location that someone chose. None, an empty text and the default location all
// mean that no checkpoint was recorded.
bool should_restore_from_checkpoint(nb::handle uri) {
  if (uri.is_none()) return false;
  require_str(uri, "checkpoint_uri");
  std::string text = py_str(uri);
  if (text.empty()) return false;
  auto strip = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  // Trailing slashes are dropped on both sides, so "/tmp/vexor/" equals the default "/tmp/vexor"
  // and gives false, while "/tmp/vexor/pick" gives true.
  return strip(text) != strip(py_str(G("DEFAULT_CHECKPOINT_URI")));
}

// RLlib's config methods skip an argument that is NotProvided but take None as a value. Each
// listed field that is None therefore becomes the marker. The object is changed in place and
// returned, so callers that want to keep the original pass a copy.
nb::object not_provided(nb::handle cfg, std::initializer_list<const char*> fields) {
  nb::object marker = G("NotProvided");
  for (const char* field : fields) {
    // A field that the object lacks is passed over, so one list serves both the resources and the
    // learning options.
    if (!hasattr(cfg, field)) continue;
    if (cfg.attr(field).is_none()) nb::setattr(cfg, field, marker);
  }
  return nb::borrow(cfg);
}

nb::object process_not_provided_values(nb::handle cfg) {
  // This list has train_batch_size_per_learner in it; the method of the same name on the class has
  // a list of its own without that field.
  return not_provided(cfg, {"train_batch_size", "replay_buffer_size", "grad_clip", "grad_clip_by",
                            "train_batch_size_per_learner", "learning_rate", "gamma"});
}

// Merges copies of one sensor, taken from several workers, into the first of them. Needs at least
// one sensor. The statistics are gathered in full before anything is written, so a sensor without
// a normaliser raises with all of them unchanged.
nb::object average_normalization(nb::handle sensors) {
  require_instance(sensors, (PyObject*)&PyList_Type, "sensors");
  nb::list means, vars, epsilons;
  for (nb::handle sensor : sensors) {
    nb::object normalizer = sensor.attr("normalizer");
    if (normalizer.is_none())
      raise_value_error("Sensor '" + py_str(sensor.attr("name")) + "' does not have a normalizer set.");
    nb::object rms = normalizer.attr("obs_rms");
    means.append(rms.attr("mean"));
    vars.append(rms.attr("var"));
    epsilons.append(rms.attr("epsilon"));
  }
  nb::object np_mean = G("np").attr("mean");
  // Averages element by element across the sensors: means of [1, 3] and [3, 5] give [2, 4]. The
  // arrays need equal shapes. Each sensor counts the same, whatever number of samples stands
  // behind it.
  nb::object mean = np_mean(means, nb::arg("axis") = 0);
  nb::object var = np_mean(vars, nb::arg("axis") = 0);
  // No axis here: epsilon is one number per sensor, and the result is one number for all.
  nb::object eps = np_mean(epsilons);
  nb::object first = sensors[0];
  nb::object rms = first.attr("normalizer").attr("obs_rms");
  // Writes into the first sensor's own statistics. Whoever holds that sensor sees the averaged
  // values; the other sensors keep theirs.
  rms.attr("mean") = mean;
  rms.attr("var") = var;
  rms.attr("epsilon") = eps;
  return first;
}

// Takes three levels of nesting: elements, the workers in each, and the sensors of each worker.
// Sensors are matched by name alone, and the result has one sensor per name, in the order in which
// the names first appear.
nb::object average_sensor_normalization(nb::handle list_workers_sensors) {
  require_instance(list_workers_sensors, (PyObject*)&PyList_Type, "list_workers_sensors");
  nb::dict groups;
  for (nb::handle element : list_workers_sensors)
    for (nb::handle worker : element)
      for (nb::handle sensor : worker) {
        nb::object name = sensor.attr("name");
        if (!groups.contains(name)) groups[name] = nb::list();
        // The append goes to the list held in the dictionary, since borrow refers to the same
        // Python object and makes no copy.
        nb::borrow<nb::list>(groups[name]).append(sensor);
      }
  nb::list out;
  for (auto [name, group] : groups) {
    // The first sensor speaks for its group: if it does not normalise, it is returned unchanged
    // and the others are left out. A group has at least one entry, because it is created together
    // with its first sensor.
    nb::object first = group[0];
    if (truthy(first.attr("should_normalize")()))
      out.append(average_normalization(group));
    else
      out.append(first);
  }
  return out;
}

// Probes run inside the rollout workers (module functions, so Ray pickles
// them by reference).
nb::object worker_identity(nb::handle worker) {
  // The pid and the object's id together tell workers apart: two workers in different processes
  // may have the same id, but not the same pid on one machine.
  nb::dict r;
  r["pid"] = getpid();
  r["obj_id"] = py_id(worker);
  return r;
}
nb::object worker_pid(nb::handle) { return getpid(); }

// ------------------------------------------------------------ the class ---

nb::object core_cls() { return G("SkillTutorCore"); }

// -- construction and run state

void construct(nb::handle self, nb::handle agent, nb::handle skill, nb::handle config) {
  self.attr("skill") = skill;
  self.attr("agent") = agent;
  // A deep copy, so what the tutor later writes to its config does not reach the skill's own
  // options.
  self.attr("config") = skill.attr("skill_config").attr("model_copy")(nb::arg("deep") = true);
  self.attr("train_step_running") = false;
  self.attr("trainer_config") = config;
  self.attr("is_running") = false;
  self.attr("stop_signal") = false;
  self.attr("algo") = nb::none();
  // A series of mean rewards that the health check, the stall check and the summary all read;
  // process_reward_mean adds to it.
  self.attr("episode_reward_means") = nb::list();
  // Has to come before the next line, which needs a real config to update.
  if (config.is_none()) self.attr("trainer_config") = G("TrainerConfig")();
  // The skill's environment settings go over the trainer's: a key in both takes the skill's value.
  // The update is made in place, so a config passed in by the caller is changed too.
  self.attr("trainer_config").attr("env").attr("init").attr("update")(skill.attr("get_env_init")());
}

// Only raises a flag. A cycle that is under way runs to its end. Within this class only the
// constructor sets the flag back to false, so a stop requested before train() holds as well.
void stop(nb::handle self) { self.attr("stop_signal") = true; }

// -- curriculum, mapping and probes

nb::object curriculum_fn_callback(nb::handle, nb::handle, nb::handle env, nb::handle) {
  log_at("debug", "Checking if we move to the next scenario? (success rate: " +
                      py_str(env.attr("get_success_rate")()) + ")");
  nb::object rate = env.attr("get_success_rate")();
  // This is the skill object that the environment holds, so a change of scenario is made on the
  // worker's side. The tutor's own skill learns of such state through update_from_algo.
  nb::object skill = env.attr("env_setup_vexor").attr("skill");
  if (gt(rate, nb::int_(100))) {
    skill.attr("move_to_next_scenario")();
    // Without the reset, the successes of the scenario just left would count toward the next one.
    env.attr("reset_success_rate")();
  }
  // RLlib compares the returned task with the current one and sets it on the environment when they
  // differ, so returning the same scenario leaves the environment as it is.
  return env.attr("env_setup_vexor").attr("skill").attr("get_current_scenario")();
}

// Agents and policies share their names, so the agent's id is the answer: an agent "left" is
// trained by the policy "left".
nb::object policy_map_fn(nb::handle, nb::handle agent_id, nb::handle, nb::kwargs) { return nb::borrow(agent_id); }

nb::object get_skill_from_env(nb::handle env) { return env.attr("env_setup_vexor").attr("skill"); }
nb::object get_sensors_from_env(nb::handle env) {
  nb::object sensors = env.attr("agent").attr("get_sensors")();
  // Checked here because the value comes from the agent; a tuple or another type raises at this
  // point and not later in the caller.
  require_list_or_none(sensors, "sensors");
  return sensors;
}
nb::object success_rate_of_env(nb::handle, nb::handle env) { return env.attr("get_success_rate")(); }

nb::object get_success_rate_from_worker(nb::handle worker) {
  nb::object env = worker.attr("env");
  // A worker without an environment of this kind, such as a driver that does not sample, answers
  // 0.0 and does not break the call for all the others.
  if (!hasattr(env, "get_success_rate")) return nb::float_(0.0);
  return env.attr("get_success_rate")();
}
nb::object get_skill_from_worker(nb::handle worker) {
  nb::object env = worker.attr("env");
  // None marks a worker without such an environment; get_skill_from_workers passes over it.
  if (!hasattr(env, "env_setup_vexor")) return nb::none();
  return env.attr("env_setup_vexor").attr("skill");
}
nb::object get_sensors_from_worker(nb::handle worker) {
  nb::object env = worker.attr("env");
  if (!hasattr(env, "agent")) return nb::list();
  return env.attr("agent").attr("get_sensors")();
}

// Runs a probe in each rollout worker and gathers the answers in a list. The probe is taken from
// the core class by name, so it has to be one of its static methods. With local true, the driver's
// own worker takes part and answers first.
nb::object foreach_worker(nb::handle algo, const char* probe, bool local) {
  return algo.attr("workers").attr("foreach_worker")(core_cls().attr(probe), nb::arg("local_worker") = local);
}

nb::object get_success_rate_from_algo(nb::handle, nb::handle algo) {
  // The local worker is left out, so there is one rate per remote worker, and an empty list when
  // the driver does all the sampling.
  nb::object rates = foreach_worker(algo, "get_success_rate_from_worker", false);
  require_list_or_none(rates, "success rates");
  return rates;
}
nb::object get_skill_from_workers(nb::handle, nb::handle algo) {
  // The driver's worker may have no environment and answer None, so the search goes on to the
  // first worker that has a skill.
  for (nb::handle skill : foreach_worker(algo, "get_skill_from_worker", true))
    if (!skill.is_none()) return nb::borrow(skill);
  return nb::none();
}
nb::object get_sensors_from_workers(nb::handle, nb::handle algo) {
  nb::object answers = foreach_worker(algo, "get_sensors_from_worker", true);
  // Takes the first answer as it is, even an empty list; no answers at all also give an empty
  // list.
  nb::object first = nb::len(answers) == 0 ? nb::object(nb::list()) : nb::object(answers[0]);
  require_list_or_none(first, "sensors");
  return first;
}

void update_from_algo(nb::handle self) {
  // Needs self.algo, so train() calls it only after init(). If no worker has a skill, the update
  // receives None.
  self.attr("skill").attr("update")(self.attr("get_skill_from_workers")(self.attr("algo")));
}

// -- reward report

void print_reward(nb::handle self, nb::handle results, nb::handle skill_type, nb::handle skill_name,
                  nb::handle cycle_total, nb::handle cycle_curr, nb::handle time_taken) {
  // Called through self, so the concrete tutor's report runs; the core's own version does nothing.
  self.attr("_print_reward_skill")(results, skill_type, skill_name, cycle_total, cycle_curr,
                                   round_to(time_taken, 3));
}

// -- training cycle

nb::object train_step(nb::handle self, nb::handle algo, nb::handle skill_type, nb::handle skill_name,
                      nb::handle cycle_total_in, nb::handle cycle_curr_in) {
  require_str(skill_type, "skill_type");
  require_str(skill_name, "skill_name");
  nb::object cycle_total = as_count(cycle_total_in, "cycle_total");
  nb::object cycle_curr = as_count(cycle_curr_in, "cycle_curr");
  // The empty dictionary tells a stop from a failure, for which None is returned. train() aborts
  // only on None.
  if (truthy(self.attr("stop_signal"))) return nb::dict();

  self.attr("train_step_running") = true;
  double t0 = now();
  nb::object result = nb::none();
  bool have = false;
  nb::object skill = self.attr("skill");
  // Stops at the first success, or after three failed attempts. There is no pause between attempts
  // other than what the handling of the error takes.
  for (int retry = 0; retry < kMaxRetries && !have; ++retry) {
    try {
      result = algo.attr("train")();
      have = true;
    } catch (nb::python_error& e) {
      // Only what is_exception accepts is tried again; anything else goes straight on to the
      // caller.
      if (!is_exception(e)) throw;
      // The text has to be read before restore(), which gives the error back to the interpreter
      // and leaves e empty. Clearing it then lets the next Python call start without a pending
      // error.
      std::string text = error_text(e);
      e.restore();
      PyErr_Clear();
      log_at("warning", prefix(skill) + " An error occured while training: " + text + " - retry counter " +
                            std::to_string(retry) + " / " + std::to_string(kMaxRetries));
      // These two messages are taken as signs of sampling that was too slow, and only they raise
      // the time-out. Any other error leads to a plain new attempt.
      if (text.find("No samples returned from remote workers") != std::string::npos ||
          text.find("No state found in") != std::string::npos) {
        nb::object resources = skill.attr("skill_config").attr("resources");
        nb::object old = resources.attr("sample_timeout_s");
        // Each failure adds a tenth: 60 becomes 66.0, then 72.6, then 79.86.
        nb::object grown = round_to(old * nb::float_(1.1), 3);
        std::string fragment = py_str(resources.attr("rollout_fragment_length"));
        log_at("warning", prefix(skill) + " Cannot get sim samples quickly enough (rollout_fragment_length=" +
                              fragment + ", sample_timeout_s=" + py_str(old) +
                              "). Increasing the `trainer.sample_timeout_s`: " + py_str(old) + " -> " +
                              py_str(grown));
        // Stored on the skill's own options and not on the tutor's copy, so the growth carries
        // over to later attempts and cycles. It is stored before the limit is checked, so the
        // error below names the new value.
        resources.attr("sample_timeout_s") = grown;
        // Reaching the limit exactly is still allowed. With a limit of 70, a start at 60 passes at
        // 66.0 and raises at 72.6, even though a third attempt would be left. The error leaves
        // train() as well.
        if (gt(grown, resources.attr("sample_timeout_s_max")))
          raise(PyExc_Exception,
                prefix(skill) + " Cannot get sim samples quickly enough (rollout_fragment_length=" +
                    py_str(resources.attr("rollout_fragment_length")) +
                    ", sample_timeout_s=" + py_str(resources.attr("sample_timeout_s")) +
                    "). Current sample timeout exceeds maximum specified value, either increase it through "
                    "`trainer.sample_timeout_s` and `trainer.sample_timeout_s_max` or reduce the samples "
                    "gathered through `trainer.rollout_fragment_length` and retry");
      }
    }
  }
  // The errors themselves have been logged above; the caller learns only that the cycle failed.
  if (!have) {
    log_at("warning", prefix(skill) + " Could not train after " + std::to_string(kMaxRetries) + " retries");
    return nb::none();
  }
  // The measured time covers the failed attempts too, since t0 was taken before the loop.
  double t1 = now();
  self.attr("train_step_running") = false;
  // An attempt that returned None without an error is not tried again; it ends the run.
  if (result.is_none())
    raise(PyExc_Exception, prefix(skill) + " Training result is None, something happened during training");

  // The copy is shallow: the success rates added below stay out of the algorithm's own result, but
  // the nested config is the same object in both.
  nb::dict sink_result = nb::steal<nb::dict>(PyDict_Copy(result.ptr()));
  for (const char* key : {"env_setup", "env_task_fn", "torch_compile_learner_what_to_compile", "sample_collector",
                          "policy_mapping_fn", "callbacks"})
  {
    nb::object config = sink_result["config"];
    // These entries hold functions, classes or other live objects that a telemetry record cannot
    // carry as data.
    config[key] = nb::none();
  }
  // Has to be set before the report, which reads the rates from the result.
  sink_result["env_success_rates"] = self.attr("get_success_rate_from_algo")(self.attr("algo"));
  nb::float_ time_taken(t1 - t0);
  self.attr("_print_reward")(sink_result, skill_type, skill_name, cycle_total, cycle_curr, time_taken);
  self.attr("_emit_training_health")(sink_result, skill_name, skill_type, cycle_curr, cycle_total, time_taken);
  return sink_result;
}

// -- first-cycle diagnostics and training health

void emit_first_cycle_diagnostics(nb::handle self, nb::handle result, nb::handle skill_name, nb::handle skill_type) {
  require_dict(result, "result");
  require_str(skill_name, "skill_name");
  require_str(skill_type, "skill_type");
  best_effort("Failed to emit first-cycle diagnostics: ", [&] {
    nb::object hist = get(result, "hist_stats", nb::dict());
    nb::object rewards = get(hist, "episode_reward", nb::list());
    nb::object reward_std = nb::none();
    // One reward has no spread, so the deviation stays None below two. Numpy divides by the full
    // count: rewards of 1 and 3 give 1.0.
    if (nb::len(rewards) > 1) reward_std = py_float(G("np").attr("std")(rewards));
    nb::object fingerprint = nb::none();
    nb::object algo = self.attr("algo");
    // Without an algorithm there are no workers to ask, and the record goes out with an empty
    // fingerprint.
    if (!algo.is_none())
      fingerprint = G("_compute_normalizer_fingerprint")(self.attr("get_sensors_from_workers")(algo));
    nb::dict data;
    data["skill_name"] = skill_name;
    data["skill_type"] = skill_type;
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

// Turns one cycle's result into a flat record and looks for signs of trouble in it. A figure that
// the result lacks becomes None, and each test below skips None, so a missing figure is not
// reported as an issue.
void emit_training_health(nb::handle self, nb::handle result, nb::handle skill_name, nb::handle skill_type,
                          nb::handle cycle_curr, nb::handle cycle_total, nb::handle time_taken) {
  require_dict(result, "result");
  require_str(skill_name, "skill_name");
  require_str(skill_type, "skill_type");
  require_int(cycle_curr, "cycle_curr");
  require_int(cycle_total, "cycle_total");
  require_number(time_taken, "time_taken");
  best_effort("Failed to emit training health telemetry: ", [&] {
    nb::object counters = get(result, "counters", nb::dict());
    auto counter = [&](const char* key) {
      // The counters map comes first and the top level of the result second, because the same
      // count may stand in either place.
      return contains(counters, key) ? nb::object(counters[key]) : get(result, key);
    };
    nb::object sampled = counter("num_env_steps_sampled");
    nb::object trained = counter("num_env_steps_trained");
    nb::object all = dig(result, {"info", "learner", "__all__"});
    // Only the policy named "default_policy" is read. A run whose policies carry other names, as
    // in a multi-agent algorithm, has None for the losses and coefficients.
    nb::object pol = dig(result, {"info", "learner", "default_policy"});
    auto leaf = [&](nb::handle m, const char* key) { return get(m, key); };
    nb::object vf_loss = leaf(pol, "vf_loss"), vf_unclipped = leaf(pol, "vf_loss_unclipped");
    nb::object policy_loss = leaf(pol, "policy_loss"), kl = leaf(pol, "mean_kl_loss");
    nb::object reward_mean = get(result, "episode_reward_mean");

    nb::list issues;
    // Steps were sampled but none reached the learner. When nothing was sampled either, zero
    // trained steps are no sign of this.
    if (!trained.is_none() && eq(trained, nb::int_(0)) && !sampled.is_none() && gt(sampled, nb::int_(0)))
      issues.append("steps_trained_zero");
    nb::object ratio = nb::none();
    // A loss of 0 leaves the ratio None and avoids a division by zero.
    if (!vf_unclipped.is_none() && !vf_loss.is_none() && gt(vf_loss, nb::int_(0))) ratio = vf_unclipped / vf_loss;
    // With an unclipped loss of 50 and a clipped one of 4, the ratio is 12.5 and the issue is
    // raised; at exactly 10 it is not.
    if (!ratio.is_none() && gt(ratio, nb::int_(10))) issues.append("vf_severely_clipped");
    // Uses the absolute value because a policy loss is often negative: -0.5 is no issue, -0.00005
    // is one.
    if (!policy_loss.is_none() &&
        lt(nb::module_::import_("builtins").attr("abs")(policy_loss), nb::float_(0.0001)))
      issues.append("policy_loss_near_zero");
    if (!kl.is_none() && truthy(G("np").attr("isnan")(kl))) issues.append("kl_nan");
    // Refers to the tutor's own list and makes no copy, so nothing here may change it.
    nb::list series = self.attr("episode_reward_means");
    if (!reward_mean.is_none() && nb::len(series) > 5) {
      size_t n = nb::len(series);
      nb::object oldest = series[n - 5];
      bool declining = true;
      // Compares the last four values with the one before them, not with each other. In 1, 9, 8,
      // 9, 7, 5 the reference is the first 9, and 8, 9, 7 and 5 are none of them above it, so the
      // series counts as declining. A flat series does too.
      for (size_t i = n - 4; i < n; ++i) declining = declining && le(series[i], oldest);
      if (declining) issues.append("reward_declining");
    }
    nb::object perf = get(result, "perf", nb::dict()), timers = get(result, "timers", nb::dict());
    // Cycle 0 is the first. The diagnostics have a guard of their own, so a failure in gathering
    // them does not cost this record.
    if (eq(cycle_curr, nb::int_(0))) self.attr("_emit_first_cycle_diagnostics")(result, skill_name, skill_type);

    nb::dict data;
    data["skill_name"] = skill_name;
    data["skill_type"] = skill_type;
    data["cycle"] = cycle_curr;
    data["cycle_total"] = cycle_total;
    data["time_taken_s"] = round_to(time_taken, 3);
    data["steps_sampled"] = sampled;
    data["steps_trained"] = trained;
    data["learner_steps_trained"] = leaf(all, "num_env_steps_trained");
    data["total_loss"] = leaf(pol, "total_loss");
    data["policy_loss"] = policy_loss;
    data["vf_loss"] = vf_loss;
    data["vf_loss_unclipped"] = vf_unclipped;
    data["vf_clip_ratio"] = ratio;
    data["kl_loss"] = kl;
    data["entropy_coeff"] = leaf(pol, "curr_entropy_coeff");
    data["kl_coeff"] = leaf(pol, "curr_kl_coeff");
    data["reward_mean"] = reward_mean;
    data["reward_min"] = get(result, "episode_reward_min");
    data["reward_max"] = get(result, "episode_reward_max");
    data["episode_len_mean"] = get(result, "episode_len_mean");
    data["episodes_this_iter"] = get(result, "episodes_this_iter");
    data["cpu_util_percent"] = get(perf, "cpu_util_percent");
    data["ram_util_percent"] = get(perf, "ram_util_percent");
    data["sample_time_ms"] = get(timers, "sample_time_ms");
    data["training_step_time_ms"] = get(timers, "training_step_time_ms");
    // None in place of an empty list, so a reader can test the field for its presence.
    data["issues_detected"] = nb::len(issues) ? nb::object(issues) : nb::object(nb::none());
    sink("skill-tutor", "training-health", data);
    if (nb::len(issues)) {
      std::string joined = py_str(nb::str(", ").attr("join")(issues));
      // The cycle is printed counting from 0 here, while the reward report counts from 1.
      log_at("warning", "[" + py_str(skill_type) + "][" + py_str(skill_name) + "] Training health issues at cycle " +
                            py_str(cycle_curr) + "/" + py_str(cycle_total) + ": " + joined);
    }
  });
}

void process_reward_mean(nb::handle self, nb::handle mean) {
  nb::list series = self.attr("episode_reward_means");
  // Converted to a plain float, so numpy values do not end up in the series.
  series.append(py_float(mean));
  if (le(mean, G("VERY_NEGATIVE_REWARD")))
    log_at("warning", "Mean reward is very negative, consider a different reward function");
  size_t n = nb::len(series);
  // With at least 21 values, the ten latest are compared with eleven or more earlier ones.
  if (n > 20) {
    // For 21 values this is the mean of the first 11; the last ten go into the test as they are.
    nb::object prior = G("np").attr("mean")(cut(series, nb::none(), nb::int_(-10)));
    nb::object recent = cut(series, nb::int_(-10), nb::none());
    nb::object test = G("ttest_1samp")(recent, prior);
    double p = as_float(test[1]);
    // A p above 0.05 means that the recent rewards cannot be told from the earlier mean. The test
    // has two sides: a low p shows a change but not its direction.
    if (p > 0.05) log_at("warning", "Mean reward is not improving, consider a different reward function");
  }
}

// -- training summary

void emit_training_summary(nb::handle self, nb::handle skill_name, nb::handle skill_type,
                           nb::handle cycles_completed, nb::handle cycles_total, nb::handle total_time_s) {
  require_str(skill_name, "skill_name");
  require_str(skill_type, "skill_type");
  require_int(cycles_completed, "cycles_completed");
  require_int(cycles_total, "cycles_total");
  require_number(total_time_s, "total_time_s");
  best_effort("Failed to emit training summary: ", [&] {
    nb::list series = self.attr("episode_reward_means");
    size_t n = nb::len(series);
    // Collected as keyword arguments because the record class checks the fields when it is
    // created.
    nb::kwargs values;
    values["skill_name"] = skill_name;
    values["skill_type"] = skill_type;
    values["cycles_completed"] = cycles_completed;
    values["cycles_total"] = cycles_total;
    values["total_time_s"] = round_to(total_time_s, 2);
    values["stopped_early"] = self.attr("stop_signal");
    values["mastered_all_scenarios"] = self.attr("skill").attr("is_done_training")();
    nb::object algo = self.attr("algo");
    // Taken while the algorithm is still held, so that it can be compared with the initial
    // fingerprint from the start of the run.
    if (!algo.is_none()) values["final_weight_fingerprint"] = G("compute_weight_fingerprint")(algo);
    // With fewer than two rewards there is no trend, and the reward fields are left out of the
    // record.
    if (n >= 2) {
      // A quarter, but at least one value: 3 rewards give 1, 10 give 2. For short series the two
      // quarters can be single values.
      size_t q = n / 4 < 1 ? 1 : n / 4;
      nb::object np = G("np");
      nb::object builtins = nb::module_::import_("builtins");
      nb::object first_q = round_to(py_float(np.attr("mean")(cut(series, nb::none(), nb::int_(q)))), 3);
      // The cast has to come before the minus sign: negating an unsigned q would give a huge
      // positive index in place of the last q entries.
      nb::object last_q = round_to(py_float(np.attr("mean")(cut(series, nb::int_(-(long)q), nb::none()))), 3);
      values["reward_first"] = round_to(series[0], 3);
      values["reward_last"] = round_to(series[n - 1], 3);
      values["reward_best"] = round_to(builtins.attr("max")(series), 3);
      values["reward_worst"] = round_to(builtins.attr("min")(series), 3);
      values["reward_first_quarter_mean"] = first_q;
      values["reward_last_quarter_mean"] = last_q;
      nb::object trend = last_q - first_q;
      values["reward_trend"] = round_to(trend, 3);
      values["reward_improved"] = nb::bool_(gt(trend, nb::int_(0)));
      // A first quarter of 0 has no percentage, so the field is left out.
      if (ne(first_q, nb::int_(0)))
        values["reward_change_pct"] =
            round_to(nb::float_(100.0) * trend / builtins.attr("abs")(first_q), 2);
    }
    nb::object record = G("TrainingSummaryData")(**values);
    // Fields that are None are dropped here, so readers have to expect missing keys.
    sink("skill-tutor", "training-summary", record.attr("model_dump")(nb::arg("exclude_none") = true));
  });
}

// -- algorithm lifecycle telemetry

nb::object setting(nb::handle config, const char* name) {
  // RLlib's config differs in its fields from one version to another, so a missing setting is
  // reported as None.
  return hasattr(config, name) ? nb::object(config.attr(name)) : nb::object(nb::none());
}

void emit_algo_init_telemetry(nb::handle self, nb::handle algo) {
  best_effort("Failed to emit algo init telemetry: ", [&] {
    nb::object skill = self.attr("skill");
    // Outside the inner guards: if the fingerprint fails, no record is sent, whereas trouble with
    // the workers or the learner only marks its own part.
    nb::object fingerprint = G("compute_weight_fingerprint")(algo);
    nb::dict workers;
    guarded(
        [&] {
          nb::object set = algo.attr("workers");
          workers["num_remote_workers"] = set.attr("num_remote_workers")();
          workers["local_worker_id"] = py_id(set.attr("local_worker")());
          workers["remote_worker_pids"] =
              set.attr("foreach_worker")(G("_worker_identity"), nb::arg("local_worker") = false);
        },
        [&](const std::string& text) { workers["error"] = text; });
    nb::dict learner;
    guarded(
        [&] {
          // An algorithm without a learner group is a normal case and is recorded as such, not as
          // an error.
          nb::object group = hasattr(algo, "learner_group") ? nb::object(algo.attr("learner_group")) : nb::none();
          if (!group.is_none()) {
            learner["learner_group_id"] = py_id(group);
            learner["has_learner_group"] = true;
          } else {
            learner["has_learner_group"] = false;
          }
        },
        [&](const std::string& text) { learner["error"] = text; });
    nb::object config = algo.attr("config");
    nb::dict info;
    info["algo_object_id"] = py_id(algo);
    info["algo_class"] = nb::handle((PyObject*)Py_TYPE(algo.ptr())).attr("__name__");
    for (const char* key : {"_enable_new_api_stack", "num_learner_workers", "num_gpus_per_learner_worker",
                            "train_batch_size", "sgd_minibatch_size", "num_sgd_iter"})
      info[std::string(key) == "_enable_new_api_stack" ? "new_api_stack" : key] = setting(config, key);
    nb::dict data;
    data["skill_name"] = skill.attr("get_name")();
    data["skill_type"] = class_name(skill);
    data["algo_info"] = info;
    data["initial_weight_fingerprint"] = fingerprint;
    data["worker_info"] = workers;
    data["learner_info"] = learner;
    sink("skill-tutor", "algo-initialized", data);
    logger().attr("info")(
        "[VexorPPO probe] algo-initialized | skill=%s | algo=%s | weight_fp=%s | remote_workers=%s | learner_group=%s",
        skill.attr("get_name")(), nb::object(info["algo_class"]), fingerprint, get(workers, "num_remote_workers"),
        get(learner, "has_learner_group"));
  });
}

// Reports the state of the algorithm at the end of the cycles. It stops nothing: the export that
// follows in train() still needs the algorithm.
void emit_algo_teardown_telemetry(nb::handle self) {
  best_effort("Failed to emit algo teardown telemetry: ", [&] {
    nb::object skill = self.attr("skill");
    nb::object algo = self.attr("algo");
    nb::dict data;
    data["skill_name"] = skill.attr("get_name")();
    data["skill_type"] = class_name(skill);
    data["algo_alive"] = !algo.is_none();
    if (!algo.is_none()) {
      data["final_weight_fingerprint"] = G("compute_weight_fingerprint")(algo);
      data["algo_object_id"] = py_id(algo);
      // The counters are an internal attribute of the algorithm and may be absent; the key is then
      // left out without a message.
      guarded([&] { data["final_counters"] = nb::module_::import_("builtins").attr("dict")(algo.attr("_counters")); }, [](const std::string&) {});
      guarded(
          [&] {
            nb::object set = algo.attr("workers");
            nb::object count = set.attr("num_remote_workers")();
            data["workers_still_alive"] = true;
            data["num_remote_workers"] = count;
            // Asking each remote worker for its pid is the real test of life: a dead one makes the
            // call fail, and the handler then turns the flag set above to false.
            data["remote_worker_pids"] = set.attr("foreach_worker")(G("_worker_pid"), nb::arg("local_worker") = false);
            data["local_worker_pid"] = getpid();
          },
          [&](const std::string& text) {
            data["workers_still_alive"] = false;
            data["worker_check_error"] = text;
          });
      guarded(
          [&] {
            nb::object group = hasattr(algo, "learner_group") ? nb::object(algo.attr("learner_group")) : nb::none();
            if (!group.is_none()) {
              data["learner_group_alive"] = true;
              data["learner_group_id"] = py_id(group);
            } else {
              data["learner_group_alive"] = false;
            }
          },
          [&](const std::string&) { data["learner_group_alive"] = nb::none(); });
    }
    sink("skill-tutor", "algo-teardown", data);
  });
}

void emit_onnx_export_telemetry(nb::handle, nb::handle skill_name, nb::handle onnx_path, nb::handle onnx_hash) {
  require_str(skill_name, "skill_name");
  require_str(onnx_path, "onnx_path");
  // The hash may be None, but the name and the path may not.
  if (!onnx_hash.is_none()) require_str(onnx_hash, "onnx_hash");
  best_effort("Failed to emit ONNX export telemetry: ", [&] {
    nb::dict data;
    data["skill_name"] = skill_name;
    data["onnx_path"] = onnx_path;
    data["onnx_file_hash"] = onnx_hash;
    sink("skill-tutor", "onnx-export", data);
  });
}

// -- the training run

nb::object training_start_data(nb::handle skill, nb::handle cycles) {
  nb::kwargs kw;
  kw["skill_name"] = skill.attr("get_name")();
  kw["skill_type"] = class_name(skill);
  kw["training_cycles"] = cycles;
  // Not each kind of skill has a list of scenarios; without one the count is left out.
  if (hasattr(skill, "get_scenarios")) kw["scenario_count"] = nb::len(skill.attr("get_scenarios")());
  nb::object idx = skill.attr("get_scenarios_current_idx")();
  // The test is for None, so the first scenario, index 0, is reported too.
  if (!idx.is_none()) kw["scenario_idx"] = idx;
  return G("TrainingStartData")(**kw).attr("model_dump")(nb::arg("exclude_none") = true);
}

// Entries of agent.skills / agent.skill_selectors are node names; an entry
// that is already a node (the agent model may list its objects) is taken as is.
nb::object node_of(nb::handle agent, nb::handle entry) {
  if (nb::isinstance<nb::str>(entry)) return agent.attr("get_node_by_name")(entry);
  return nb::borrow(entry);
}

void share_sensor_space(nb::handle self) {
  nb::object agent = self.attr("agent"), skill = self.attr("skill");
  for (const char* group : {"skills", "skill_selectors"}) {
    // Selectors are optional on an agent, so a missing attribute is passed over; a missing skills
    // attribute raises.
    if (std::string(group) == "skill_selectors" && !hasattr(agent, group)) continue;
    for (nb::handle entry : agent.attr(group)) {
      nb::object node = node_of(agent, entry);
      // Gives controllers the sensor space of the skill being trained. It runs before the first
      // cycle, so they have it when training starts.
      if (truthy(node.attr("is_controller")())) node.attr("set_sim_sensor_space")(skill.attr("get_sim_sensor_space")());
    }
  }
}

// Runs the whole sequence: init, the cycles, the summary, the teardown report and the export. The
// steps go through self, so a concrete tutor supplies its own init and export. An exception from a
// step leaves at once, and then nothing is exported.
void train(nb::handle self, nb::handle training_cycles) {
  nb::object skill = self.attr("skill");
  nb::object cycles = skill.attr("skill_config").attr("learning").attr("training_cycles");
  // The skill's own setting wins: with 50 there and the default argument of 1000, the run has 50
  // cycles.
  if (!cycles.is_none())
    cycles = as_count(cycles, "training_cycles");
  else if (!training_cycles.is_none())
    cycles = as_count(training_cycles, "training_cycles");
  else
    cycles = nb::none();

  // The algorithm has to be stored before the next steps, since update_from_algo and the probes
  // read it from self.
  self.attr("algo") = self.attr("init")();
  self.attr("is_running") = true;
  self.attr("update_from_algo")();
  share_sensor_space(self);

  log_at("info", "[" + skill_name_of(skill) + "] Training " + class_name(skill) + " for " + py_str(cycles) +
                     " cycles...");
  sink("skill-tutor", "training-start", training_start_data(skill, cycles));

  double start = now();
  long long completed = 0;
  // Without any count the loop does not run, but the summary and the export still follow.
  long long n = cycles.is_none() ? 0 : as_int(cycles);
  for (long long i = 0; i < n; ++i) {
    // Checked between cycles, so a stop request takes effect here once the running cycle is done.
    if (truthy(self.attr("stop_signal"))) break;
    nb::object result = self.attr("train_step")(self.attr("algo"), nb::str(class_name(skill).c_str()),
                                                skill.attr("get_name")(), cycles, nb::int_(i));
    nb::kwargs kw;
    kw["name"] = skill.attr("get_name")();
    kw["is_done"] = nb::bool_(truthy(skill.attr("is_done_training")()));
    kw["cycle"] = nb::int_(i);
    kw["cycle_total"] = cycles;
    // A failed cycle is reported as well, without a result, before the loop is left.
    if (!result.is_none()) kw["result"] = result;
    nb::object idx = skill.attr("get_scenarios_current_idx")();
    if (!idx.is_none()) kw["scenario_idx"] = idx;
    sink("agent", "skill-training-cycle",
         G("SkillTrainingCycleData")(**kw).attr("model_dump")(nb::arg("exclude_none") = true));
    completed = i + 1;
    if (result.is_none()) {
      log_at("warning", "Training cycle could not be completed, aborting training...");
      // Leaves only the loop: the summary, the teardown report and the export still run, so the
      // training done so far is saved.
      break;
    }
    // Checked after the cycle has been reported, so the mastering cycle has its own record.
    if (truthy(skill.attr("is_done_training")())) {
      log_at("info", prefix(skill) + " has trained for " + std::to_string(i + 1) +
                         " cycles and has mastered every scenario!");
      self.attr("is_running") = false;
      break;
    }
  }
  double end = now();
  self.attr("_emit_training_summary")(skill.attr("get_name")(), nb::str(class_name(skill).c_str()),
                                      nb::int_(completed), cycles.is_none() ? nb::object(nb::int_(0)) : cycles,
                                      nb::float_(end - start));
  // A skill is marked done only by mastering its scenarios: a run that was
  // aborted, stopped or ran out of cycles leaves the flag as it is.
  if (!truthy(skill.attr("is_done_training")()))
    log_at("warning", prefix(skill) + "[WARNING] has trained for " + py_str(cycles) +
                          " cycles but has not mastered every scenario!");
  // Has to come before the export, so the record shows the algorithm as training left it.
  self.attr("_emit_algo_teardown_telemetry")();
  if (truthy(self.attr("stop_signal"))) {
    self.attr("is_running") = false;
    log_at("warning", prefix(skill) + " training for '" + skill_name_of(skill) + "' was stopped");
  }
  self.attr("is_running") = false;
  // Reached after a stop, a failed cycle or mastery alike. The running flag is already down, so
  // the export does not count as running.
  self.attr("export")();
}

// -- checkpoint export

void export_algo(nb::handle self) {
  nb::object algo = self.attr("algo");
  if (algo.is_none()) return;
  nb::object skill = self.attr("skill");
  // A coordinated skill keeps its location as it is; only other skills get a folder of their own
  // name below it.
  bool coordinated = isinstance(skill, nb::make_tuple(G("SkillCoordinatedSet"), G("SkillCoordinatedPopulation")));
  if (!coordinated) {
    std::string name = skill_name_of(skill);
    std::string location = py_str(skill.attr("get_checkpoint_uri")());
    // The skill's own folder is the last component of the location: a name
    // that merely occurs in the root ("vex" in /tmp/vexor) is not its folder.
    std::string trimmed = location;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    // For a skill "vex" at /tmp/vexor, the last part is "vexor", so the location becomes
    // /tmp/vexor/vex. On a second export the last part is "vex" and nothing is added, so folders
    // do not nest.
    if (last != name) {
      // The root may be a shared /tmp location: used only when private.
      vexor::private_dir::ensure_private_root(location);
      std::string joined = location + "/" + name;
      // Set on the skill itself, so later readers, such as the ONNX export, find the new location.
      // The check above comes first: if it throws, the skill keeps its old one.
      skill.attr("set_checkpoint_uri")(nb::str(joined.c_str(), joined.size()));
    }
  }
  // Read again because the location may just have changed. The final folder is checked in its
  // turn, also for coordinated skills, which skip the block above.
  std::string target = py_str(skill.attr("get_checkpoint_uri")());
  vexor::private_dir::ensure_private_root(target);
  nb::object saved = algo.attr("save")(nb::arg("checkpoint_dir") = nb::str(target.c_str(), target.size()));
  log_at("info", "Saving skill '" + skill_name_of(skill) + "' checkpoint to '" +
                     py_str(saved.attr("checkpoint").attr("path")) + "'");
}

// Stands for the steps that a concrete tutor fills in. The core's own init gives None and builds
// no algorithm, so train() is of use only on a class that replaces it.
nb::object noop(nb::handle) { return nb::none(); }

}  // namespace

NB_MODULE(skill_tutor_core, m) {
  register_core_errors();
  // Comes before the functions are defined, since the worker probes have to be pickled to reach
  // Ray's workers.
  enable_function_pickling();
  m.doc() = "The base of the framework-pipeline tutors: the training run and what the concrete tutors share.";

  nb::module_ builtins = nb::module_::import_("builtins");
  m.attr("hashlib") = import("hashlib");
  m.attr("json") = import("json");
  m.attr("os") = import("os");
  m.attr("time") = import("time");
  m.attr("logger_util") = import("vexor_core.utils.logger");
  // Copies the listed names from a module onto this one, which is where G looks them up.
  auto from = [&](const char* module, std::initializer_list<const char*> names) {
    nb::module_ mod = import(module);
    for (const char* name : names) m.attr(name) = mod.attr(name);
  };
  from("vexor_core.agent.agent", {"Agent"});
  from("vexor_core.agent.sensors.sensor", {"Sensor"});
  from("vexor_core.agent.sensors.normalize_sensor", {"NormalizeSensor"});
  from("vexor_core.agent.skill.skill", {"Skill"});
  from("vexor_core.agent.skill.skill_coordinated.skill_coordinated_population", {"SkillCoordinatedPopulation"});
  from("vexor_core.agent.skill.skill_coordinated.skill_coordinated_set", {"SkillCoordinatedSet"});
  from("vexor_core.agent.skill.skill_selector", {"SkillSelector"});
  from("vexor_core.config.skill_options", {"SkillSelectorOptions", "SkillDRLOptions", "SkillCoordinatedOptions"});
  from("vexor_core.config.trainer_config", {"LearningConfig", "ResourcesConfig", "TrainerConfig"});
  from("vexor_core.singletons.telemetry_historian", {"telemetry_historian"});
  m.attr("np") = import("numpy");
  from("ray.rllib.algorithms.algorithm", {"Algorithm"});
  from("ray.rllib.utils.from_config", {"NotProvided"});
  from("scipy.stats", {"ttest_1samp"});
  from("vexor_train.config", {"SkillTrainingCycleData", "TrainingStartData", "TrainingSummaryData"});
  from("vexor_train.trainer.vexor_ppo", {"compute_weight_fingerprint"});
  // Needs logger_util, which is set further up.
  m.attr("logger") = m.attr("logger_util").attr("get_logger")(kModuleName);
  m.attr("VERY_NEGATIVE_REWARD") = -1000;
  // For readers in Python; changing it does not change the number of attempts.
  m.attr("MAX_RETRIES") = kMaxRetries;
  // Read at each restore decision. A skill whose location equals this text counts as having no
  // checkpoint.
  m.attr("DEFAULT_CHECKPOINT_URI") = "/tmp/vexor";
  G.bind(m);

  def_function(m, "_compute_normalizer_fingerprint", &compute_normalizer_fingerprint, nb::arg("sensors"));
  def_function(m, "_should_restore_from_checkpoint", &should_restore_from_checkpoint, nb::arg("checkpoint_uri"));
  def_function(m, "process_not_provided_values", &process_not_provided_values, nb::arg("cfg"));
  def_function(m, "average_normalization", &average_normalization, nb::arg("sensors"));
  def_function(m, "average_sensor_normalization", &average_sensor_normalization, nb::arg("list_workers_sensors"));
  // Registered under a module-level name because the telemetry sends it to the workers by that
  // name.
  def_function(m, "_worker_identity", &worker_identity, nb::arg("worker"));
  def_function(m, "_worker_pid", &worker_pid, nb::arg("worker"));

  // The names given here are the ones that calls through self use, so a concrete tutor overrides a
  // step by defining the same name.
  PyClass cls(m, "SkillTutorCore");
  cls.doc("Base of the tutors that train one skill of an agent with Ray RLlib.")
      .def("__init__", &construct, nb::arg("agent"), nb::arg("skill"), nb::arg("config"))
      .def("curriculum_fn_callback", &curriculum_fn_callback, nb::arg("train_results"),
           nb::arg("task_settable_env"), nb::arg("env_ctx"))
      .def_sig("policy_map_fn", Sig().arg("self").arg("agent_id").arg("episode").varkw("kwargs"), &policy_map_fn,
               nb::arg("agent_id"), nb::arg("episode"), nb::arg("kwargs"))
      .def("_emit_algo_init_telemetry", &emit_algo_init_telemetry, nb::arg("algo"))
      .def("_print_reward_skill",
           [](nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle) {},
           nb::arg("train_results"), nb::arg("skill_type"), nb::arg("skill_name"), nb::arg("cycle_total"),
           nb::arg("cycle_curr"), nb::arg("time_taken"))
      .def("_print_reward", &print_reward, nb::arg("train_results"), nb::arg("skill_type"), nb::arg("skill_name"),
           nb::arg("cycle_total"), nb::arg("cycle_curr"), nb::arg("time_taken"))
      .def("train_step", &train_step, nb::arg("algo"), nb::arg("skill_type"), nb::arg("skill_name"),
           nb::arg("cycle_total"), nb::arg("cycle_curr"))
      .def("_emit_first_cycle_diagnostics", &emit_first_cycle_diagnostics, nb::arg("result"), nb::arg("skill_name"),
           nb::arg("skill_type"))
      .def("_emit_training_health", &emit_training_health, nb::arg("result"), nb::arg("skill_name"),
           nb::arg("skill_type"), nb::arg("cycle_curr"), nb::arg("cycle_total"), nb::arg("time_taken"))
      .def_static("get_skill_from_env", &get_skill_from_env, nb::arg("env"))
      .def("get_env_success_rate_from_env", &success_rate_of_env, nb::arg("env"))
      .def_static("get_sensors_from_env", &get_sensors_from_env, nb::arg("env"))
      .def("get_success_rate_from_env", &success_rate_of_env, nb::arg("env"))
      .def_static("get_success_rate_from_worker", &get_success_rate_from_worker, nb::arg("worker"))
      .def("get_success_rate_from_algo", &get_success_rate_from_algo, nb::arg("algo"))
      .def_static("get_skill_from_worker", &get_skill_from_worker, nb::arg("worker"))
      .def("get_skill_from_workers", &get_skill_from_workers, nb::arg("algo"))
      .def_static("get_sensors_from_worker", &get_sensors_from_worker, nb::arg("worker"))
      .def("get_sensors_from_workers", &get_sensors_from_workers, nb::arg("algo"))
      .def("stop", &stop)
      .def("update_from_algo", &update_from_algo)
      .def("process_reward_mean", &process_reward_mean, nb::arg("mean"))
      .def("init", &noop)
      .def("train", &train, nb::arg("training_cycles") = nb::int_(1000))
      .def("_emit_training_summary", &emit_training_summary, nb::arg("skill_name"), nb::arg("skill_type"),
           nb::arg("cycles_completed"), nb::arg("cycles_total"), nb::arg("total_time_s"))
      .def("_emit_algo_teardown_telemetry", &emit_algo_teardown_telemetry)
      .def("_emit_onnx_export_telemetry", &emit_onnx_export_telemetry, nb::arg("skill_name"), nb::arg("onnx_path"),
           nb::arg("onnx_hash"))
      .def("export", &noop)
      .def("export_algo", &export_algo)
      .def("export_to_onnx", &noop)
      .def("process_not_provided_values",
           [](nb::handle, nb::handle cfg) {
             // Used by tutors through self.process_not_provided_values. A
             // train_batch_size_per_learner of None stays None here.
             return not_provided(cfg, {"train_batch_size", "replay_buffer_size", "grad_clip", "grad_clip_by",
                                       "learning_rate", "gamma"});
           },
           nb::arg("cfg"));
  nb::object tutor = cls.finish();
  // Works on the finished class, so it has to follow finish(); a name that was not defined above
  // raises on import.
  auto doc = [&](const char* name, const char* text) { tutor.attr(name).attr("__doc__") = text; };
  doc("train",
      "Train the skill: build the algorithm (init), then run up to `training_cycles` cycles (the skill's own\n"
      "learning.training_cycles when set) until a stop, a failed cycle or mastery; report the summary and\n"
      "teardown, then export. Any exception leaves at once.");
  doc("stop", "Request the end of the training run; the run notices it before its next cycle.");
  doc("train_step", "One training cycle: Algorithm.train() with up to MAX_RETRIES attempts; returns the cleaned\n"
                    "result, {} when a stop was requested, or None when every attempt failed.");
  doc("export_algo", "Save the algorithm checkpoint under the skill checkpoint location (a private folder).");
  doc("process_reward_mean", "Add a mean reward to the reward series; warn when it is very negative or stalled.");
  m.attr("average_sensor_normalization").attr("__doc__") =
      "Group sensors of several workers by name and average the normalisers of each group that normalises.";
  m.attr("average_normalization").attr("__doc__") =
      "Average the running statistics of instances of one sensor into the first instance and return it.";
}
