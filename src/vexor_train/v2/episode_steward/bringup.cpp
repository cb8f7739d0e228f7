// Simulator commands (reset, step), resume acknowledgements and space
// bookkeeping. The space rebuild, the PPO set-up and the training trigger are
// minimal here: the bring-up and training-cycle work replaces them.
#include "steward.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

nb::object new_episode_id() {
  static Late uuid4("uuid", "uuid4");
  return nb::str(uuid4());
}

void add_connection_urls(nb::handle self, nb::dict& body) {
  nb::object urls = attr(self, "connection_urls");
  if (truthy(urls)) body[G().k.connection_urls.obj()] = urls;
}

Task<nb::object> send_reset_to_sim(nb::object self, nb::object sim_id) {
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
    // Until the new episode reports, the steward is not idle.
    nb::object outstanding = nb::getattr(self, "_resets_outstanding", nb::none());
    if (is_dict(outstanding)) outstanding[episode_id] = nb::float_(now());
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) log().error("Error sending reset to Sim: %s", *failed);
  co_return episode_id;
}

// A coerced action in JSON form: arrays as nested lists, tuples as lists,
// NumPy scalars as plain numbers, dictionaries member by member.
nb::object json_form(nb::handle v) {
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
  if (nb::hasattr(v, "tolist")) return nb::borrow(v).attr("tolist")();
  return nb::borrow(v);
}

Task<nb::object> forward_action_to_sim(nb::object self, nb::object sim_id, nb::object episode_id, nb::object step_number,
                                       nb::object action, nb::object done) {
  nb::object step = integer_arg(step_number, "step_number");
  std::optional<std::string> failed;
  try {
    nb::object space = attr(self, "sim_action_space");
    nb::object value = action;
    if (!space.is_none()) {
      std::optional<std::string> coerce_failed;
      try {
        value = json_form(G().module.obj().attr("EpisodeLedger").attr("_coerce_action_to_space")(action, space));
      } catch (...) {
        coerce_failed = ordinary_failure(std::current_exception());
      }
      if (coerce_failed) {
        value = action;
        log().debug("Could not coerce action to sim_action_space (%s); forwarding raw action. action_space=%s",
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
    nb::object correlation = nb::str((py_str(episode_id) + "-" + py_str(step)).c_str());
    co_await attr(self, "publish_message")(body, nb::arg("correlation_id") = correlation,
                                           nb::arg("output_topic") = attr(self, "sim_input_topic"));
    log().debug("Forwarded action to Sim: sim_id=%s, episode_id=%s, step_number=%s", sim_id, episode_id, step);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) log().error("Error forwarding action to Sim: %s", *failed);
  co_return nb::none();
}

Task<nb::object> handle_resume_message(nb::object self, nb::object message) {
  const Keys& k = G().k;
  std::optional<std::string> failed;
  nb::object entry = nb::getattr(message, "message_id", nb::none());
  try {
    nb::object data = message_body(message);
    nb::object node_id = get(data, k.node_id.get());
    nb::object target = get(data, k.episode_steward_id.get());
    nb::object own = attr(self, "episode_steward_id");
    if (truthy(target) && !target.equal(own)) {
      log().debug("Ignoring resume message for episode steward %s", target);
      co_return nb::none();
    }
    if (truthy(node_id)) {
      LockHold batch(attr(self, "batch_lock"));
      nb::object nodes = attr(self, "acknowledged_inference_nodes");
      nodes.attr("add")(node_id);
      if (truthy(nodes)) {
        LockHold pause(attr(self, "policy_update_lock"));
        if (truthy(attr(self, "is_policy_updating"))) {
          set_attr(self, "is_policy_updating", nb::bool_(false));
          log().info("Resume acknowledged by %s; action forwarding resumes", node_id);
        }
      }
      attr(self, "paused_episodes").attr("clear")();
      attr(self, "acknowledged_inference_nodes").attr("clear")();
    } else {
      log().debug("Ignoring resume message without node_id (entry %s)", entry);
    }
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) log().error("Error handling resume message: %s (entry %s)", *failed, entry);
  co_return nb::none();
}

void handle_action_space_response(nb::handle self, nb::handle data) {
  guarded(
      [&]() {
        nb::object result = nb::borrow(data).attr("get")("result");
        if (!truthy(result)) return;
        nb::object space = G().module.obj().attr("zantrel_spaces").attr("from_json")(result);
        set_attr(self, "sim_action_space", space);
        if (attr(self, "action_space").is_none()) set_attr(self, "action_space", space);
        log().debug("Cached sim action space from response: %s", space);
      },
      [&](const std::string& text) { log().error("Failed to parse action_space_info_response: %s", nb::str(text.c_str())); });
}

nb::object reconstruct_space_from_json(nb::handle, nb::handle space_dict) {
  if (!is_dict(space_dict)) raise_type_error("space_dict must be a dict, not " + kind_name(space_dict));
  return guarded([&]() -> nb::object { return G().module.obj().attr("zantrel_spaces").attr("from_json")(space_dict); },
                 [&](const std::string& text) -> nb::object {
                   log().error("Could not rebuild a space from its JSON form: %s", text);
                   return nb::none();
                 });
}

Task<nb::object> update_observation_space_from_discovery(nb::object self, nb::object obs_space) {
  const char* prefix = "[_update_observation_space_from_discovery]";
  guarded(
      [&]() {
        log().info("%s Discovered observation space: %s", prefix, obs_space);
        set_attr(self, "observation_space", obs_space);
        if (!truthy(attr(self, "enable_ppo_training"))) {
          log().info("%s PPO training disabled", prefix);
        } else if (attr(self, "action_space").is_none()) {
          log().warning("%s No action space yet; PPO cannot be set up", prefix);
        } else if (truthy(attr(self, "_ppo_initialized"))) {
          log().warning("%s PPO already set up", prefix);
        } else {
          log().info("%s All spaces ready, initializing PPO with filtered observation_space", prefix);
          attr(self, "_initialize_ppo")();
        }
      },
      [&](const std::string& text) { log().error("%s Error: %s", prefix, nb::str(text.c_str())); });
  co_return nb::none();
}

void initialize_ppo(nb::handle self) {
  log().info("[_initialize_ppo] CALLED - about to initialize PPO algorithm");
  if (!truthy(attr(self, "enable_ppo_training"))) {
    log().info("[_initialize_ppo] PPO training disabled, returning");
    return;
  }
  if (truthy(attr(self, "_ppo_initialized"))) {
    log().info("[_initialize_ppo] PPO already initialized, skipping");
    return;
  }
  bool obs = !attr(self, "observation_space").is_none(), act = !attr(self, "action_space").is_none();
  if (!obs || !act) {
    log().error("[_initialize_ppo] CANNOT INITIALIZE: observation_space=%s, action_space=%s", nb::bool_(obs),
                nb::bool_(act));
    return;
  }
  log().warning("[_initialize_ppo] the in-process PPO set-up is not available in this build");
}

Task<nb::object> check_ppo_training_trigger(nb::object) { co_return nb::none(); }

}  // namespace

void define_bringup(PyClass& cls) {
  cls.def_async("send_reset_to_sim", &send_reset_to_sim, nb::arg("sim_id"));
  cls.def_async("_forward_action_to_sim", &forward_action_to_sim, nb::arg("sim_id"), nb::arg("episode_id"),
                nb::arg("step_number"), nb::arg("action"), nb::arg("done") = nb::bool_(false));
  cls.def_async("handle_resume_message", &handle_resume_message, nb::arg("message"));
  cls.def("_handle_action_space_response",
          [](nb::handle self, nb::handle data) { handle_action_space_response(self, data); }, nb::arg("data"));
  cls.def("_reconstruct_space_from_json", &reconstruct_space_from_json, nb::arg("space_dict"));
  cls.def_async("_update_observation_space_from_discovery", &update_observation_space_from_discovery,
                nb::arg("obs_space"));
  cls.def("_initialize_ppo", [](nb::handle self) { initialize_ppo(self); });
  cls.def_async("_check_ppo_training_trigger", &check_ppo_training_trigger);
}

}  // namespace episode_steward
