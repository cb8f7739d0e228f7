// The start-up handshake: a simulator and the skill node are brought from
// nothing to the first real training episode. The simulator is started and
// asked for its spaces, the skill node is told its spaces and sensors, a
// probe episode shows the observation the policy really sees, and the first
// policy is saved and announced before real training starts.
#include "steward.hpp"
#include "vexor/train/checkpoint_step.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

// Each try sleeps 0.5 s and then lets the read block for up to 500 ms, so ten tries last about 10
// seconds and thirty about 30, if nothing arrives.
constexpr int kSpaceTries = 10;
constexpr int kFirstStepTries = 30;

// Awaits asyncio's sleep, so other tasks on the event loop keep running during the handshake's
// pauses.
Task<nb::object> sleep_for(double seconds) {
  co_await G().names("asyncio").attr("sleep")(seconds);
  co_return nb::none();
}

// Accepts ids and cursors as bytes or as text. Bytes are copied by their length, not up to the
// first zero byte.
std::string text_of(nb::handle v) {
  if (PyBytes_Check(v.ptr())) return std::string(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr()));
  return py_str(v);
}

// Returns the id of the newest entry, so that a later XREAD from it delivers only what was added
// afterwards. Callers must take the cursor before they publish a request, or a quick answer could
// fall behind it and be missed. An empty stream or a failed lookup gives "0-0", from which XREAD
// starts at the beginning of the stream.
Task<nb::object> stream_tail_cursor(nb::object self, nb::object topic) {
  std::optional<std::string> failed;
  std::string cursor = "0-0";
  try {
    nb::object newest = co_await attr(self, "redis_client").attr("xrevrange")(topic, nb::arg("count") = 1);
    if (truthy(newest)) cursor = text_of(newest[0][0]);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) log().debug("Failed to fetch stream tail for topic %s: %s", topic, *failed);
  co_return nb::str(cursor.c_str(), cursor.size());
}

// The JSON body of a stream entry read directly ("{}" without a "data" field).
nb::object entry_body(nb::handle fields) {
  // Field names may be bytes or text, and Python treats b"data" and "data" as different keys, so
  // both are tried. An entry without either decodes to an empty dict, which has no type and so
  // matches none of the waits below.
  nb::object raw = get(fields, nb::bytes("data", 4));
  if (raw.is_none()) raw = get(fields, "data");
  if (raw.is_none()) raw = nb::str("{}");
  if (PyBytes_Check(raw.ptr())) raw = raw.attr("decode")("utf-8");
  return G().names("json").attr("loads")(raw);
}

// A message that names no simulator counts as a match; only a different sim_id rules it out.
bool same_sim(nb::handle body, nb::handle sim_id) {
  nb::object sim = get(body, "sim_id");
  return sim.is_none() || eq(sim, sim_id);
}

Task<nb::object> publish(nb::object self, nb::dict body, std::string correlation, nb::object topic) {
  co_await attr(self, "publish_message")(body, nb::arg("correlation_id") = nb::str(correlation.c_str()),
                                         nb::arg("output_topic") = topic);
  co_return nb::none();
}

// Reads at most 200 entries after the cursor and blocks for up to 500 ms if there are none. The
// cursor is not moved here; walk_entries does that, so a longer backlog is continued on the next
// try. It is held by reference and must outlive the await.
Task<nb::object> read_from(nb::object self, nb::object topic, std::string& cursor) {
  nb::dict streams;
  streams[topic] = nb::str(cursor.c_str(), cursor.size());
  nb::object got = co_await attr(self, "redis_client")
                       .attr("xread")(streams, nb::arg("count") = 200, nb::arg("block") = 500);
  co_return got;
}

// The observation the policy sees, in one dimension of 32-bit floats.
nb::object flat_observation(nb::handle payload) {
  nb::object np = G().names("np");
  nb::object f32 = np.attr("float32");
  // The sources are tried from the most to the least specific: the observation prepared for the
  // policy, then the filtered sensors, then the first non-empty one of three raw keys. If none is
  // found, an empty dict goes on to the flattening below.
  nb::object obs = get(payload, "policy_observation");
  if (obs.is_none()) {
    nb::object filtered = get(payload, "sensors_filtered", nb::dict());
    if (is_dict(filtered)) obs = get(filtered, "observation");
  }
  if (obs.is_none()) {
    obs = nb::dict();
    for (const char* key : {"vexor_obs", "zantrel_obs", "state"}) {
      nb::object v = get(payload, key);
      if (truthy(v)) {
        obs = v;
        break;
      }
    }
  }
  nb::object flatten = G().names("flatten_object_numpy");
  if (isinstance(obs, np.attr("ndarray"))) return obs.attr("astype")(f32).attr("reshape")(-1);
  if (is_dict(obs) || PyTuple_Check(obs.ptr()))
    return np.attr("asarray")(flatten(obs), nb::arg("dtype") = f32).attr("reshape")(-1);
  // A list with containers inside must be flattened first, because rows of unequal length have no
  // regular float array. A plain list such as [1, 2, 3] is converted directly and gives shape
  // (3,).
  if (PyList_Check(obs.ptr())) {
    bool nested = false;
    for (nb::handle m : obs) {
      if (is_dict(m) || PyList_Check(m.ptr()) || PyTuple_Check(m.ptr()) || isinstance(m, np.attr("ndarray")))
        nested = true;
    }
    if (nested) return np.attr("asarray")(flatten(obs), nb::arg("dtype") = f32).attr("reshape")(-1);
    return np.attr("asarray")(obs, nb::arg("dtype") = f32).attr("reshape")(-1);
  }
  // Anything else is taken as a single value and wrapped, so the number 5 gives shape (1,) and not
  // an array without dimensions.
  nb::list one;
  one.append(obs);
  return np.attr("asarray")(one, nb::arg("dtype") = f32);
}

// Walks the entries of one XREAD result in order: the cursor moves to each
// entry before its body is read (an unreadable entry is passed over too),
// and `take(body)` sees each decoded body until it returns true. An entry
// that cannot be decoded or tested is logged with `parse_error`.
template <class Take>
void walk_entries(nb::handle got, std::string& cursor, const char* parse_error, Take&& take) {
  // A read that timed out has nothing to walk, and the cursor stays where it was.
  if (!truthy(got)) return;
  for (nb::handle stream : got) {
    for (nb::handle entry : stream[1]) {
      cursor = text_of(entry[0]);
      bool done = false;
      std::optional<std::string> bad;
      try {
        done = take(entry_body(entry[1]));
      } catch (...) {
        bad = ordinary_failure(std::current_exception());
      }
      if (bad) log().debug("%s: %s", parse_error, *bad);
      // Stopping here leaves the cursor on the accepted entry, so a later read from it would
      // deliver the entries that follow. After a failed entry done is still false and the walk
      // goes on.
      if (done) return;
    }
  }
}

// Replies of the space requests: the first matching reply of each kind.
Task<nb::object> await_space_replies(nb::object self, nb::object sim_id, std::string cursor,
                                     nb::object& action_space, nb::object& observation_space) {
  // The results are written through the two references into the caller's variables, which must
  // start as None and stay alive until this task ends. None doubles as the sign that a reply is
  // still awaited.
  nb::object topic = attr(self, "sim_info_topic");
  std::string sim = py_str(sim_id);
  auto take = [&](nb::object body) {
    // The request ids must equal the correlation ids under which bring_up publishes the questions:
    // for a simulator "s1" these are "action-space-s1" and "sensor-space-s1". Changing one side
    // alone makes the wait run out.
    nb::object type = get(body, "type"), request = get(body, "request_id");
    if (text_is(type, "action_space_info_response") && text_is(request, "action-space-" + sim) &&
        same_sim(body, sim_id) && action_space.is_none()) {
      action_space = get(body, "result");
      log().debug("Received action_space_info_response for sim %s", sim_id);
    } else if (text_is(type, "sensor_space_info_response") && text_is(request, "sensor-space-" + sim) &&
               same_sim(body, sim_id) && observation_space.is_none()) {
      observation_space = get(body, "result");
      log().debug("Received sensor_space_info_response for sim %s", sim_id);
    }
    // Never ends the walk early, because both replies may sit in the same batch and in either
    // order.
    return false;
  };
  for (int attempt = 0; attempt < kSpaceTries; ++attempt) {
    co_await sleep_for(0.5);
    std::optional<std::string> read_failed;
    try {
      nb::object got = co_await read_from(self, topic, cursor);
      walk_entries(got, cursor, "Error parsing message", take);
    } catch (...) {
      read_failed = ordinary_failure(std::current_exception());
    }
    // A failed read costs one try and does not end the wait. The cursor keeps its last position,
    // so the next try resumes there.
    if (read_failed) log().debug("Error reading from stream: %s", *read_failed);
    if (!action_space.is_none() && !observation_space.is_none()) break;
  }
  // Checked only after the loop, so a reply that came on the last try still counts. If both are
  // missing, the action space is the one reported.
  if (action_space.is_none()) {
    raise(PyExc_Exception, "Failed to get action space from sim " + sim + " after " +
                               std::to_string(kSpaceTries) + " retries");
  }
  if (observation_space.is_none()) {
    raise(PyExc_Exception, "Failed to get observation space from sim " + sim + " after " +
                               std::to_string(kSpaceTries) + " retries");
  }
  co_return nb::none();
}

// Waits for the first "step" message of this simulator and returns its content. The cursor must
// date from before the probe reset, so that steps of earlier episodes are not taken for the
// probe's.
Task<nb::object> await_first_step(nb::object self, nb::object sim_id, std::string cursor) {
  nb::object topic = attr(self, "skill_action_topic");
  nb::object payload = nb::none();
  auto take = [&](nb::object body) {
    if (!text_is(get(body, "type"), "step") || !same_sim(body, sim_id)) return false;
    nb::object result = get(body, "result");
    // Some of these messages may carry their content in "result"; when that is absent or empty,
    // the message body itself is the payload. Either way payload stops being None, which ends the
    // retry loop.
    payload = truthy(result) ? result : body;
    return true;
  };
  for (int attempt = 0; attempt < kFirstStepTries && payload.is_none(); ++attempt) {
    co_await sleep_for(0.5);
    std::optional<std::string> read_failed;
    try {
      nb::object got = co_await read_from(self, topic, cursor);
      walk_entries(got, cursor, "Error parsing step message", take);
    } catch (...) {
      read_failed = ordinary_failure(std::current_exception());
    }
    if (read_failed) log().debug("Error reading step payload from stream: %s", *read_failed);
  }
  if (payload.is_none()) {
    raise(PyExc_Exception, "Failed to receive first step payload from skill node after " +
                               std::to_string(kFirstStepTries) + " retries");
  }
  co_return payload;
}

// The probe episode has served its purpose: it is closed in the table, so
// none of its late reports is joined or answered with a step command.
void close_probe_episode(nb::handle self, nb::handle probe_id) {
  // The lock covers both the lookup and the closing, so no other holder of episode_lock sees the
  // ledger between the two. The is_complete test keeps an already closed ledger from being marked
  // again.
  LockHold hold(attr(self, "episode_lock"));
  bool created = false;
  nb::object ledger = ledger_for(self, attr(self, "episodes"), probe_id, created);
  if (!truthy(ledger.attr("is_complete"))) ledger.attr("mark_complete")();
}

// Works on a copy, so the caller's env_init is not changed by the keys added or removed here.
nb::dict make_env_init(nb::handle self, nb::handle env_init) {
  nb::dict copy;
  if (!env_init.is_none() && truthy(env_init)) {
    if (PyDict_Update(copy.ptr(), env_init.ptr()) < 0) throw nb::python_error();
  }
  nb::object urls = attr(self, "connection_urls");
  if (truthy(urls)) {
    copy["connection_urls"] = urls;
    nb::object sim = get(urls, "sim");
    // A known endpoint replaces the image: {"sim_image": X} with a "sim" url U becomes sim_address
    // U without sim_image. If the caller gave a sim_address, both it and any sim_image are left as
    // they are.
    if (truthy(sim) && !copy.contains("sim_address")) {
      copy["sim_address"] = sim;
      if (copy.contains("sim_image")) PyDict_DelItemString(copy.ptr(), "sim_image");
    }
  }
  return copy;
}

// The order matters throughout: each cursor is taken before the message whose answer it should
// catch, the skill node gets its spaces before the probe, and the observation space is derived
// before the policy that needs it is saved. An exception leaves the remaining steps undone and
// reaches initialize_sim_and_skill.
Task<nb::object> bring_up(nb::object self, nb::object sim_id, nb::object env_init) {
  std::string sim = py_str(sim_id);
  // Cluster scaling when no endpoints are known yet.
  if (truthy(attr(self, "cluster_container_mode")) && !truthy(attr(self, "connection_urls"))) {
    nb::object name = attr(self, "environment_name");
    if (!truthy(name)) raise_value_error("cluster_container_mode is enabled but environment_name is missing");
    nb::object grower =
        import("vexor_train.v2.training_environment_grower")
            .attr("TrainingEnvironmentGrower")(nb::arg("environment_name") = name,
                                               nb::arg("namespace") = attr(self, "environment_namespace"));
    // The group is scaled up before the endpoints are asked for. The urls are stored on the
    // steward, so a later bring-up skips this block and make_env_init below can use them.
    grower.attr("scale_groups")(1);
    nb::object urls = co_await grower.attr("discover_connection_urls")();
    set_attr(self, "connection_urls", urls);
    log().info("[EpisodeSteward] discovered connection_urls keys=%s",
               nb::module_::import_("builtins").attr("sorted")(urls));
  }
  log().debug("Spawning sim %s...", sim_id);
  nb::object sim_input = attr(self, "sim_input_topic");
  nb::dict make;
  make["type"] = "make";
  make["sim_id"] = sim_id;
  make["run_id"] = sim_id;
  make["env_id"] = sim_id;
  make["env_init"] = make_env_init(self, env_init);
  co_await publish(self, make, "init-" + sim, sim_input);
  // No answer to "make" is awaited, only this pause. A simulator that did not come up shows itself
  // later, when the wait for its spaces runs out of tries.
  co_await sleep_for(2.0);

  // Taken before either question is sent, so one cursor serves both replies and neither can be
  // missed.
  nb::object cursor = co_await stream_tail_cursor(self, attr(self, "sim_info_topic"));
  log().debug("Getting action space from sim %s...", sim_id);
  nb::dict ask_action;
  ask_action["type"] = "action_space_info";
  ask_action["sim_id"] = sim_id;
  co_await publish(self, ask_action, "action-space-" + sim, sim_input);
  log().debug("Getting observation space from sim %s...", sim_id);
  nb::dict ask_sensors;
  ask_sensors["type"] = "sensor_space_info";
  ask_sensors["sim_id"] = sim_id;
  co_await publish(self, ask_sensors, "sensor-space-" + sim, sim_input);

  nb::object action_space = nb::none(), observation_space = nb::none();
  co_await await_space_replies(self, sim_id, py_str(cursor), action_space, observation_space);
  log().debug("Got action space and observation space from sim %s", sim_id);
  nb::object converted = is_dict(action_space)
                             ? nb::object(G().names("zantrel_spaces").attr("from_json")(action_space))
                             : action_space;
  nb::object skill = attr(self, "skill");
  nb::object selector = G().names("SkillSelector");
  // With a SkillSelector the policy chooses from the selector's own action space, which need not
  // be the simulator's. Both are kept: action_space for the policy and sim_action_space for the
  // simulator.
  nb::object policy_action_space = (!skill.is_none() && isinstance(skill, selector))
                                       ? nb::object(skill.attr("get_action_space")())
                                       : converted;
  set_attr(self, "action_space", policy_action_space);
  set_attr(self, "sim_action_space", converted);

  // The skill node learns its spaces and sensors.
  nb::object control = attr(self, "skill_input_topic");
  log().debug("Sending sensor space to skill node via %s...", control);
  nb::dict sensor_space;
  sensor_space["type"] = "set_sensor_space";
  sensor_space["sensor_space"] = observation_space;
  sensor_space["sim_id"] = sim_id;
  co_await publish(self, sensor_space, "set-sensor-space-" + sim, control);
  log().debug("Sent sensor space to skill node for sim %s", sim_id);

  log().debug("Sending sensors to skill node via %s...", control);
  nb::list sensors;
  nb::object agent = attr(self, "agent");
  // Without an agent, or with one that has no sensors, an empty list is still sent.
  nb::object agent_sensors = agent.is_none() ? nb::none() : attr_or_none(agent, "sensors");
  if (!agent_sensors.is_none()) {
    for (nb::handle s : agent_sensors) sensors.append(s.attr("to_json")());
  }
  nb::dict set_sensors;
  set_sensors["type"] = "set_sensors";
  set_sensors["sensors"] = sensors;
  set_sensors["sim_id"] = sim_id;
  co_await publish(self, set_sensors, "set-sensors-" + sim, control);
  log().debug("Sent sensors to skill node for sim %s", sim_id);

  log().debug("Sending action space to skill node via %s...", control);
  nb::dict set_action;
  set_action["type"] = "set_action_space";
  // A space object is turned into its JSON form, while a value without to_json is sent as it is.
  set_action["action_space"] = hasattr(policy_action_space, "to_json")
                                   ? nb::object(policy_action_space.attr("to_json")())
                                   : policy_action_space;
  set_action["sim_id"] = sim_id;
  co_await publish(self, set_action, "set-action-space-" + sim, control);
  log().debug("Sent action space to skill node for sim %s", sim_id);
  // Keeps the three messages just sent, in the order in which they were sent, under this
  // simulator's id.
  remember_skill_configuration(self, sim_id, nb::make_tuple(sensor_space, set_sensors, set_action));

  // The probe episode: its first step shows what the policy observes.
  nb::object skill_cursor = co_await stream_tail_cursor(self, attr(self, "skill_action_topic"));
  log().debug("Sending probe reset to sim %s to discover observation space...", sim_id);
  // send_reset_to_sim gives the id of the new episode, which is needed below to close the probe
  // once its first step has been seen.
  nb::object probe_id = co_await attr(self, "send_reset_to_sim")(sim_id);
  nb::object payload = co_await await_first_step(self, sim_id, py_str(skill_cursor));
  log().debug("Received first step payload — deriving post-perceptor observation space");
  close_probe_episode(self, probe_id);

  nb::object np = G().names("np");
  nb::object obs_array = flat_observation(payload);
  nb::object inf = np.attr("inf");
  // Only the shape and the type come from the sample, so the bounds are left open: an observation
  // of 12 numbers gives an unbounded Box of shape (12,). It takes the place of the raw sensor
  // space, which went to the skill node only.
  nb::object derived = G().names("gym").attr("spaces").attr("Box")(
      nb::arg("low") = -inf, nb::arg("high") = inf, nb::arg("shape") = obs_array.attr("shape"),
      nb::arg("dtype") = np.attr("float32"));
  log().debug("Derived observation space: %s (shape=%s)", derived, as_str(obs_array.attr("shape")));
  attr(self, "set_spaces")(derived, policy_action_space);

  // No discovery message may ever come: once both spaces are known, PPO is
  // set up here as a discovery would set it up, so a first policy exists.
  if (!truthy(attr(self, "_ppo_initialized")) && truthy(attr(self, "enable_ppo_training")) &&
      !attr(self, "action_space").is_none()) {
    co_await attr(self, "_update_observation_space_from_discovery")(derived);
  }

  nb::object checkpoint = nb::none();
  if (truthy(attr(self, "_ppo_initialized"))) {
    log().debug("Saving initial PPO policy as checkpoint");
    checkpoint = co_await attr(self, "_save_checkpoint")();
  }
  // Without a checkpoint nothing is announced to the skill node, but the handshake does not stop:
  // the error is logged and the first real episode is started all the same.
  if (truthy(checkpoint)) {
    log().debug("Publishing policy checkpoint to skill node: %s", checkpoint);
    nb::dict update = model_update_body(UpdateForm::for_simulator, checkpoint, sim_id);
    co_await publish(self, update, "update-model-" + sim, attr(self, "model_update_topic"));
    log().debug("Sent policy checkpoint to skill node for sim %s", sim_id);
    // No acknowledgement is awaited, so this pause is all that separates the announcement from the
    // first real episode.
    co_await sleep_for(2.0);
  } else {
    log().error("Failed to produce an initial policy checkpoint");
  }
  log().debug("Sending reset command to sim %s to start training...", sim_id);
  nb::object first = co_await attr(self, "send_reset_to_sim")(sim_id);
  log().info("Training started — first episode: %s", first);
  co_return nb::none();
}

Task<nb::object> initialize_sim_and_skill(nb::object self, nb::object sim_id, nb::object env_init,
                                          nb::object skill_input_topic, nb::object model_update_topic,
                                          nb::object skill_checkpoint_uri) {
  // All arguments are checked before the steward is touched, so a wrong type leaves its topics and
  // session id unchanged.
  text_arg(sim_id, "sim_id");
  if (!env_init.is_none() && !is_dict(env_init)) refuse_kind(env_init, "env_init", "dict or None");
  text_arg(skill_input_topic, "skill_input_topic", or_none);
  text_arg(model_update_topic, "model_update_topic", or_none);
  text_arg(skill_checkpoint_uri, "skill_checkpoint_uri", or_none);

  // The two topics are treated differently: skill_input_topic is always set and falls back to
  // sim_info_topic, while model_update_topic keeps its earlier value when none is given.
  set_attr(self, "skill_input_topic",
           truthy(skill_input_topic) ? skill_input_topic : attr(self, "sim_info_topic"));
  if (truthy(model_update_topic)) set_attr(self, "model_update_topic", model_update_topic);
  nb::object session = as_str(import("uuid").attr("uuid4")());
  set_attr(self, "correlation_id", session);
  log().debug("Session correlation_id: %s", session);

  std::optional<std::string> failed;
  std::exception_ptr error;
  try {
    co_await bring_up(self, sim_id, env_init);
  } catch (...) {
    // The exception is kept so that it can be thrown again after logging. Unlike
    // handle_complete_step, which only logs, a failed start must reach the caller, as no training
    // episode is running then.
    error = std::current_exception();
    failed = ordinary_failure(error);
  }
  if (failed) {
    log().error("Error initializing sim and skill: %s", *failed);
    std::rethrow_exception(error);
  }
  co_return nb::none();
}

}  // namespace

// Only sim_id is required from Python. The None defaults lead to the fallbacks described above,
// and an env_init of None starts from an empty dict.
void define_handshake(PyClass& cls) {
  cls.def_async("initialize_sim_and_skill", &initialize_sim_and_skill, nb::arg("sim_id"),
                nb::arg("env_init") = nb::none(), nb::arg("skill_input_topic") = nb::none(),
                nb::arg("model_update_topic") = nb::none(), nb::arg("skill_checkpoint_uri") = nb::none());
}

}  // namespace episode_steward
