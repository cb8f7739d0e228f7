// Construction and settings of the legacy steward, and its connection.
#include <array>

#include "steward.hpp"

namespace legacy {

using namespace vexor::bind;

namespace {

// Builds the steward's constructor and its connection step. One table of parameter names drives
// both the Python signature and the reading of the bound values. Construction checks and converts
// the arguments, works out the input topics from the mode, runs the base class's __init__ with the
// first topic, and then writes the remaining state as instance attributes that the other
// operations read by name. Connecting runs the base class's connect and then shares the one Redis
// client it leaves under two further names.
constexpr std::array<const char*, 28> kParams = {"episode_steward_id",
                                                 "agent",
                                                 "skill",
                                                 "redis_url",
                                                 "sim_obs_topics",
                                                 "skill_action_topic",
                                                 "sim_input_topic",
                                                 "sim_input_topic_map",
                                                 "sim_ids",
                                                 "model_update_topics",
                                                 "output_topic",
                                                 "consumer_group",
                                                 "batch_size",
                                                 "max_episodes_in_memory",
                                                 "episode_timeout",
                                                 "ppo_training_samples",
                                                 "ppo_config",
                                                 "enable_ppo_training",
                                                 "sim_sensor_space",
                                                 "action_space",
                                                 "sim_action_space",
                                                 "desired_training_cycles",
                                                 "training_only",
                                                 "episode_step_topic",
                                                 "training_sample_group_map",
                                                 "training_sample_group_target",
                                                 "enable_queue_metrics",
                                                 "sim_env_init"};

// A name without an entry here defaults to None, so a new optional parameter needs no change
// unless it wants another default. episode_steward_id is not asked for, since signature() leaves
// it required.
nb::object default_of(const std::string& name) {
  if (name == "redis_url") return nb::str("redis://localhost:6379");
  if (name == "sim_obs_topics") return nb::str("vexor.sim.observations");
  if (name == "skill_action_topic") return nb::str("vexor.skill.actions");
  if (name == "sim_input_topic") return nb::str("vexor.sim.input");
  if (name == "output_topic") return nb::str("vexor.episodes");
  if (name == "consumer_group") return nb::str("zantrel-episode-steward-group");
  if (name == "batch_size") return nb::int_(100);
  if (name == "max_episodes_in_memory") return nb::int_(50);
  if (name == "episode_timeout") return nb::float_(300.0);
  if (name == "ppo_training_samples") return nb::int_(4000);
  if (name == "enable_ppo_training" || name == "enable_queue_metrics") return nb::bool_(true);
  if (name == "training_only") return nb::bool_(false);
  return nb::none();
}

Sig signature() {
  Sig s;
  s.arg("self");
  for (const char* p : kParams) {
    // The comparison goes through std::string because == on two const char pointers would compare
    // addresses, not letters. The one required parameter stands first in kParams, which keeps it
    // ahead of the defaulted ones as Python demands.
    if (std::string(p) == "episode_steward_id")
      s.arg(p);
    else
      s.arg(p, default_of(p));
  }
  return s;
}

// An integer setting: any number but a bool, its integer part.
nb::object int_setting(nb::handle v, const char* name, bool none_ok) {
  // With none_ok, None stays None instead of being refused as a non-number. A None
  // training_sample_group_target, for instance, later switches group counting off in count_step.
  if (none_ok && v.is_none()) return nb::none();
  return int_value(v, name, Numbers::real_no_bool);
}
// None passes because construct deals with it later: the two maps and ppo_config become empty
// dicts, while sim_env_init is handed on as given.
void dict_setting(nb::handle v, const char* name) {
  if (!v.is_none() && !is_dict(v)) refuse_kind(v, name, "dict or None");
}

// Resolves the host's own name through Python's socket module. A failed lookup gives "unknown"
// instead of an error, so a steward can be built on a host whose name does not resolve.
std::string local_ipv4() {
  return guarded(
      []() -> std::string {
        nb::module_ socket = import("socket");
        return nb::cast<std::string>(socket.attr("gethostbyname")(socket.attr("gethostname")()));
      },
      [](const std::string&) -> std::string { return "unknown"; });
}

// `args` holds one value per parameter in kParams order: the wrapper made
// from signature() has already bound the call by Python's rules (too many
// values, unknown or repeated keywords and a missing episode_steward_id are
// Python's own TypeErrors) and filled in the defaults.
void construct(nb::handle self, nb::args args) {
  nb::dict p;
  // Index 0 is episode_steward_id, index 1 agent, and so on; signature() walks the same array, so
  // reordering it keeps both sides in step. The declared size of kParams must match its list, as a
  // larger size would leave null pointers at the end.
  for (size_t i = 0; i < kParams.size(); ++i) p[kParams[i]] = args[i];
  auto P = [&](const char* name) -> nb::object { return p[name]; };

  // These kind checks all come before the first set_attr, so a refused argument leaves no
  // attribute written by this function.
  for (const char* name : {"episode_steward_id", "redis_url", "skill_action_topic", "sim_input_topic",
                           "output_topic", "consumer_group"})
    checked<nb::str>(P(name), name);
  // The converted objects, not the raw arguments, are stored further down: a batch_size of 10.9 is
  // kept as 10.
  nb::object batch_size = int_setting(P("batch_size"), "batch_size", false);
  nb::object max_episodes = int_setting(P("max_episodes_in_memory"), "max_episodes_in_memory", false);
  nb::object ppo_samples = int_setting(P("ppo_training_samples"), "ppo_training_samples", false);
  nb::object timeout =
      real_value(P("episode_timeout"), "episode_timeout", Numbers::real_no_bool, "a real number");
  nb::object cycles = int_setting(P("desired_training_cycles"), "desired_training_cycles", true);
  nb::object group_target =
      int_setting(P("training_sample_group_target"), "training_sample_group_target", true);
  if (!P("episode_step_topic").is_none()) checked<nb::str>(P("episode_step_topic"), "episode_step_topic");
  for (const char* name : {"sim_input_topic_map", "ppo_config", "training_sample_group_map", "sim_env_init"})
    dict_setting(P(name), name);
  if (!P("sim_ids").is_none() && !is_list(P("sim_ids"))) refuse_kind(P("sim_ids"), "sim_ids", "list or None");

  // Any Python truth value is accepted, but a real bool is stored.
  bool training_only = truthy(P("training_only"));
  set_attr(self, "training_only", nb::bool_(training_only));
  nb::object step_topic = P("episode_step_topic");
  // An empty topic counts as not given. The attribute then falls back to output_topic, but
  // step_topic_set stays false, so the fallback does not satisfy the training_only requirement
  // below.
  bool step_topic_set = !step_topic.is_none() && truthy(step_topic);
  set_attr(self, "episode_step_topic", step_topic_set ? step_topic : P("output_topic"));

  nb::list topics;
  if (training_only) {
    if (!step_topic_set) raise_value_error("episode_step_topic is required when training_only=True");
    topics.append(step_topic);
  } else if (is_text(P("sim_obs_topics"))) {
    // A single string is wrapped whole, because iterating over it would give one topic per
    // character. Other values are copied item by item into a fresh list, so later changes to the
    // caller's list do not show here.
    topics.append(P("sim_obs_topics"));
  } else {
    for (nb::handle t : P("sim_obs_topics")) topics.append(t);
  }
  // Guards topics[0] below and raises what Python's own list indexing would raise. The base class
  // takes one input topic, so it gets the first, while the full list is kept as sim_obs_topics.
  if (nb::len(topics) == 0) raise(PyExc_IndexError, "list index out of range");
  nb::object first = topics[0];
  // super is taken from the steward type itself, not from the type of self; in a subclass the
  // latter would resolve back to this __init__ and recurse.
  super_(G().steward_type.obj(), self)
      .attr("__init__")(nb::arg("redis_url") = P("redis_url"), nb::arg("input_topic") = first,
                        nb::arg("output_topic") = P("output_topic"),
                        nb::arg("consumer_group") = P("consumer_group"));

  set_attr(self, "episode_steward_id", P("episode_steward_id"));
  set_attr(self, "agent", P("agent"));
  set_attr(self, "skill", P("skill"));
  // This is the list built above, not the argument: in training_only mode it holds just the step
  // topic.
  set_attr(self, "sim_obs_topics", topics);
  set_attr(self, "skill_action_topic", P("skill_action_topic"));
  set_attr(self, "sim_input_topic", P("sim_input_topic"));
  set_attr(self, "sim_input_topic_map",
           is_set(P("sim_input_topic_map")) ? P("sim_input_topic_map") : nb::dict());
  nb::object sim_ids = P("sim_ids");
  // None and an empty list both take the fallback, which is ["sim-0"] normally and an empty list
  // in training_only mode.
  if (!is_set(sim_ids)) {
    nb::list fallback;
    if (!training_only) fallback.append("sim-0");
    sim_ids = fallback;
  }
  set_attr(self, "_sim_ids", sim_ids);
  set_attr(self, "_episode_sim_id", nb::dict());
  nb::object mut = P("model_update_topics");
  if (is_text(mut)) {
    nb::list one;
    one.append(mut);
    mut = one;
  } else if (!is_set(mut)) {
    // This is the same list object as sim_obs_topics, so a change made in place to one shows in
    // the other.
    mut = topics;
  }
  set_attr(self, "model_update_topics", mut);
  set_attr(self, "output_topic", P("output_topic"));
  set_attr(self, "batch_size", batch_size);
  set_attr(self, "max_episodes_in_memory", max_episodes);
  set_attr(self, "episode_timeout", timeout);
  set_attr(self, "ppo_training_samples", ppo_samples);
  // Training needs both the caller's wish and PPO_AVAILABLE, read once here; True with PPO
  // unavailable is stored as False.
  bool available = truthy(G().names("PPO_AVAILABLE"));
  set_attr(self, "enable_ppo_training", nb::bool_(truthy(P("enable_ppo_training")) && available));
  set_attr(self, "ppo_config", is_set(P("ppo_config")) ? P("ppo_config") : nb::dict());
  set_attr(self, "ppo_algorithm", nb::none());
  set_attr(self, "training_samples_collected", nb::int_(0));
  nb::object group_map = is_set(P("training_sample_group_map")) ? P("training_sample_group_map") : nb::dict();
  set_attr(self, "training_sample_group_map", group_map);
  set_attr(self, "training_sample_group_target", group_target);
  nb::dict by_group;
  // Entries that name the same group share one counter: {"a": "g1", "b": "g1", "c": "g2"} gives
  // {"g1": 0, "g2": 0}.
  for (nb::handle g : group_map.attr("values")()) by_group[g] = 0;
  set_attr(self, "training_samples_by_group", by_group);

  // An RLock can be taken again by the thread that holds it. Each lock created from this guards
  // its own part of the state, so counting a step does not block work on the episode table.
  nb::object rlock = import("threading").attr("RLock");
  set_attr(self, "training_lock", rlock());
  set_attr(self, "_training_in_progress", nb::bool_(false));
  set_attr(self, "enable_queue_metrics", nb::bool_(truthy(P("enable_queue_metrics"))));
  set_attr(self, "episodes", nb::dict());
  set_attr(self, "episode_lock", rlock());
  set_attr(self, "current_batch_steps", nb::int_(0));
  set_attr(self, "batch_lock", rlock());
  set_attr(self, "_total_steps_collected", nb::int_(0));
  set_attr(self, "_steps_collected_t0", nb::none());
  set_attr(self, "_steps_metrics_lock", rlock());
  set_attr(self, "_topic_counters", nb::dict());
  set_attr(self, "_topic_counters_lock", rlock());
  set_attr(self, "_queue_metrics_interval", nb::float_(10.0));
  set_attr(self, "_cleanup_interval", nb::float_(30.0));
  set_attr(self, "_cycle_topic_snapshot", nb::dict());
  set_attr(self, "sim_client", nb::none());
  set_attr(self, "skill_client", nb::none());
  set_attr(self, "sim_sensor_space", P("sim_sensor_space"));
  set_attr(self, "action_space", P("action_space"));

  nb::object sim_action_space = P("sim_action_space");
  // An explicit space wins. Otherwise a SkillSelector has its space derived from sim_env_init, and
  // any other skill, or none, uses action_space. The result can still be None, and
  // sample_discovery_action then has nothing to sample.
  if (sim_action_space.is_none()) {
    if (!P("skill").is_none() && isinstance(P("skill"), named("SkillSelector")))
      sim_action_space = G().names("_selector_sim_action_space_from_env_init")(P("sim_env_init"));
    else
      sim_action_space = P("action_space");
  }
  set_attr(self, "sim_action_space", sim_action_space);

  set_attr(self, "desired_training_cycles", cycles);
  set_attr(self, "_ppo_initialized", nb::bool_(false));
  set_attr(self, "_action_mask_size", nb::none());
  set_attr(self, "_initial_model_published", nb::bool_(false));
  set_attr(self, "_ppo_updates_completed", nb::int_(0));
  set_attr(self, "checkpoint_dir", nb::str("/tmp/vexor_checkpoints"));
  // One clock reading serves all three timestamps, so the interval and the total in the first
  // progress line start from the same instant.
  nb::object t = nb::float_(now());
  set_attr(self, "_training_started_ts", t);
  set_attr(self, "_last_progress_log_ts", t);
  set_attr(self, "_last_update_log_ts", t);
  set_attr(self, "_last_logged_sample_bucket", nb::int_(0));
  set_attr(self, "_logged_in_progress_fallback", nb::bool_(false));
  set_attr(self, "_last_training_failure_reason", nb::none());
  set_attr(self, "_last_training_failure_log_ts", nb::float_(0.0));
  set_attr(self, "_last_forwarded_step_by_episode", nb::dict());
  set_attr(self, "_metrics_pid", import("os").attr("getpid")());
  set_attr(self, "_metrics_ip", nb::str(local_ipv4().c_str()));
  set_attr(self, "_is_running", nb::bool_(false));
  set_attr(self, "_read_failures", nb::dict());
}

Task<nb::object> connect(nb::object self) {
  std::exception_ptr failed;
  try {
    // This must finish first, because redis_client is read right after it. sim_client and
    // skill_client become the same object, so closing one closes the other; if the base connect
    // fails, both keep their earlier values.
    co_await super_(G().steward_type.obj(), self).attr("connect")();
    nb::object client = self.attr("redis_client");
    set_attr(self, "sim_client", client);
    set_attr(self, "skill_client", client);
    log().debug("%s", "Connected to Redis for episode steward " + text(self.attr("episode_steward_id")));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    std::string message = ordinary_failure(failed);
    log().error("%s", "Failed to connect to Redis for episode steward: " + message);
    // Rethrows the stored exception itself, so the caller sees the original type after the log
    // line.
    std::rethrow_exception(failed);
  }
  co_return nb::none();
}

}  // namespace

void define_settings(PyClass& cls) {
  cls.def_sig("__init__", signature(),
              [](nb::handle self, nb::args args, nb::kwargs) { construct(self, args); });
  // Awaiting this does no work, since construct has already set the state.
  cls.def_async("init", [](nb::object) -> Task<nb::object> { co_return nb::none(); });
  cls.def_async("connect", &connect);
  cls.def("get_episode_steward_id", [](nb::handle self) { return self.attr("episode_steward_id"); });
}

}  // namespace legacy
