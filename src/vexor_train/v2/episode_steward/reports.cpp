// The handler of the simulator-info stream: space replies, observation-space
// discovery notices and step reports, the latter stored as the simulator half
// of their step.
#include "steward.hpp"

namespace episode_steward {

using namespace vexor::bind;

// Gives the step of a report as a Python integer, or None when the body holds no usable number; a
// body that is not a dict is refused outright. The caller drops a report whose step comes back as
// None.
nb::object extract_step_number(nb::handle body) {
  if (!is_dict(body)) refuse_kind(body, "message_data", "dict");
  const Keys& k = G().k;
  nb::object raw;
  // Presence decides, not value: a body with episode_step set to None gives None even if
  // step_number holds 7.
  if (contains(body, k.episode_step.get())) {
    raw = get(body, k.episode_step.get());
  } else {
    raw = get(body, k.step_number.get());
  }
  if (raw.is_none()) return nb::none();
  if (PyLong_CheckExact(raw.ptr())) return raw;
  // Converts as Python's int() does: 3.7 becomes 3, the text "12" becomes 12 and True becomes 1.
  // Text such as "abc" and a NaN raise ValueError, which counts as no step number.
  PyObject* i = PyNumber_Long(raw.ptr());
  if (!i) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return nb::none();
    }
    throw nb::python_error();  // an infinite float: the report fails
  }
  return nb::steal(i);
}

// Finds the ledger of an episode or creates and registers it. None means the episode is retired,
// so a late report cannot bring it back; `created` is true only when this call made the ledger.
nb::object ledger_for(nb::handle self, nb::handle episodes, nb::handle episode_id, bool& created) {
  created = false;
  if (contains(episodes, episode_id)) return getitem(episodes, episode_id);
  nb::object retired = attr_or_none(self, "_retired_episodes");
  if (is_dict(retired) && contains(retired, episode_id)) return nb::none();
  nb::object ledger = G().names("EpisodeLedger")(episode_id);
  nb::borrow(episodes)[episode_id] = ledger;
  bound_unjoined_ledgers(self, episodes, ledger);
  created = true;
  nb::object outstanding = attr_or_none(self, "_resets_outstanding");
  // Deleting an absent key sets a KeyError, which has to be cleared here or it would surface in a
  // later, unrelated Python call.
  if (is_dict(outstanding) && PyDict_DelItem(outstanding.ptr(), episode_id.ptr()) < 0) PyErr_Clear();
  return ledger;
}

// Files one half of a step under the ledger; the answer tells the caller whether to go on to
// _handle_complete_step.
bool add_half(nb::handle ledger, nb::handle step, nb::handle data, bool skill) {
  nb::object r = nb::borrow(ledger).attr(skill ? "add_skill_data" : "add_sim_data")(step, data);
  return truthy(r);
}

Task<nb::object> apply_discovery(nb::object self, nb::object body, const char* prefix) {
  const Keys& k = G().k;
  std::string p(prefix);
  // The default covers an absent key; an explicit None or an empty dict is caught by the truth
  // test below.
  nb::object info = body.attr("get")(k.observation_space_info.get(), nb::dict());
  if (!truthy(info)) {
    log().warning((p + " No observation_space_info in discovery message. Available keys: %s").c_str(),
                  as_list(body.attr("keys")()));
    co_return nb::none();
  }
  nb::object space_json = info.attr("get")(k.observation_space.get());
  nb::object filter_keys = info.attr("get")(k.filter_keys.get());
  log().info((p + " Extracted discovery: filter_keys=%s, obs_space type=%s").c_str(), filter_keys,
             nb::str(kind_name(space_json).c_str()));
  if (!truthy(space_json)) {
    log().error((p + " No observation_space in discovery_info").c_str());
    co_return nb::none();
  }
  // Goes through the steward's attribute and signals failure by None, so the current space is
  // updated only from a space that was really rebuilt.
  nb::object space = attr(self, "_reconstruct_space_from_json")(space_json);
  if (space.is_none()) {
    log().error((p + " Failed to reconstruct space from JSON").c_str());
    co_return nb::none();
  }
  log().info((p + " Reconstructed space: %s").c_str(), space);
  co_await attr(self, "_update_observation_space_from_discovery")(space);
  co_return nb::none();
}

namespace {

Task<nb::object> process_message(nb::object self, nb::object message) {
  const Keys& k = G().k;
  std::optional<std::string> failed;
  nb::object entry = attr_or_none(message, "message_id");
  try {
    nb::object body = message_body(message);
    nb::object type = get(body, k.type.get());
    // The comparison below is valid only on a str, so a missing or non-text type matches no name
    // and is treated as a step report.
    bool text_type = PyUnicode_Check(type.ptr());
    auto is = [&](const char* name) {
      return text_type && PyUnicode_CompareWithASCIIString(type.ptr(), name) == 0;
    };
    if (is("action_space_info_response")) {
      attr(self, "_handle_action_space_response")(body);
    } else if (is("sensor_space_info_response")) {
      // Nothing to do: the start-up handshake reads these replies itself.
    } else if (is("observation_space_discovery")) {
      log().info("[process_message] Received discovery message: skill_id=%s", get(body, k.skill_id.get()));
      co_await apply_discovery(self, body, "[process_message]");
    } else {
      nb::object episode_id = get(body, k.episode_id.get());
      nb::object step = attr(self, "_extract_step_number")(body);
      // An empty episode id is turned away, but step 0 is valid, hence the test for None rather
      // than for truth.
      if (!truthy(episode_id) || step.is_none()) {
        log().debug("Missing episode_id or step_number in sim_info message: %s (entry %s)", body, entry);
        co_return nb::none();
      }
      step_number_arg(step);  // a step number beyond 64 bits fails the report before any ledger exists
      // Held to the end of this branch, across the await below, so that finding the ledger, adding
      // the half and handling the complete step happen under one hold.
      LockHold hold(attr(self, "episode_lock"));
      bool created = false;
      nb::object ledger = ledger_for(self, attr(self, "episodes"), episode_id, created);
      if (ledger.is_none()) {
        log().debug("Ignoring sim message for replaced episode_id=%s step=%s", episode_id, step);
        co_return nb::none();
      }
      // Checked before the half is added, so a late report leaves a finished ledger unchanged.
      if (truthy(ledger.attr("is_complete"))) {
        log().debug("Ignoring sim message for completed episode_id=%s step=%s", episode_id, step);
        co_return nb::none();
      }
      if (add_half(ledger, step, body, false)) {
        co_await attr(self, "_handle_complete_step")(ledger, step);
      }
    }
  } catch (...) {
    // The failure is kept as text and logged after the handler, which then returns normally: one
    // bad message does not raise into the caller.
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) log().error("Error processing message: %s (entry %s)", *failed, entry);
  co_return nb::none();
}

}  // namespace

void define_reports(PyClass& cls) {
  cls.def_async("process_message", &process_message, nb::arg("message"));
  cls.def(
      "_extract_step_number", [](nb::handle, nb::handle body) { return extract_step_number(body); },
      nb::arg("message_data"));
}

}  // namespace episode_steward
