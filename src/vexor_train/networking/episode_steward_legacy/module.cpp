// vexor_train.networking.episode_steward_legacy: the earlier, self-contained
// steward of the event-driven pipeline. It reads one observation stream per
// simulator and a shared skill-action stream (or, in training-only mode, a
// stream of already joined steps), joins the two halves of every step in its
// episode ledger, publishes and forwards the joined steps, and trains the
// skill's policy with PPO in its own process.
#include "steward.hpp"
#include "vexor/bind/docs.hpp"

namespace legacy {

using namespace vexor::bind;

// The static is built on the first call, so the state exists before its first use whatever order
// the binary's other statics are initialised in. Callers get a reference to the one shared
// instance, which holds the module's names and, once the class is finished, its type.
ModuleState& G() {
  static ModuleState g;
  return g;
}

const ModuleLogger& log() {
  static const ModuleLogger l(kModuleName);
  return l;
}

namespace {
Late g_time("time", "time");
}

// Reads the clock through Python's time.time, so the result is wall-clock seconds as a float and
// can jump when the system clock is adjusted.
double now() { return nb::cast<double>(g_time()); }

nb::object attr(nb::handle self, const char* name) { return self.attr(name); }
void set_attr(nb::handle self, const char* name, nb::handle value) { nb::setattr(self, name, value); }
bool flag(nb::handle self, const char* name) { return truthy(self.attr(name)); }

// The copy is shallow: keys can be added or replaced in it without touching the original, but
// nested dicts and lists remain shared with it.
nb::dict copy_dict(nb::handle d) {
  PyObject* c = PyDict_Copy(checked<nb::dict>(d, "value").ptr());
  if (!c) throw nb::python_error();
  // PyDict_Copy returns a new reference, so it is stolen here; borrowing it would leak one dict
  // per call.
  return nb::steal<nb::dict>(c);
}

// Anything that is not a dict yields None instead of an error, so lookups can be chained over
// message parts whose shape is not known beforehand.
nb::object dict_value(nb::handle d, const char* key) {
  if (!is_dict(d)) return nb::none();
  return get(d, key);
}

// Unlike a None test on dict_value, this tells a key stored with the value None from an absent
// key.
bool dict_has(nb::handle d, const char* key) { return is_dict(d) && contains(d, key); }

// Validity is tested first because a null handle has no Python object to ask for its truth. Zero,
// an empty string and an empty dict all count as not set, so this does not suit values where 0 is
// meaningful.
bool is_set(nb::handle v) { return v.is_valid() && !v.is_none() && truthy(v); }

// The fields of a half may sit under "result" or directly in the half. An empty or non-dict
// "result" falls back to the half itself: {"result": {}, "action": 2} returns the whole half, so
// "action" is still found.
nb::object result_of(nb::handle half) {
  nb::object r = dict_value(half, "result");
  if (is_dict(r) && truthy(r)) return r;
  return nb::borrow(half);
}

// A missing half becomes a fresh empty dict that is not stored back into the record. A value of
// another type is returned unchanged, so a caller that needs a dict has to check for it.
nb::object half_of(nb::handle record, const char* key) {
  nb::object h = dict_value(record, key);
  return h.is_none() ? nb::object(nb::dict()) : h;
}

// The key matters more than the place: "top_selector_action" is looked up in the result and then
// in the half before "action" is tried in either. With {"result": {"action": 1},
// "top_selector_action": 3} the answer is 3.
nb::object policy_action(nb::handle skill_half) {
  nb::object result = result_of(skill_half);
  // The pairs hold bare pointers without references of their own; the local result and the
  // caller's handle keep both objects alive during the loop.
  for (auto [where, key] :
       {std::pair{result.ptr(), "top_selector_action"}, std::pair{skill_half.ptr(), "top_selector_action"},
        std::pair{result.ptr(), "action"}, std::pair{skill_half.ptr(), "action"}}) {
    nb::object v = dict_value(nb::handle(where), key);
    // The test is for None, not for truth, because action 0 is a valid choice and must be
    // returned.
    if (!v.is_none()) return v;
  }
  return nb::none();
}

std::string text(nb::handle v) { return py_str(v); }

namespace {

// A best-effort simulator action space for a selector skill whose children
// carry no spaces yet: only the "tuple" space type is known.
nb::object selector_sim_action_space_from_env_init(nb::object env_init) {
  // The kind is checked before emptiness, so an empty list is refused while an empty dict simply
  // yields None.
  if (!env_init.is_none() && !is_dict(env_init)) refuse_kind(env_init, "env_init", "dict or None");
  if (env_init.is_none() || !truthy(env_init)) return nb::none();
  if (!eq(get(env_init, "space_type"), nb::str("tuple"))) return nb::none();
  nb::module_ sp = import("vexor_core.spaces");
  nb::module_ np = import("numpy");
  // Every call makes a new one-element float32 Box over 0 to 1, so the outer and the inner tuple
  // do not share a space object.
  auto box = [&] {
    return sp.attr("Box")(nb::arg("low") = 0, nb::arg("high") = 1, nb::arg("shape") = nb::make_tuple(1),
                          nb::arg("dtype") = np.attr("float32"));
  };
  // The result is Tuple(Discrete(2), Box, Tuple(Discrete(2), Box)). Its layout is fixed; nothing
  // in env_init apart from "space_type" influences it.
  nb::list inner;
  inner.append(sp.attr("Discrete")(2));
  inner.append(box());
  nb::list outer;
  outer.append(sp.attr("Discrete")(2));
  outer.append(box());
  outer.append(sp.attr("Tuple")(inner));
  return sp.attr("Tuple")(outer);
}

void bind_platform(nb::module_& m) {
  nb::object get_logger = late("vexor_core.utils.logger", "get_logger");
  nb::module_ eb = import("vexor_core.networking.event_base");
  m.attr("get_logger") = get_logger;
  m.attr("SkillSelector") = late("vexor_core.agent.skill.skill_selector", "SkillSelector");
  m.attr("EventBase") = eb.attr("EventBase");
  m.attr("EventMessage") = eb.attr("EventMessage");
  m.attr("JsonEncoder") = late("vexor_core.networking.json_encoder", "JsonEncoder");

  bool ppo = false;
  try {
    // All three names are fetched before the first one is set on the module, so a failed import
    // leaves none of them bound and PPO_AVAILABLE false.
    nb::module_ algos = import("ray.rllib.algorithms.ppo");
    nb::object cls = algos.attr("PPO");
    nb::object config = algos.attr("PPOConfig");
    nb::object episode = import("ray.rllib.env.single_agent_episode").attr("SingleAgentEpisode");
    m.attr("PPO") = cls;
    m.attr("PPOConfig") = config;
    m.attr("SingleAgentEpisode") = episode;
    ppo = true;
  } catch (nb::python_error& e) {
    // A missing package, or a name it lacks (what `from ... import` reports
    // as ImportError); any other failure fails the load.
    if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    get_logger(kModuleName).attr("warning")("Ray RLlib not available. PPO training will be disabled.");
  }
  m.attr("PPO_AVAILABLE") = nb::bool_(ppo);
  log().bind(m);
}

}  // namespace

}  // namespace legacy

NB_MODULE(episode_steward_legacy, m) {
  m.doc() = "The earlier, self-contained steward of the event-driven pipeline.";
  using namespace legacy;
  using namespace vexor::bind;
  // Has to come before the class is defined, because define_run_loop asks names for its module.
  G().names.bind(m);
  enable_function_pickling();
  // Has to precede the class as well: it puts EventBase on the module, which is read back below as
  // the base class.
  bind_platform(m);
  def_function(m, "_selector_sim_action_space_from_env_init", &selector_sim_action_space_from_env_init,
               nb::arg("env_init"));
  // The join and its bookkeeping are the episode ledger's own.
  m.attr("_extract_episode_step_facts") =
      import("vexor_train.networking.episode_ledger").attr("_extract_episode_step_facts");
  bind_ledger(m);

  PyClass cls(m, "EpisodeStewardEventBase", {m.attr("EventBase")});
  cls.doc(
      "The legacy episode steward: reads per-simulator observation streams and the skill-action stream, "
      "joins "
      "the halves of every step, publishes and forwards joined steps, and trains the skill's policy with PPO "
      "in-process.");
  // Each define_ call adds its group of methods to the same class builder, so all of them must run
  // before finish() creates the type.
  define_settings(cls);
  define_streams(cls);
  define_run_loop(cls);
  define_upkeep(cls);
  define_commands(cls);
  define_handlers(cls);
  define_steps(cls);
  define_ppo_setup(cls);
  define_training(cls);
  G().steward_type = cls.finish();
  vexor::bind::document(
      m.attr("EpisodeStewardEventBase"),
      {{"init", "Coroutine: connect to Redis and create the consumer groups."},
       {"connect", "Coroutine: open the Redis connection."},
       {"get_episode_steward_id", "The steward's id."},
       {"create_consumer_groups",
        "Coroutine: create the consumer group on the action stream and every "
        "observation stream."},
       {"read_messages_from_topic",
        "Coroutine: read up to `count` new messages of the group from a "
        "stream."},
       {"acknowledge_message_from_topic", "Coroutine: acknowledge a message of the group on a stream."},
       {"publish_message",
        "Coroutine: publish a message (with its correlation and unique ids) on a "
        "stream."},
       {"start", "Coroutine: run the read loops until stopped."},
       {"register_sim_obs_topic", "Coroutine: start reading one more simulator's observation stream."},
       {"get_episode_stats", "Counts of the episodes in memory, complete and incomplete."},
       {"process_message", "Coroutine: handle one message of any stream the steward reads."}});
}
