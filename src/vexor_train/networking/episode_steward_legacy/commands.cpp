// Simulator addressing and commands of the legacy steward, and the discovery
// of the simulators' action space.
#include "steward.hpp"

namespace legacy {

using namespace vexor::bind;

namespace {

nb::object new_id() { return as_str(import("uuid").attr("uuid4")()); }

// Tries three ways in turn: a topic ending in the id, the topic at the id's position in _sim_ids,
// then the first topic. The dot in the suffix keeps "sim1" from matching "obs.xsim1", while
// "obs.sim1" matches.
nb::object topic_for_sim(nb::handle self, nb::handle sim_id) {
  nb::list topics = as_list(self.attr("sim_obs_topics"));
  std::string suffix = "." + text(sim_id);
  for (nb::handle t : topics) {
    std::string name = text(t);
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return nb::borrow(t);
  }
  nb::list ids = as_list(self.attr("_sim_ids"));
  for (size_t i = 0; i < nb::len(ids); ++i) {
    // The first equal id settles the position; if the topic list is too short for it, the search
    // ends and the first topic is used.
    if (eq(ids[i], sim_id)) {
      if (i < nb::len(topics)) return topics[i];
      break;
    }
  }
  if (nb::len(topics) == 0) raise(PyExc_IndexError, "list index out of range");
  return topics[0];
}

// An entry in the map wins when it is set; an empty or missing one falls back to the common input
// topic.
nb::object sim_input_topic_for_sim(nb::handle self, nb::handle sim_id) {
  nb::object mapped = get(self.attr("sim_input_topic_map"), sim_id, nb::none());
  return is_set(mapped) ? mapped : self.attr("sim_input_topic");
}

Task<nb::object> send_reset(nb::object self, nb::object sim_id) {
  checked<nb::str>(sim_id, "sim_id");
  nb::object episode_id = new_id();
  {
    // The binding is written before anything is published, so a report for the new episode finds
    // it in place. The block ends the lock before the first await.
    Hold hold(self.attr("episode_lock"));
    self.attr("_episode_sim_id")[episode_id] = sim_id;
  }
  nb::dict body;
  body["type"] = "reset";
  body["sim_id"] = sim_id;
  body["episode_id"] = episode_id;
  nb::object publish = self.attr("publish_message");
  co_await publish(body, nb::arg("correlation_id") = episode_id, nb::arg("unique_id") = sim_id,
                   nb::arg("output_topic") = self.attr("_sim_input_topic_for_sim")(sim_id));
  // The same reset also goes to the simulator's observation topic. process_message ignores it
  // there, since its type is not "step".
  co_await publish(body, nb::arg("correlation_id") = episode_id, nb::arg("unique_id") = sim_id,
                   nb::arg("output_topic") = self.attr("_topic_for_sim")(sim_id));
  log().debug("[EpisodeSteward] reset \u2192 sim_id=%s episode_id=%s", sim_id, episode_id);
  co_return episode_id;
}

Task<nb::object> send_step(nb::object self, nb::object episode_id, nb::object step_number, nb::object action,
                           nb::object done) {
  nb::object step = py_int(step_number);
  nb::object sim_id;
  {
    Hold hold(self.attr("episode_lock"));
    // The episode must have been bound before, by send_reset or by its first message that named a
    // simulator.
    sim_id = getitem(self.attr("_episode_sim_id"), episode_id);
  }
  nb::dict body;
  body["type"] = "step";
  body["sim_id"] = sim_id;
  body["episode_id"] = episode_id;
  body["action"] = action;
  body["done"] = nb::bool_(truthy(done));
  // The step number travels in the correlation id and not in the body: episode "ab" at step 3
  // gives "ab-3".
  nb::object correlation = nb::str((text(episode_id) + "-" + text(step)).c_str());
  co_await self.attr("publish_message")(
      body, nb::arg("correlation_id") = correlation, nb::arg("unique_id") = sim_id,
      nb::arg("output_topic") = self.attr("_sim_input_topic_for_sim")(sim_id));
  co_return nb::none();
}

// Asks the first simulator and reads its topic until process_message has set sim_action_space or
// time runs out. A timeout is logged and not raised, so the caller must look at sim_action_space
// afterwards.
Task<nb::object> request_action_space_info(nb::object self, nb::object timeout_s) {
  if (!self.attr("sim_action_space").is_none()) co_return nb::none();
  nb::object request_id = new_id();
  nb::list sim_ids = as_list(self.attr("_sim_ids"));
  if (nb::len(sim_ids) == 0) raise(PyExc_IndexError, "list index out of range");
  nb::object sim_id = sim_ids[0];
  nb::dict body;
  body["type"] = "action_space_info";
  body["sim_id"] = sim_id;
  body["request_id"] = request_id;
  co_await self.attr("publish_message")(
      body, nb::arg("correlation_id") = request_id, nb::arg("unique_id") = sim_id,
      nb::arg("output_topic") = self.attr("_sim_input_topic_for_sim")(sim_id));
  log().debug("%s", "[EpisodeSteward] Requested action space from sim (sim_id=" + text(sim_id) +
                        ", request_id=" + text(request_id) + ")");
  // The clock starts after the request is published. The deadline is checked between rounds, so a
  // round in progress can run past it.
  double deadline = now() + nb::cast<double>(py_float(timeout_s));
  nb::object topic = self.attr("_topic_for_sim")(sim_id);
  nb::object group = self.attr("consumer_group");
  while (self.attr("sim_action_space").is_none() && now() < deadline) {
    nb::object messages = co_await self.attr("read_messages_from_topic")(topic, group, nb::arg("count") = 10,
                                                                         nb::arg("block") = 250);
    // The whole batch is handled even if the reply comes first, so step reports read along with it
    // are still stored. Settling follows processing because a failed handler leaves its error on
    // the message.
    for (nb::handle m : as_list(messages)) {
      co_await self.attr("process_message")(m);
      co_await settle_message(self, nb::borrow(m), topic, group);
    }
    // Gives other tasks a turn even when the read returns at once.
    co_await sleep(0.01);
  }
  if (self.attr("sim_action_space").is_none())
    log().warning("[EpisodeSteward] Timed out waiting for action_space_info_response from sim.");
  co_return nb::none();
}

// A failed conversion becomes a warning and none, so callers must accept none.
nb::object infer_obs_space(nb::handle, nb::handle obs) {
  return guarded(
      [&]() -> nb::object { return late("vexor_core.utils.space_kit", "_convert_value_to_gym_space")(obs); },
      [](const std::string& m) -> nb::object {
        log().warning("%s", "Could not infer observation space: " + m);
        return nb::none();
      });
}

}  // namespace

// Other methods reach the two topic lookups through self by these names, so an override in a
// subclass takes effect and a rename must be made at those calls too.
void define_commands(PyClass& cls) {
  cls.def("_topic_for_sim", &topic_for_sim, nb::arg("sim_id"));
  cls.def("_sim_input_topic_for_sim", &sim_input_topic_for_sim, nb::arg("sim_id"));
  cls.def_async("_send_reset", &send_reset, nb::arg("sim_id"));
  cls.def_async("_send_step", &send_step, nb::arg("episode_id"), nb::arg("step_number"), nb::arg("action"),
                nb::arg("done"));
  cls.def_async("_request_action_space_info", &request_action_space_info, nb::arg("timeout_s") = 5.0);
  cls.def("_infer_obs_space_from_observation", &infer_obs_space, nb::arg("obs"));
}

}  // namespace legacy
