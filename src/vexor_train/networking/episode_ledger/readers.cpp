// Step payload readers: unwrapping of halves, the observation, the reward and
// the episode-end flags of a step, and the episode facts of a message payload.
#include <cmath>

#include "ledger.hpp"

namespace episode_ledger {

using namespace vexor::bind;
using namespace vexor::train;

// Returns the dict under the result key, or the half itself when that entry is missing or is not a
// dict. A half of {"result": {"a": 1}} gives {"a": 1}, while {"result": 3} is returned whole.
// Nothing is copied, so the returned object is shared with the caller.
nb::object unwrap(nb::handle half, const char* arg_name) {
  checked<nb::dict>(half, arg_name);
  nb::handle r = dict_get(half, shared().k.result);
  if (r.is_valid() && is_dict(r)) return nb::borrow(r);
  return nb::borrow(half);
}

// Dispatching form of unwrap for the skill half. A replaced method may return something other than
// a dict, which is why its callers read the result through get when it is not one.
nb::object skill_result(const Dispatch& d, nb::handle half) {
  if (d.native(op_skill_result)) return unwrap(half, "skill_data");
  return d.attr(op_skill_result)(half);
}

nb::object sim_result(const Dispatch& d, nb::handle half) {
  if (d.native(op_sim_result)) return unwrap(half, "sim_data");
  return d.attr(op_sim_result)(half);
}

namespace {

// .get(key) of a result that a replaced unwrapping may hand back as any mapping.
nb::handle result_get(nb::handle result, const Pinned& key, nb::object& keep) {
  // The returned handle does not own its value, so keep has to outlive it. The two branches differ
  // on None: a None stored in a dict comes back as a valid handle, while a None from the get of
  // another mapping comes back as an invalid one.
  if (is_dict(result)) return dict_get(result, key);
  keep = result.attr("get")(key.get());
  return keep.is_none() ? nb::handle() : nb::handle(keep);
}

// The value the observation is read from, and whether it goes through the
// flattening function (dictionaries and nested sequences) or not.
struct ObservationSource {
  nb::object value;
  bool flatten = false;
  bool policy_list = false;
};

// Chooses the value in a fixed order: a policy observation, the observation in the filtered
// sensors, then three alternative keys of the result. It also decides whether that value needs the
// flattening function.
ObservationSource observation_source(const Dispatch& d, nb::handle skill_half) {
  if (!is_dict(skill_half)) refuse_kind(skill_half, "skill_data", "dict");
  nb::object result = skill_result(d, skill_half);
  nb::object keep;
  const Keys& k = shared().k;

  nb::handle policy = result_get(result, k.policy_observation, keep);
  // Only a list is accepted here. A tuple, an array or None under this key is passed over and the
  // search goes on.
  if (policy.is_valid() && PyList_Check(policy.ptr())) return {nb::borrow(policy), false, true};

  nb::object keep_sf;
  nb::handle sensors = result_get(result, k.sensors_filtered, keep_sf);
  nb::object value;
  if (sensors.is_valid()) {
    // Unlike the mask reader, this one refuses filtered sensors that are not a dict, which
    // includes a None stored in a dict result.
    if (!is_dict(sensors)) refuse_kind(sensors, "sensors_filtered", "dict");
    nb::handle obs = dict_get(sensors, k.observation);
    if (obs.is_valid() && !obs.is_none()) value = nb::borrow(obs);
  }
  if (!value.is_valid()) {
    // The first truthy value wins, so an empty dict or list under one key does not hide a filled
    // one under the next.
    for (const Pinned* key : {&k.vexor_obs, &k.zantrel_obs, &k.state}) {
      nb::object keep_alt;
      nb::handle alt = result_get(result, *key, keep_alt);
      if (alt.is_valid() && truthy(alt)) {
        value = nb::borrow(alt);
        break;
      }
    }
    // With no observation at all, an empty list stands in, and the size test below sends it to the
    // flattening function.
    if (!value.is_valid()) value = nb::list();
  }

  if (is_dict(value)) return {value, true, false};
  if (is_seq(value)) {
    Py_ssize_t n = PySequence_Size(value.ptr());
    if (n == 0) return {value, true, false};
    nb::object fast = nb::steal(PySequence_Fast(value.ptr(), "observation"));
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    // One nested member is enough to need flattening: [1.0, 2.0] is appended directly, [1.0,
    // [2.0]] is flattened. fast keeps the items alive during the loop.
    for (Py_ssize_t i = 0; i < n; ++i) {
      nb::handle m(items[i]);
      if (is_dict(m) || is_seq(m) || is_ndarray(m)) return {value, true, false};
    }
  }
  return {value, false, false};
}

nb::object flattened(nb::handle value) {
  // Looked up on the module at each call, so a function put in its place from Python takes effect
  // at once. The result is then brought to float32.
  nb::object fn = shared().module.obj().attr("flatten_object_numpy");
  return shared().np_asarray.obj()(fn(value), nb::arg("dtype") = shared().np_float32.obj());
}

}  // namespace

void observation_into(const Dispatch& d, nb::handle skill_half, std::vector<float>& out) {
  // Appends one observation to out, for callers that gather many steps. extract_observation is the
  // counterpart behind the Python classmethod and does not look for an override of itself.
  if (!d.native(op_extract_observation)) {
    append_f32(d.attr(op_extract_observation)(skill_half), out);
    return;
  }
  ObservationSource src = observation_source(d, skill_half);
  if (src.flatten) {
    append_f32(flattened(src.value), out);
  } else {
    append_f32(src.value, out);
  }
}

nb::object extract_observation(const Dispatch& d, nb::handle skill_half) {
  ObservationSource src = observation_source(d, skill_half);
  if (src.flatten) return flattened(src.value);
  std::vector<float> values;
  append_f32(src.value, values);
  return f32_vector(values.data(), values.size());
}

nb::object own_flatten_object_numpy(nb::handle obj) {
  std::vector<float> values;
  append_f32(obj, values);
  return f32_vector(values.data(), values.size());
}

// ---------------------------------------------------------------- reward ----

double reward_to_float(nb::handle reward) {
  PyObject* o = reward.ptr();
  // None counts as no reward. An exact float returns at once, ahead of the slower type tests.
  if (o == Py_None) return 0.0;
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  // Sequences and dict values are summed recursively: [1, [2, 0.5], {"a": 3}] gives 1 + 2.5 + 3 =
  // 6.5. An empty container gives 0.0.
  if (PyList_Check(o) || PyTuple_Check(o)) {
    RecursionGuard level(" while reading a reward");
    nb::object fast = nb::steal(PySequence_Fast(o, "reward"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    double total = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) total += reward_to_float(items[i]);
    return total;
  }
  if (PyDict_Check(o)) {
    RecursionGuard level(" while reading a reward");
    double total = 0.0;
    nb::list values = dict_values(reward);
    for (nb::handle v : values) total += reward_to_float(v);
    return total;
  }
  // Tested before the general conversion because that one turns failures into 0.0, whereas a numpy
  // scalar that cannot be converted should raise.
  if (isinstance(reward, shared().np_generic.get())) return as_float(reward);  // failures propagate
  // Takes whatever Python float() takes, so the string "1.5" counts as 1.5 and "abc" as 0.0.
  PyObject* f = PyNumber_Float(o);
  if (!f) {
    // Errors outside Exception, such as KeyboardInterrupt, are passed on instead of being read as
    // a reward of zero.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return 0.0;
  }
  double v = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return v;
}

double reward_via(const Dispatch& d, nb::handle reward) {
  // An override gets the whole reward. In the native version nested parts recurse in C++ and do
  // not come back through the class.
  if (d.native(op_reward_to_float)) return reward_to_float(reward);
  return as_float(d.attr(op_reward_to_float)(reward));
}

nb::object reward_value(const Dispatch& d, nb::handle skill_half) {
  // A reward on the half itself goes before one in its unwrapped result. The key being present
  // decides: a None there is returned as the answer, and the result is not searched.
  if (is_dict(skill_half)) {
    nb::handle v = dict_get(skill_half, shared().k.teacher_reward);
    if (v.is_valid() || dict_has(skill_half, shared().k.teacher_reward))
      return nb::borrow(v.is_valid() ? v : nb::none());
  }
  nb::object result = skill_result(d, skill_half);
  nb::object keep;
  nb::handle v = result_get(result, shared().k.teacher_reward, keep);
  return v.is_valid() ? nb::borrow(v) : nb::none();
}

// ----------------------------------------------------------- termination ----

std::pair<bool, bool> termination_of_halves(const Dispatch& d, nb::handle sim_half, nb::handle skill_half) {
  const Keys& k = shared().k;
  nb::object sim = sim_result(d, sim_half);
  nb::object skill = skill_result(d, skill_half);
  // A missing flag counts as false. Present values are tested for truth, so 1 and True are equal.
  auto flag = [&](nb::handle from, const Pinned& key) {
    nb::object keep;
    nb::handle v = result_get(from, key, keep);
    return v.is_valid() && truthy(v);
  };
  bool terminated = flag(sim, k.sim_terminated) || flag(skill, k.teacher_terminated);
  bool truncated = flag(sim, k.sim_truncated) || flag(sim, k.truncated) || flag(skill, k.truncated);
  // The done flag is read from the skill half itself, not from its unwrapped result, and counts as
  // truncation. A step with nothing but done set there gives (false, true).
  if (!truncated) {
    nb::handle done = is_dict(skill_half) ? dict_get(skill_half, k.done) : nb::handle();
    truncated = done.is_valid() && truthy(done);
  }
  return {terminated, truncated};
}

std::pair<bool, bool> extract_termination(const Dispatch& d, nb::handle step_record) {
  if (!is_dict(step_record)) refuse_kind(step_record, "step_data", "dict");
  nb::handle sim = dict_get(step_record, shared().k.sim_data);
  nb::handle skill = dict_get(step_record, shared().k.skill_data);
  // A missing half is replaced by an empty dict, so its flags all read as false. These objects own
  // the dicts, because sim and skill are handles that would otherwise dangle.
  nb::object empty_sim, empty_skill;
  if (!sim.is_valid()) sim = empty_sim = nb::dict();
  if (!skill.is_valid()) skill = empty_skill = nb::dict();
  return termination_of_halves(d, sim, skill);
}

// ------------------------------------------------------ episode facts ----

namespace {

bool numeric_step(nb::handle v) {
  // Python bools pass because bool is a subclass of int. numpy bools are not registered as real
  // numbers and need their own test.
  if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
  return isinstance(v, shared().numbers_real.get()) || isinstance(v, shared().np_bool.get());
}

}  // namespace

nb::object extract_episode_step_facts(nb::handle payload) {
  if (payload.is_none()) return nb::make_tuple(nb::none(), nb::none());
  if (!is_dict(payload)) refuse_kind(payload, "payload", "dict or None");
  if (PyDict_GET_SIZE(payload.ptr()) == 0) return nb::make_tuple(nb::none(), nb::none());
  const Keys& k = shared().k;

  // The payload comes first, then its nested dicts in the order listed. The handles are borrowed,
  // and the payload keeps them alive.
  std::vector<nb::handle> candidates{payload};
  for (const Pinned* key : {&k.sim_data, &k.skill_data, &k.result, &k.episode_step}) {
    nb::handle v = dict_get(payload, *key);
    if (v.is_valid() && is_dict(v)) candidates.push_back(v);
  }

  nb::object episode_id = nb::none(), step = nb::none();
  // The id and the step are searched for independently, and the first value that is not None wins
  // for each. They may therefore come from different dicts, such as the id from the payload and
  // the step from its sim half.
  for (nb::handle c : candidates) {
    if (episode_id.is_none()) {
      nb::handle v = dict_get(c, k.episode_id);
      if (v.is_valid() && !v.is_none()) {
        if (!PyUnicode_Check(v.ptr())) refuse_kind(v, "episode_id", "str");
        episode_id = nb::borrow(v);
      }
    }
    if (step.is_none()) {
      nb::handle v = dict_get(c, k.step_number);
      // episode_step stands in when step_number is missing or None. It may also be a dict, in
      // which case it is one of the candidates above and not a step number itself.
      if (!v.is_valid() || v.is_none()) v = dict_get(c, k.episode_step);
      if (v.is_valid() && !v.is_none() && !is_dict(v)) {
        if (!numeric_step(v)) refuse_kind(v, "step_number", "int");
        // A plain int is returned as the same object. Other numbers, bools included, go through
        // py_int, so True becomes 1.
        step = PyLong_CheckExact(v.ptr()) ? nb::borrow(v) : py_int(v);
      }
    }
    // Stops once both are found, so a value of the wrong type in a later candidate is not reached
    // and does not raise.
    if (!episode_id.is_none() && !step.is_none()) break;
  }
  return nb::make_tuple(episode_id, step);
}

}  // namespace episode_ledger
