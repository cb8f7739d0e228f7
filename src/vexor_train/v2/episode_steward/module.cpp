// vexor_train.v2.episode_steward: the event-driven episode steward. It reads
// simulator reports and skill reports from Redis streams, joins them into
// steps per episode, forwards actions to simulators, publishes joined steps
// and counts samples for training.
#include <cmath>

#include "steward.hpp"
#include "vexor/bind/docs.hpp"

namespace episode_steward {

using namespace vexor::bind;

// The state is allocated once and deliberately left undeleted: it holds Python objects, and a
// static destructor would release them at process exit, when the interpreter may already be gone.
ModuleState& G() {
  static ModuleState* g = new ModuleState();  // process lifetime
  return *g;
}

const vexor::bind::ModuleLogger& log() {
  static const ModuleLogger l(kModuleName);
  return l;
}

// Each steward carries its own throttle as an attribute, created on first use or when the
// attribute holds something else. The reference returned points into that Python object, so it
// must be stored on self before the local handle goes away, and it is valid only while the object
// lives.
vexor::bind::LogThrottle& log_throttle_of(nb::handle self) {
  nb::object held = attr_or_none(self, "_log_throttle");
  if (!nb::isinstance<LogThrottle>(held)) {
    held = nb::cast(LogThrottle(1.0));
    set_attr(self, "_log_throttle", held);
  }
  return nb::cast<LogThrottle&>(held);
}

// This is wall-clock time in seconds from Python's time.time, comparable with timestamps taken in
// Python code. It can jump when the system clock is set, which shifts the time-outs measured with
// it.
double now() {
  static Late clock("time", "time");
  return nb::cast<double>(clock());
}

// Presence decides, not the value: a key held by the payload wins even when it is None, and the
// result is consulted only when the payload lacks the key.
nb::object layered(nb::handle payload, nb::handle result, const Pinned& key, nb::handle fallback) {
  if (contains(payload, key.get())) return getitem(payload, key.get());
  return get(result, key.get(), fallback);
}

// Callers get a dict or an error, so they can look up keys without testing the kind of the body
// again.
nb::object message_body(nb::handle message) {
  nb::object data = nb::borrow(message).attr("data");
  if (!is_dict(data)) refuse_kind(data, "message data", "a JSON object");
  return data;
}

// Returns the dict stored on self, so entries added by the caller persist. A missing attribute, or
// one that is no dict, is replaced by a new empty dict and its old value is lost.
nb::object own_dict(nb::handle self, const char* name) {
  nb::object d = attr_or_none(self, name);
  if (!is_dict(d)) {
    d = nb::dict();
    nb::setattr(self, name, d);
  }
  return d;
}

// A missing attribute raises here; attr_or_none is the one to use where absence is expected.
nb::object attr(nb::handle self, const char* name) { return nb::borrow(self).attr(name); }
void set_attr(nb::handle self, const char* name, nb::handle value) { nb::setattr(self, name, value); }

namespace {

void load_globals(nb::module_& m) {
  ModuleState& g = G();
  g.names.bind(m);
  // The default of None lets code outside a write batch read the variable without a LookupError.
  // It is created once at load, since each ContextVar object is a separate variable even under the
  // same name.
  g.write_batch = nb::module_::import_("contextvars")
                      .attr("ContextVar")("episode_steward_write_batch", nb::arg("default") = nb::none());
}

// Every binding below is required: a missing package or name fails the load.
void bind_dependencies(nb::module_& m) {
  m.attr("asyncio") = nb::module_::import_("asyncio");
  m.attr("json") = nb::module_::import_("json");
  m.attr("threading") = nb::module_::import_("threading");
  m.attr("time") = nb::module_::import_("time");
  // The name on the module differs from the package's: extract_action asks for zantrel_spaces to
  // get the Tuple and Dict classes, so a rename has to be made in both places.
  m.attr("zantrel_spaces") = nb::module_::import_("vexor_core.spaces");
  m.attr("get_logger") = late("vexor_core.utils.logger", "get_logger");
  m.attr("gym") = nb::module_::import_("gymnasium");
  m.attr("np") = nb::module_::import_("numpy");
  m.attr("SkillSelector") = late("vexor_core.agent.skill.skill_selector", "SkillSelector");
  m.attr("EventBase") = late("vexor_core.networking.event_base", "EventBase");
  m.attr("EventMessage") = late("vexor_core.networking.event_base", "EventMessage");
  nb::module_ ppo = nb::module_::import_("ray.rllib.algorithms.ppo");
  m.attr("PPO") = ppo.attr("PPO");
  m.attr("PPOConfig") = ppo.attr("PPOConfig");
  m.attr("SingleAgentEpisode") = late("ray.rllib.env.single_agent_episode", "SingleAgentEpisode");
  m.attr("SampleBatch") = late("ray.rllib.policy.sample_batch", "SampleBatch");
  m.attr("concat_samples") = late("ray.rllib.policy.sample_batch", "concat_samples");
  m.attr("flatten_object_numpy") = late("vexor_train.utils.space_kit", "flatten_object_numpy");
  m.attr("make_tensor") = late("vexor_train.utils.space_kit", "make_tensor");
  // A constant is enough, because the imports of PPO above would already have stopped the load if
  // RLlib were absent.
  m.attr("PPO_AVAILABLE") = nb::bool_(true);
  log().bind(m);
}

}  // namespace

}  // namespace episode_steward

// The order matters: the dependencies must be on the module before the steward class is created,
// since its base EventBase is read from there. An exception in any step makes the import fail.
NB_MODULE(episode_steward, m) {
  m.doc() = "The event-driven episode steward: joins simulator and skill reports into training steps.";
  using namespace episode_steward;
  load_globals(m);
  bind_dependencies(m);
  bind_ledger(m);
  bind_pollers_support(m);
  // The registration is what allows log_throttle_of to turn a C++ LogThrottle into a Python
  // object; without it that cast fails at run time.
  nb::class_<vexor::bind::LogThrottle>(m, "_LogThrottle",
                                       "At most one line per key and second; the rest counted.");

  vexor::bind::PyClass cls(m, "EpisodeStewardEventBase", {m.attr("EventBase")});
  cls.doc(
      "Event-based episode steward that aggregates data from the simulator and skill streams. It reads from "
      "the "
      "simulator-observation stream and the skill-action stream, combines data by step number within each "
      "episode id, tracks batch sizes and manages pause and resume coordination, and keeps a separate "
      "aggregation per episode.");
  // Each define function adds its group of methods to the class under construction, so a new group
  // must be called before finish().
  define_settings(cls);
  define_streams(cls);
  define_lifecycle(cls);
  define_pollers(cls);
  define_reports(cls);
  define_skill_actions(cls);
  define_complete_step(cls);
  define_bringup(cls);
  define_spaces(cls);
  define_handshake(cls);
  define_ppo(cls);
  define_training(cls);
  define_stats(cls);
  define_benchmark(cls);
  define_watchdog(cls);
  define_run_lock(cls);
  // The finished type is kept because the connect coroutine needs it for its call to the base
  // class's connect. finish_stats takes the finished type too and so has to follow.
  G().steward_type = cls.finish();
  finish_stats(G().steward_type.get());
  // The texts are matched to methods by name, so renaming a method means changing its entry here
  // as well.
  vexor::bind::document(
      m.attr("EpisodeStewardEventBase"),
      {{"get_episode_steward_id", "The steward's id."},
       {"create_consumer_groups",
        "Coroutine: create the steward's consumer group on every stream it "
        "reads."},
       {"read_messages_from_topic",
        "Coroutine: read up to `count` new messages of the group from a "
        "stream."},
       {"acknowledge_message_from_topic", "Coroutine: acknowledge a message of the group on a stream."},
       {"publish_message", "Coroutine: publish a message on the output stream (or the one given)."},
       {"init", "Coroutine: connect to Redis, create the consumer groups and set up PPO when enabled."},
       {"connect", "Coroutine: open the Redis connections and take the run lock on the steward's streams."},
       {"disconnect", "Coroutine: release the run lock and close the connection."},
       {"start", "Coroutine: run the polling loop until stopped."},
       {"process_message", "Coroutine: handle one message of any stream the steward reads."},
       {"send_reset_to_sim", "Coroutine: ask a simulator to reset."},
       {"handle_resume_message",
        "Coroutine: count a node's resume acknowledgement; resume forwarding "
        "once all have answered."},
       {"set_spaces", "Set the observation and action spaces the steward trains with."},
       {"initialize_sim_and_skill", "Coroutine: bring up a simulator and the skill node for it."},
       {"get_latest_checkpoint_path", "The path of the latest checkpoint written, or None."},
       {"compute_epoch_stats", "Statistics of the episodes finished since the last training cycle."},
       {"log_epoch_stats", "Log the statistics of a training epoch."},
       {"print_training_cycle_results", "Print one row per training cycle run so far."},
       {"get_training_stats", "Counts of samples, cycles and checkpoints of the training so far."},
       {"get_episode_stats", "Counts of the episodes in memory, complete and incomplete."},
       {"benchmark", "Coroutine: run episodes against a simulator client and report their statistics."}});
}
