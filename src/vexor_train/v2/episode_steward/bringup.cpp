// Simulator commands (reset, step) and resume acknowledgements.
#include "steward.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

// Gives each reset a fresh random id, which then serves as the episode's id and as the correlation
// id of the reset message.
nb::object new_episode_id() {
  static Late uuid4("uuid", "uuid4");
  return as_str(uuid4());
}

// Changes the caller's message in place. With no addresses known the key is left out altogether,
// not sent as an empty value.
void add_connection_urls(nb::handle self, nb::dict& body) {
  nb::object urls = attr(self, "connection_urls");
  if (truthy(urls)) body[G().k.connection_urls.obj()] = urls;
}

Task<nb::object> send_reset_to_sim(nb::object self, nb::object sim_id) {
  // Made outside the try block because the bookkeeping and the return value need it even when
  // publishing fails. The caller gets an id either way, so the id is no proof that the reset was
  // sent.
  nb::object episode_id = new_episode_id();
  std::optional<std::string> failed;
  try {
    nb::dict body;
    body["type"] = "reset";
    body["sim_id"] = sim_id;
    body["episode_id"] = episode_id;
    add_connection_urls(self, body);
    co_await attr(self, "publish_message")(body, nb::arg("correlation_id") = episode_id,
                                           nb::arg("output_topic") = attr(self, "sim_input_topic"));
    log().debug("Sent reset to Sim: sim_id=%s, episode_id=%s", sim_id, episode_id);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) log().error("Error sending reset to Sim: %s", *failed);
  // Until the new episode reports, the steward is not idle; a reset that
  // was lost, on its way or here, is sent again once it is overdue.
  nb::object outstanding = attr_or_none(self, "_resets_outstanding");
  // Maps the episode id to the time of sending, also after a failed publish, which is what lets a
  // lost reset become overdue. A steward without this table skips the entry.
  if (is_dict(outstanding)) outstanding[episode_id] = nb::float_(now());
  note_reset(self, sim_id, episode_id);
  co_return episode_id;
}

// A coerced action in JSON form: arrays as nested lists, tuples as lists,
// NumPy scalars as plain numbers, dictionaries member by member.
nb::object json_form(nb::handle v) {
  // Taken at each level of nesting, so a deeply nested or self-containing action is stopped by the
  // guard before it can exhaust the C++ stack.
  RecursionGuard level(" while converting an action to JSON");
  if (is_dict(v)) {
    nb::dict out;
    for (auto [key, value] : nb::borrow<nb::dict>(v)) out[key] = json_form(value);
    return out;
  }
  if (PyTuple_Check(v.ptr()) || PyList_Check(v.ptr())) {
    nb::list out;
    for (nb::handle m : v) out.append(json_form(m));
    return out;
  }
  // Tests for the method and not for a NumPy type, which covers arrays and NumPy scalars alike.
  // {"a": (array([1, 2]), 3)} becomes {"a": [[1, 2], 3]}; a value without tolist passes through
  // unchanged.
  if (hasattr(v, "tolist")) return nb::borrow(v).attr("tolist")();
  return nb::borrow(v);
}

Task<nb::object> forward_action_to_sim(nb::object self, nb::object sim_id, nb::object episode_id,
                                       nb::object step_number, nb::object action, nb::object done) {
  // Outside the try block, so a step number of the wrong kind raises to the caller, whereas later
  // failures are handled below.
  nb::object step = int_value(step_number, "step_number");
  std::optional<std::string> failed;
  try {
    nb::object space = attr(self, "sim_action_space");
    nb::object value = action;
    // Without a known action space the action goes out as it came, without the conversion to JSON
    // form.
    if (!space.is_none()) {
      // A separate result for the coercion keeps its failure from ending the whole send: the raw
      // action is published instead and only a debug line records why.
      std::optional<std::string> coerce_failed;
      try {
        value = json_form(G().names("EpisodeLedger").attr("_coerce_action_to_space")(action, space));
      } catch (...) {
        coerce_failed = ordinary_failure(std::current_exception());
      }
      if (coerce_failed) {
        value = action;
        log().debug(
            "Could not coerce action to sim_action_space (%s); forwarding raw action. action_space=%s",
            *coerce_failed, space);
      }
    }
    nb::dict body;
    body["type"] = "step";
    body["sim_id"] = sim_id;
    body["episode_id"] = episode_id;
    body["episode_step"] = step;
    body["step_number"] = step;
    body["action"] = value;
    body["done"] = nb::bool_(truthy(done));
    add_connection_urls(self, body);
    // Joins episode and step so that each step has its own correlation id: episode "ep" at step 7
    // gives "ep-7".
    nb::object correlation = nb::str((py_str(episode_id) + "-" + py_str(step)).c_str());
    co_await attr(self, "publish_message")(body, nb::arg("correlation_id") = correlation,
                                           nb::arg("output_topic") = attr(self, "sim_input_topic"));
    log().debug("Forwarded action to Sim: sim_id=%s, episode_id=%s, step_number=%s", sim_id, episode_id,
                step);
    // Placed after the await, so a step that could not be published is not noted as progress for
    // this simulator.
    note_progress(self, sim_id);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) log().error("Error forwarding action to Sim: %s", *failed);
  co_return nb::none();
}

Task<nb::object> handle_resume_message(nb::object self, nb::object message) {
  const Keys& k = G().k;
  std::optional<std::string> failed;
  // Read before the try block so that the error message at the end can name the entry even if its
  // body cannot be parsed.
  nb::object entry = attr_or_none(message, "message_id");
  try {
    nb::object data = message_body(message);
    nb::object node_id = get(data, k.node_id.get());
    nb::object target = get(data, k.episode_steward_id.get());
    nb::object own = attr(self, "episode_steward_id");
    // A message that names no steward is accepted by whichever one receives it; only one that
    // names another steward is ignored.
    if (truthy(target) && !eq(target, own)) {
      log().debug("Ignoring resume message for different episode steward: %s", as_str(target));
      co_return nb::none();
    }
    if (!truthy(node_id)) co_return nb::none();
    // Held until the try block ends, with policy_update_lock taken inside it. Code that needs both
    // should take them in this order, since the reverse could deadlock.
    LockHold batch(attr(self, "batch_lock"));
    attr(self, "acknowledged_inference_nodes").attr("add")(node_id);
    log().debug("Received resume acknowledgment from node: %s", as_str(node_id));
    {
      // The inner scope releases the policy lock as soon as the flag is settled, while the two
      // collections below are still cleared under batch_lock.
      LockHold pause(attr(self, "policy_update_lock"));
      if (truthy(attr(self, "is_policy_updating"))) {
        set_attr(self, "is_policy_updating", nb::bool_(false));
        log().debug("All nodes acknowledged, resuming action forwarding");
      }
    }
    attr(self, "paused_episodes").attr("clear")();
    attr(self, "acknowledged_inference_nodes").attr("clear")();
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) log().error("Error handling resume message: %s (entry %s)", *failed, entry);
  co_return nb::none();
}

}  // namespace

void define_bringup(PyClass& cls) {
  cls.def_async("send_reset_to_sim", &send_reset_to_sim, nb::arg("sim_id"));
  cls.def_async("_forward_action_to_sim", &forward_action_to_sim, nb::arg("sim_id"), nb::arg("episode_id"),
                nb::arg("step_number"), nb::arg("action"), nb::arg("done") = nb::bool_(false));
  cls.def_async("handle_resume_message", &handle_resume_message, nb::arg("message"));
}

}  // namespace episode_steward
