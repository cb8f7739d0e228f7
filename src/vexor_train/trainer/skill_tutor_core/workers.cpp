// What runs on and about the rollout workers: the curriculum callback and
// policy mapping RLlib calls inside them, the probes sent to them with
// foreach_worker, and the averaging and fingerprint of the sensor
// normalisers gathered from them.
#include "tutor_core.hpp"
#include "vexor/bind/docs.hpp"

namespace tutor_core {
namespace {

// A value that is no list (None allowed) is refused before it is used.
void expect_list_or_none(nb::handle value, const char* what) {
  if (!value.is_none() && !is_list(value)) refuse_kind(value, what, "list or None");
}

// ------------------------------------------------------ sensor statistics ---

nb::object sample_of(nb::handle stat) {
  // The test takes a Python int or float, and so also bool and NumPy's float64, which derive from
  // them. Such a scalar goes into the fingerprint whole; other values are sliced to their first
  // ten entries, so a sensor with 300 inputs contributes ten means and ten variances.
  nb::handle o = stat;
  if (PyLong_Check(o.ptr()) || PyFloat_Check(o.ptr())) return nb::borrow(stat);
  return cut(stat, nb::none(), nb::int_(10));
}

nb::object compute_normalizer_fingerprint(nb::handle sensors) {
  checked<nb::list>(sensors, "sensors");
  // An empty list has no fingerprint: the caller gets None, not a hash of nothing.
  if (nb::len(sensors) == 0) return nb::none();
  nb::list entries;
  for (nb::handle sensor : sensors) {
    nb::dict entry;
    nb::object normalizer = sensor.attr("normalizer");
    // A sensor without a normaliser still leaves an entry, so the hash changes when a sensor gains
    // or loses one.
    if (normalizer.is_none()) {
      entry["name"] = sensor.attr("name");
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
  // Sorted keys keep the text independent of the order the entries were filled in. Values JSON
  // cannot encode, such as NumPy arrays, are written with str, so an array counts with the digits
  // it prints. The order of the sensors does matter.
  nb::kwargs kw;
  kw["sort_keys"] = true;
  kw["default"] = builtin("str");
  std::string json = py_json_dumps(entries, kw);
  nb::object digest = G("hashlib").attr("md5")(nb::bytes(json.data(), json.size())).attr("hexdigest")();
  nb::dict out;
  // Twelve of the 32 hex digits are kept, enough to compare two fingerprints by eye in a log.
  out["hash"] = cut(digest, nb::none(), nb::int_(12));
  out["sensor_count"] = nb::len(sensors);
  return out;
}

// Every instance weighs the same, however many samples it has seen: means 1 and 3 with variances 4
// and 6 become mean 2 and variance 5. The list must hold at least one sensor, since element 0
// receives the result.
nb::object average_normalization(nb::handle sensors) {
  checked<nb::list>(sensors, "sensors");
  nb::list means, vars, epsilons;
  for (nb::handle sensor : sensors) {
    nb::object normalizer = sensor.attr("normalizer");
    // One instance without a normaliser stops the whole average before anything has been written.
    if (normalizer.is_none())
      raise_value_error("Sensor '" + py_str(sensor.attr("name")) + "' does not have a normalizer set.");
    nb::object rms = normalizer.attr("obs_rms");
    means.append(rms.attr("mean"));
    vars.append(rms.attr("var"));
    epsilons.append(rms.attr("epsilon"));
  }
  nb::object np_mean = G("np").attr("mean");
  // Axis 0 averages across the instances and keeps one value per input, whereas the epsilons below
  // collapse to a single number.
  nb::object mean = np_mean(means, nb::arg("axis") = 0);
  nb::object var = np_mean(vars, nb::arg("axis") = 0);
  nb::object eps = np_mean(epsilons);
  nb::object first = getitem(sensors, nb::int_(0));
  nb::object rms = first.attr("normalizer").attr("obs_rms");
  // The first sensor's statistics are overwritten in place, so whoever else holds that sensor sees
  // the averages too.
  rms.attr("mean") = mean;
  rms.attr("var") = var;
  rms.attr("epsilon") = eps;
  return first;
}

nb::object average_sensor_normalization(nb::handle list_workers_sensors) {
  checked<nb::list>(list_workers_sensors, "list_workers_sensors");
  // The dict keeps insertion order, so the result has one sensor per name in order of first
  // appearance: A, B from one worker and A, B from the next give A, B.
  nb::dict groups;
  for (nb::handle element : list_workers_sensors)
    for (nb::handle worker : element)
      for (nb::handle sensor : worker) {
        nb::object name = sensor.attr("name");
        if (!groups.contains(name)) groups[name] = nb::list();
        groups[name].attr("append")(sensor);
      }
  nb::list out;
  for (auto [name, group] : groups) {
    // The first sensor of a group answers for the group, and when it does not normalise it is
    // passed on unchanged. A group is never empty, because it is created together with its first
    // member.
    nb::object first = getitem(group, nb::int_(0));
    if (truthy(first.attr("should_normalize")()))
      out.append(G("average_normalization")(group));
    else
      out.append(first);
  }
  return out;
}

// Probes run inside the rollout workers (module functions, so Ray pickles
// them by reference).
nb::object worker_identity(nb::handle worker) {
  // The object id means something only inside the process named by the pid, so the two belong
  // together when answers are compared.
  nb::dict r;
  r["pid"] = getpid();
  r["obj_id"] = py_id(worker);
  return r;
}
nb::object worker_pid(nb::handle) { return getpid(); }

// ------------------------------------------------ curriculum and mapping ---

nb::object curriculum_fn_callback(nb::handle, nb::handle, nb::handle env, nb::handle) {
  g_log.line("debug", "Checking if we move to the next scenario? (success rate: " +
                          py_str(env.attr("get_success_rate")()) + ")");
  // The skill is advanced before the success rate is reset, and both happen before the scenario is
  // read for the return value.
  nb::object rate = env.attr("get_success_rate")();
  nb::object skill = env.attr("env_setup_vexor").attr("skill");
  if (gt(rate, nb::int_(100))) {
    skill.attr("move_to_next_scenario")();
    env.attr("reset_success_rate")();
  }
  // Read after the possible move, so a skill that has just advanced answers with its new scenario.
  return env.attr("env_setup_vexor").attr("skill").attr("get_current_scenario")();
}

nb::object policy_map_fn(nb::handle, nb::handle agent_id, nb::handle, nb::kwargs) {
  // The agent's id doubles as its policy's id, so the policies have to be configured under the
  // agents' names.
  return nb::borrow(agent_id);
}

// ---------------------------------------------------------------- probes ---

nb::object get_skill_from_env(nb::handle env) { return env.attr("env_setup_vexor").attr("skill"); }
nb::object get_sensors_from_env(nb::handle env) {
  nb::object sensors = env.attr("agent").attr("get_sensors")();
  expect_list_or_none(sensors, "sensors");
  return sensors;
}
nb::object success_rate_of_env(nb::handle, nb::handle env) { return env.attr("get_success_rate")(); }

nb::object get_success_rate_from_worker(nb::handle worker) {
  nb::object env = worker.attr("env");
  // A worker whose env is None or lacks the method reports 0.0, which keeps one number per asked
  // worker in the gathered list.
  if (!hasattr(env, "get_success_rate")) return nb::float_(0.0);
  return env.attr("get_success_rate")();
}
nb::object get_skill_from_worker(nb::handle worker) {
  nb::object env = worker.attr("env");
  if (!hasattr(env, "env_setup_vexor")) return nb::none();
  return env.attr("env_setup_vexor").attr("skill");
}
nb::object get_sensors_from_worker(nb::handle worker) {
  nb::object env = worker.attr("env");
  if (!hasattr(env, "agent")) return nb::list();
  return env.attr("agent").attr("get_sensors")();
}

// The probe is looked up by name on the class when called, so a replaced SkillTutorCore attribute
// takes effect. The flag says whether the local worker is asked as well: success rates leave it
// out, skill and sensors include it.
nb::object foreach_worker(nb::handle, nb::handle algo, const char* probe, bool local) {
  return algo.attr("workers").attr("foreach_worker")(G("SkillTutorCore").attr(probe),
                                                     nb::arg("local_worker") = local);
}

nb::object get_success_rate_from_algo(nb::handle self, nb::handle algo) {
  nb::object rates = foreach_worker(self, algo, "get_success_rate_from_worker", false);
  expect_list_or_none(rates, "success rates");
  return rates;
}
nb::object get_skill_from_workers(nb::handle self, nb::handle algo) {
  // The first worker that has a skill wins. The skill is borrowed as a new reference because the
  // list of answers is released on return.
  for (nb::handle skill : foreach_worker(self, algo, "get_skill_from_worker", true))
    if (!skill.is_none()) return nb::borrow(skill);
  return nb::none();
}
nb::object get_sensors_from_workers(nb::handle self, nb::handle algo) {
  nb::list answers = as_list(foreach_worker(self, algo, "get_sensors_from_worker", true));
  // One worker's sensors stand for the rest, and no answers at all give an empty list.
  nb::object first = nb::len(answers) == 0 ? nb::object(nb::list()) : nb::object(answers[0]);
  expect_list_or_none(first, "sensors");
  return first;
}

void update_from_algo(nb::handle self) {
  // Goes through the instance's own method, so a subclass can override the lookup. If no worker
  // has a skill, update receives None.
  self.attr("skill").attr("update")(self.attr("get_skill_from_workers")(self.attr("algo")));
}

}  // namespace

void add_worker_functions(nb::module_& m) {
  def_function(m, "_compute_normalizer_fingerprint", &compute_normalizer_fingerprint, nb::arg("sensors"));
  // average_sensor_normalization finds this function by its registered name, so the two strings
  // have to stay the same.
  def_function(m, "average_normalization", &average_normalization, nb::arg("sensors"));
  def_function(m, "average_sensor_normalization", &average_sensor_normalization,
               nb::arg("list_workers_sensors"));
  def_function(m, "_worker_identity", &worker_identity, nb::arg("worker"));
  def_function(m, "_worker_pid", &worker_pid, nb::arg("worker"));
  vexor::bind::document(m, {{"average_sensor_normalization",
                             "Group sensors of several workers by name and average the normalisers of each "
                             "group that normalises."}});
  vexor::bind::document(
      m,
      {{"average_normalization",
        "Average the running statistics of instances of one sensor into the first instance and return it."}});
}

void add_worker_methods(PyClass& cls) {
  // The probes are static because foreach_worker takes them from the class and they are called
  // with a worker alone. The names passed there as strings must match the ones registered here.
  cls.def("curriculum_fn_callback", &curriculum_fn_callback, nb::arg("train_results"),
          nb::arg("task_settable_env"), nb::arg("env_ctx"))
      .def_sig("policy_map_fn", Sig().arg("self").arg("agent_id").arg("episode").varkw("kwargs"),
               &policy_map_fn, nb::arg("agent_id"), nb::arg("episode"), nb::arg("kwargs"))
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
      .def("update_from_algo", &update_from_algo);
}

}  // namespace tutor_core
