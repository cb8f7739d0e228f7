// Construction of a steward: every setting with its default, the resolution
// of the stream-name aliases, the base's connection settings, and every field
// of a new steward with its first value.
#include "steward.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

// The rules of the typed parameters. A refused argument raises TypeError
// before anything of the steward is set.
nb::object integer_or_none(nb::handle v, const char* name) {
  return v.is_none() ? nb::none() : int_value(v, name);
}

// An alias counts as absent when it is None or empty text.
nb::handle resolved(nb::handle alias, nb::handle fallback) {
  if (alias.is_none() || PyUnicode_GetLength(alias.ptr()) == 0) return fallback;
  return alias;
}

void construct(nb::handle self, nb::handle episode_steward_id, nb::handle agent, nb::handle skill,
               nb::handle redis_url, nb::handle sim_info_topic, nb::handle sim_observation_topic,
               nb::handle input_topic, nb::handle skill_action_topic, nb::handle output_topic,
               nb::handle sim_input_topic, nb::handle model_update_topic, nb::handle consumer_group,
               nb::handle batch_size, nb::handle max_episodes_in_memory, nb::handle episode_timeout,
               nb::handle ppo_training_samples, nb::handle ppo_config, nb::handle enable_ppo_training,
               nb::handle observation_space, nb::handle sim_sensor_space, nb::handle action_space,
               nb::handle desired_training_cycles, nb::handle checkpoint_dir,
               nb::handle max_in_flight_messages, nb::handle cluster_container_mode,
               nb::handle environment_name, nb::handle environment_namespace, nb::handle connection_urls) {
  // 1. Argument rules.
  nb::object id = text_arg(episode_steward_id, "episode_steward_id");
  nb::object url = text_arg(redis_url, "redis_url");
  text_arg(sim_info_topic, "sim_info_topic");
  text_arg(sim_observation_topic, "sim_observation_topic", or_none);
  text_arg(input_topic, "input_topic");
  text_arg(skill_action_topic, "skill_action_topic", or_none);
  text_arg(output_topic, "output_topic");
  text_arg(sim_input_topic, "sim_input_topic", or_none);
  nb::object model_topic = text_arg(model_update_topic, "model_update_topic");
  nb::object group = text_arg(consumer_group, "consumer_group");
  nb::object batch = int_value(batch_size, "batch_size");
  nb::object max_episodes = int_value(max_episodes_in_memory, "max_episodes_in_memory");
  nb::object timeout = real_value(episode_timeout, "episode_timeout");
  nb::object samples = int_value(ppo_training_samples, "ppo_training_samples");
  nb::object config = dict_arg(ppo_config, "ppo_config", or_none);
  nb::object cycles = integer_or_none(desired_training_cycles, "desired_training_cycles");
  nb::object checkpoints = text_arg(checkpoint_dir, "checkpoint_dir");
  nb::object in_flight = int_value(max_in_flight_messages, "max_in_flight_messages");
  nb::object env_name = text_arg(environment_name, "environment_name", or_none);
  nb::object env_namespace = text_arg(environment_namespace, "environment_namespace", or_none);
  nb::object urls = dict_arg(connection_urls, "connection_urls", or_none);

  // 2. Stream aliases.
  nb::handle sim_info = resolved(sim_observation_topic, sim_info_topic);
  nb::handle skill_actions = resolved(skill_action_topic, input_topic);
  nb::handle sim_input = resolved(sim_input_topic, output_topic);

  // 3. The base.
  super_(G().steward_type.get(), self)
      .attr("__init__")(nb::arg("redis_url") = url, nb::arg("input_topic") = sim_info,
                        nb::arg("output_topic") = sim_input, nb::arg("consumer_group") = group,
                        nb::arg("max_in_flight_messages") = in_flight);

  // 4. Fields, in order.
  auto set = [&](const char* name, nb::handle value) { set_attr(self, name, value); };
  auto rlock = [] { return G().names("threading").attr("RLock")(); };
  set("episode_steward_id", id);
  set("agent", agent);
  set("skill", skill);
  set("desired_training_cycles", cycles);
  set("sim_info_topic", sim_info);
  set("skill_action_topic", skill_actions);
  set("input_topic", skill_actions);
  set("sim_input_topic", sim_input);
  set("output_topic", sim_input);
  set("episode_topic", output_topic);
  set("model_update_topic", model_topic);
  set("resume_topic", nb::str("zantrel.episode.resume"));
  set("batch_size", batch);
  set("max_episodes_in_memory", max_episodes);
  set("episode_timeout", timeout);
  set("ppo_training_samples", samples);
  set("enable_ppo_training", nb::bool_(truthy(enable_ppo_training)));
  set("ppo_config", (!config.is_none() && truthy(config)) ? config : nb::object(nb::dict()));
  set("ppo_algorithm", nb::none());
  set("training_samples_collected", nb::int_(0));
  set("total_steps_collected", nb::int_(0));
  set("training_lock", rlock());
  set("observation_space", observation_space);
  set("sim_sensor_space", sim_sensor_space);
  set("action_space", action_space);
  set("sim_action_space", nb::none());
  set("checkpoint_dir", checkpoints);
  set("_ppo_initialized", nb::bool_(false));
  set("episodes", nb::dict());
  set("episode_lock", rlock());
  set("current_batch_steps", nb::int_(0));
  set("paused_episodes", nb::set());
  set("acknowledged_inference_nodes", nb::set());
  set("batch_lock", rlock());
  set("epoch_stats", nb::list());
  set("current_epoch_rewards", nb::list());
  set("current_epoch_lengths", nb::list());
  set("completed_episodes_count", nb::int_(0));
  set("training_cycle_results", nb::list());
  set("_training_started_ts", nb::float_(now()));
  set("_last_progress_log_ts", attr(self, "_training_started_ts"));
  set("_last_logged_sample_bucket", nb::int_(0));
  set("_training_in_progress", nb::bool_(false));
  set("_logged_in_progress_fallback", nb::bool_(false));
  set("_latest_checkpoint_path", nb::none());
  set("cluster_container_mode", nb::bool_(truthy(cluster_container_mode)));
  set("environment_name", env_name);
  set("environment_namespace", env_namespace);
  nb::dict url_copy;
  if (!urls.is_none() && truthy(urls)) {
    if (PyDict_Update(url_copy.ptr(), urls.ptr()) < 0) throw nb::python_error();
  }
  set("connection_urls", url_copy);
  set("is_policy_updating", nb::bool_(false));
  set("policy_update_lock", rlock());
  set("correlation_id", nb::none());
  set("sim_client", nb::none());
  set("skill_client", nb::none());
  // Halt bookkeeping: resets sent whose episode has not reported yet (episode
  // id -> time sent), and since when a stop condition has held.
  set("_resets_outstanding", nb::dict());
  set("_halt_condition_since", nb::none());
  // Episodes a training cycle took out of the table and replaced by a reset
  // (episode id -> None, the latest few thousand).
  set("_retired_episodes", nb::dict());

  // 5. PPO at construction when both spaces are known.
  if (truthy(attr(self, "enable_ppo_training")) && truthy(observation_space) && truthy(action_space)) {
    attr(self, "_initialize_ppo")();
  }
}

}  // namespace

void define_settings(PyClass& cls) {
  // Seconds for which an empty table (with PPO set up) or a table of finished
  // episodes must hold, with no reset awaiting its first report, before the
  // polling loop takes it as the end of the work.
  cls.attr("halt_grace_period", nb::float_(5.0));
  cls.def(
      "__init__", &construct, nb::arg("episode_steward_id"), nb::arg("agent") = nb::none(),
      nb::arg("skill") = nb::none(), nb::arg("redis_url") = nb::str("redis://localhost:6379/0"),
      nb::arg("sim_info_topic") = nb::str("zantrel.sim.info"), nb::arg("sim_observation_topic") = nb::none(),
      nb::arg("input_topic") = nb::str("zantrel.skill.actions"), nb::arg("skill_action_topic") = nb::none(),
      nb::arg("output_topic") = nb::str("zantrel.sim.input"), nb::arg("sim_input_topic") = nb::none(),
      nb::arg("model_update_topic") = nb::str("zantrel.skill.net_update"),
      nb::arg("consumer_group") = nb::str("zantrel-episode-steward-group"),
      nb::arg("batch_size") = nb::int_(100), nb::arg("max_episodes_in_memory") = nb::int_(50),
      nb::arg("episode_timeout") = nb::float_(300.0), nb::arg("ppo_training_samples") = nb::int_(4000),
      nb::arg("ppo_config") = nb::none(), nb::arg("enable_ppo_training") = nb::bool_(true),
      nb::arg("observation_space") = nb::none(), nb::arg("sim_sensor_space") = nb::none(),
      nb::arg("action_space") = nb::none(), nb::arg("desired_training_cycles") = nb::none(),
      nb::arg("checkpoint_dir") = nb::str("/tmp/zantrel_checkpoints"),
      nb::arg("max_in_flight_messages") = nb::int_(256), nb::arg("cluster_container_mode") = nb::bool_(false),
      nb::arg("environment_name") = nb::none(), nb::arg("environment_namespace") = nb::none(),
      nb::arg("connection_urls") = nb::none());
  cls.def("get_episode_steward_id", [](nb::handle self) { return attr(self, "episode_steward_id"); });
}

}  // namespace episode_steward
