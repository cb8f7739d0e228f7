// Inbound message handlers of the legacy steward: simulator observation
// reports (and the action-space reply), skill reports, and the already
// joined steps of training-only mode.
#include "steward.hpp"

namespace legacy {

using namespace vexor::bind;

namespace {

// The result is indexed by the handlers: the episode id at 0 and the step number at 1.
nb::object facts(nb::handle payload) { return G().names("_extract_episode_step_facts")(payload); }

// Step 0 is valid, since a step is missing when it is none and not when it is false. An empty
// string is no episode id.
bool facts_missing(nb::handle episode_id, nb::handle step) {
  return episode_id.is_none() || (is_text(episode_id) && nb::len(episode_id) == 0) || step.is_none();
}

nb::object body_of(nb::handle message) { return message.attr("data"); }

// The error of a handler is logged; the reader then dead-letters the entry.
void note_failure(nb::handle message, const char* prefix, const std::string& error) {
  log().error("%s", prefix + error);
  // Setting the attribute may fail on a message that does not accept it; that failure is dropped
  // so that the handler still ends normally.
  guarded([&] { nb::setattr(message, "_handler_error", nb::str(error.c_str())); }, [](const std::string&) {});
}

// The ledger of an episode, created on its first message; the episode is
// bound to the simulator of its first message that names one.
nb::object ledger_for(nb::handle self, nb::handle episode_id, nb::handle sim_id) {
  // Both callers hold episode_lock, which the check and the insertion below rely on. A binding
  // already present stays, so a later message naming another simulator does not move the episode.
  nb::object bindings = self.attr("_episode_sim_id");
  if (is_set(sim_id) && !contains(bindings, episode_id)) bindings[episode_id] = sim_id;
  nb::object episodes = self.attr("episodes");
  nb::object ledger = get(episodes, episode_id, nb::none());
  if (ledger.is_none()) {
    // Runs before the insertion, so the new ledger is not yet among the episodes it sees.
    keep_episode_limit(self, 1);
    ledger = G().names("EpisodeLedger")(episode_id);
    episodes[episode_id] = ledger;
  }
  return ledger;
}

// The lock is held to the end of the coroutine, including the wait for _handle_complete_step. A
// late half can join a step again, so that method may run more than once for the same step.
Task<nb::object> store_half(nb::object self, nb::object body, nb::object episode_id, nb::object step,
                            bool skill) {
  Hold hold(self.attr("episode_lock"));
  nb::object ledger = ledger_for(self, episode_id, dict_value(body, "sim_id"));
  bool joined = truthy(ledger.attr(skill ? "add_skill_data" : "add_sim_data")(step, body));
  if (joined) co_await self.attr("_handle_complete_step")(ledger, step);
  co_return nb::none();
}

Task<nb::object> process_message(nb::object self, nb::object message) {
  std::exception_ptr failed;
  try {
    nb::object body = body_of(message);
    nb::object type = body.attr("get")("type");
    if (eq(type, nb::str("action_space_info_response"))) {
      // A reply that cannot be parsed is logged here and does not reach note_failure, so the
      // message gets no _handler_error. The empty string stands for no error, which includes a
      // reply without a result.
      std::string error = guarded(
          [&]() -> std::string {
            nb::object from_json = late("vexor_core.spaces", "from_json");
            nb::object result = body.attr("get")("result");
            if (!is_set(result)) {
              log().warning("[EpisodeSteward] action_space_info_response missing result payload.");
              return "";
            }
            nb::object space = from_json(result);
            set_attr(self, "sim_action_space", space);
            // An action space that is already set is kept, while sim_action_space takes each new
            // reply. Setting the latter is what ends the loop in request_action_space_info.
            if (self.attr("action_space").is_none()) set_attr(self, "action_space", space);
            log().debug("[EpisodeSteward] Cached sim action space from action_space_info_response.");
            return "";
          },
          [](const std::string& m) { return m; });
      if (!error.empty())
        log().error("%s", "[EpisodeSteward] Failed to parse action_space_info_response: " + error);
      co_return nb::none();
    }
    // A message without a type is ignored too, because none does not equal "step". Ignored
    // messages end normally, with no error noted on them.
    if (!eq(type, nb::str("step"))) {
      log().debug("%s", "[EpisodeSteward] Ignoring non-step sim message: " + text(body));
      co_return nb::none();
    }
    nb::object f = facts(body);
    nb::object episode_id = f[0], step = f[1];
    if (facts_missing(episode_id, step)) {
      log().warning("%s", "Missing episode_id or step_number in sim observation: " + text(body));
      co_return nb::none();
    }
    log().debug("%s", "[EpisodeSteward] Received sim observation: episode_id=" + text(episode_id) +
                          ", step=" + text(step));
    co_await store_half(self, body, episode_id, step, false);
  } catch (...) {
    failed = std::current_exception();
  }
  // The exception is carried out of the catch block and turned into text here; the early returns
  // above do not pass this line.
  if (failed) note_failure(message, "Error processing sim observation message: ", ordinary_failure(failed));
  co_return nb::none();
}

Task<nb::object> handle_skill_action_message(nb::object self, nb::object message) {
  std::exception_ptr failed;
  try {
    nb::object body = body_of(message);
    nb::object type = body.attr("get")("type");
    if (!eq(type, nb::str("step"))) {
      log().debug("%s", "[EpisodeSteward] Ignoring non-step skill message: " + text(body));
      co_return nb::none();
    }
    nb::object f = facts(body);
    nb::object episode_id = f[0], step = f[1];
    if (facts_missing(episode_id, step)) {
      log().warning("%s", "Missing episode_id or step_number in skill action: " + text(body));
      co_return nb::none();
    }
    log().debug("%s", "[EpisodeSteward] Received skill action: episode_id=" + text(episode_id) +
                          ", step=" + text(step));
    nb::object sim_id = body.attr("get")("sim_id");
    nb::object sim_ids = self.attr("_sim_ids");
    // With simulators listed, a report naming another one, or none at all, is dropped before a
    // ledger is created for it. An empty list lets every simulator through.
    if (truthy(sim_ids) && !contains(sim_ids, sim_id)) co_return nb::none();
    co_await store_half(self, body, episode_id, step, true);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) note_failure(message, "Error processing skill action message: ", ordinary_failure(failed));
  co_return nb::none();
}

Task<nb::object> handle_episode_step_message(nb::object self, nb::object message) {
  std::exception_ptr failed;
  try {
    nb::object step = body_of(message);
    // An empty body becomes an empty dict, so it ends in the warning about missing facts and not
    // as a handler error.
    if (step.is_none() || !truthy(step)) step = nb::dict();
    nb::object inner = step.attr("get")("episode_step");
    // The step may come wrapped under "episode_step" or as the body itself.
    if (is_dict(inner)) step = inner;
    nb::object f = facts(step);
    nb::object episode_id = f[0], number = f[1];
    if (facts_missing(episode_id, number)) {
      log().warning("%s", "Missing episode_id or step_number in episode step: " + text(step));
      co_return nb::none();
    }
    nb::object sim = half_of(step, "sim_data"), skill = half_of(step, "skill_data");
    // The step's own simulator id comes first, then that of the simulator half, then that of the
    // skill half.
    nb::object sim_id = dict_value(step, "sim_id");
    if (!is_set(sim_id)) sim_id = dict_value(sim, "sim_id");
    if (!is_set(sim_id)) sim_id = dict_value(skill, "sim_id");
    nb::object ledger;
    {
      Hold hold(self.attr("episode_lock"));
      ledger = ledger_for(self, episode_id, sim_id);
      // The flag is set on a copy, so the dict in the message keeps its own value. A step that
      // arrives marked as processed is thereby handled as new here.
      nb::dict copy = copy_dict(step);
      copy["_processed"] = false;
      // The finished record goes in whole, without passing through add_sim_data or add_skill_data.
      ledger.attr("steps")[number] = copy;
    }
    // The lock has been released by now, whereas store_half still holds it during this call.
    co_await self.attr("_handle_complete_step")(ledger, number);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) note_failure(message, "Error processing episode step message: ", ordinary_failure(failed));
  co_return nb::none();
}

}  // namespace

// request_action_space_info calls process_message through self by this name, so the two must stay
// in step.
void define_handlers(PyClass& cls) {
  cls.def_async("process_message", &process_message, nb::arg("message"));
  cls.def_async("_handle_skill_action_message", &handle_skill_action_message, nb::arg("message"));
  cls.def_async("_handle_episode_step_message", &handle_episode_step_message, nb::arg("message"));
}

}  // namespace legacy
