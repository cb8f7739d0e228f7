// Stream entries of the steward and the four stream primitives: consumer
// group creation, reading through a group, acknowledging, publishing.
#include "steward.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

nb::object client_of(nb::handle self) {
  nb::object client = attr(self, "redis_client");
  if (client.is_none()) raise_runtime_error("Not connected to Redis");
  return client;
}

// A call's error, as the fenced calls answer it.
bool is_exception_object(nb::handle reply) { return nb::isinstance(reply, nb::handle(PyExc_Exception)); }

[[noreturn]] void raise_reply(nb::handle error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

// A write of `fields` to `topic` as a fenced call.
nb::object xadd_call(nb::handle topic, nb::handle fields) {
  nb::list args;
  args.append("*");
  for (auto [field, value] : checked<nb::dict>(fields, "fields")) {
    args.append(field);
    args.append(value);
  }
  return nb::make_tuple("XADD", topic, args);
}

struct GroupRow {
  const char* topic_attr;
  const char* suffix;
  const char* label;
};
constexpr GroupRow kGroups[] = {
    {"sim_info_topic", "", "sim_info"},
    {"skill_action_topic", "-skill", "skill_action"},
    {"resume_topic", "-resume", "resume"},
};

Task<nb::object> create_consumer_groups(nb::object self) {
  for (const GroupRow& row : kGroups) {
    nb::object topic = attr(self, row.topic_attr);
    std::optional<std::string> failed;
    std::exception_ptr raised;
    try {
      nb::object group = nb::str((py_str(attr(self, "consumer_group")) + row.suffix).c_str());
      co_await attr(self, "redis_client")
          .attr("xgroup_create")(nb::arg("name") = topic, nb::arg("groupname") = group, nb::arg("id") = "0",
                                 nb::arg("mkstream") = true);
    } catch (...) {
      failed = ordinary_failure(std::current_exception());
      raised = std::current_exception();
    }
    if (!failed) {
      log().debug("Created consumer group for %s: %s", row.label, topic);
      continue;
    }
    if (failed->find("BUSYGROUP") != std::string::npos) continue;
    log().error("Error creating consumer group for %s: %s", row.label, *failed);
    std::rethrow_exception(raised);
  }
  co_return nb::none();
}

// Seconds within which several lost streams count as one loss (a restart of
// Redis without persistence loses all of them at once).
constexpr double kOneLossSeconds = 5.0;

// A consumer group that the server no longer knows (a restarted Redis
// keeps no groups, nor the stream when it kept no data) is created again,
// from the stream's start, so that entries written since the restart are
// read too.
Task<nb::object> recreate_group(nb::object self, nb::object client, nb::object topic,
                                nb::object consumer_group) {
  std::optional<std::string> failed;
  bool stream_lost = false;
  try {
    stream_lost = !truthy(co_await client.attr("exists")(topic));
    co_await client.attr("xgroup_create")(nb::arg("name") = topic, nb::arg("groupname") = consumer_group,
                                          nb::arg("id") = "0", nb::arg("mkstream") = true);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (!failed) {
    log_throttled<false>(self, "regroup " + py_str(topic),
                         "Consumer group %s of %s was missing; created it again", consumer_group, topic);
    // With the stream, every step report and command in flight is gone: the
    // simulators of open episodes would wait for a step that never comes.
    nb::object last = attr_or_none(self, "_last_stream_loss_at");
    double t = now();
    if (stream_lost && (last.is_none() || t - nb::cast<double>(last) > kOneLossSeconds)) {
      nb::setattr(self, "_last_stream_loss_at", nb::float_(t));
      log().warning("Stream %s was lost with what was in flight; resetting the simulators of open episodes",
                    topic);
      co_await reset_open_episodes(self);
    }
  } else if (failed->find("BUSYGROUP") == std::string::npos) {
    error_throttled(self, "group " + py_str(topic), "Error re-creating consumer group %s of %s: %s",
                    consumer_group, topic, *failed);
  }
  co_return nb::none();
}

Task<nb::object> read_messages_from_topic(nb::object self, nb::object topic, nb::object consumer_group,
                                          nb::object count, nb::object block) {
  text_arg(topic, "topic");
  text_arg(consumer_group, "consumer_group");
  count = int_value(count, "count");
  block = int_value(block, "block");
  nb::object client = client_of(self);
  nb::object reply;
  std::optional<std::string> failed;
  try {
    if (!run_lock_current(self)) co_await confirm_run_lock(self);
    nb::dict streams;
    streams[topic] = ">";
    reply = co_await client.attr("xreadgroup")(
        nb::arg("groupname") = consumer_group, nb::arg("consumername") = attr(self, "consumer_name"),
        nb::arg("streams") = streams, nb::arg("count") = count, nb::arg("block") = block);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  nb::list out;
  nb::list unreadable;
  if (!failed) {
    failed = guarded(
        [&]() -> std::optional<std::string> {
          if (reply.is_none()) return std::nullopt;
          for (nb::handle stream : reply) append_messages(getitem(stream, nb::int_(1)), out, &unreadable);
          return std::nullopt;
        },
        [](const std::string& text) -> std::optional<std::string> { return text; });
    if (failed) out = nb::list();
  }
  if (failed) {
    error_throttled(self, "read " + py_str(topic), "Error reading messages from topic %s: %s", topic,
                    *failed);
    if (failed->find("NOGROUP") != std::string::npos)
      co_await recreate_group(self, client, topic, consumer_group);
  } else {
    co_await settle_unreadable(self, topic, consumer_group, unreadable);
  }
  co_return out;
}

Task<nb::object> acknowledge_message_from_topic(nb::object self, nb::object message_id, nb::object topic,
                                                nb::object consumer_group) {
  text_arg(message_id, "message_id");
  text_arg(topic, "topic");
  text_arg(consumer_group, "consumer_group");
  nb::object client = client_of(self);
  std::optional<std::string> failed;
  try {
    nb::list calls;
    calls.append(nb::make_tuple("XACK", topic, nb::make_tuple(consumer_group, message_id)));
    nb::object reply = getitem(co_await fenced_calls(self, client, calls), nb::int_(0));
    if (is_exception_object(reply)) raise_reply(reply);
  } catch (...) {
    failed = ordinary_failure(std::current_exception());
  }
  if (failed) {
    error_throttled(self, "ack " + py_str(topic), "Error acknowledging message %s from topic %s: %s",
                    message_id, topic, *failed);
  }
  co_return nb::none();
}

}  // namespace

void append_messages(nb::handle entries, nb::list& out, nb::list* unreadable) {
  nb::object event_message = G().names("EventMessage");
  for (nb::handle entry : entries) {
    nb::object entry_id = getitem(entry, nb::int_(0));
    nb::object fields = getitem(entry, nb::int_(1));
    guarded([&]() { out.append(envelope_message(event_message, entry_id, fields)); },
            [&](const std::string& text) {
              nb::object id = field_text(entry_id);
              log().error("Error parsing message %s: %s", id, text);
              if (unreadable) unreadable->append(id);
            });
  }
}

// Left pending, an entry that cannot be read would be taken back by every
// claim of idle entries and reported again, without end; it can never be
// handled, so once reported it is acknowledged.
Task<nb::object> settle_unreadable(nb::object self, nb::object topic, nb::object group, nb::list ids) {
  for (nb::handle id : ids) co_await attr(self, "acknowledge_message_from_topic")(id, topic, group);
  co_return nb::none();
}

Task<nb::object> publish(nb::object self, nb::object data, nb::object correlation_id,
                         nb::object output_topic) {
  checked<nb::dict>(data, "data");
  text_arg(correlation_id, "correlation_id", or_none);
  text_arg(output_topic, "output_topic", or_none);
  nb::object client = client_of(self);
  nb::object reply;
  try {
    raise_if_run_lock_lost(self);
    nb::object topic = (!output_topic.is_none() && PyUnicode_GetLength(output_topic.ptr()) > 0)
                           ? output_topic
                           : attr(self, "output_topic");
    if (!correlation_id.is_none() && PyUnicode_GetLength(correlation_id.ptr()) > 0) {
      data[G().k.request_id.obj()] = correlation_id;
    }
    nb::dict fields = envelope_fields(data, attr(self, "correlation_id"));
    nb::object batch = G().write_batch.obj().attr("get")();
    if (!batch.is_none()) {
      // Encoded now, so an entry with no JSON form fails here as it would
      // unbatched; its entry id is known once the batch is sent. A step
      // command carries its episode, so that it can be dropped if the
      // episode is retired before the batch goes out.
      nb::object episode = nb::none();
      if (topic.equal(attr(self, "sim_input_topic")) && text_is(get(data, "type"), "step")) {
        episode = get(data, "episode_id");
        if (!PyUnicode_Check(episode.ptr())) episode = nb::none();
      }
      batch.attr("append")(episode.is_none() ? nb::make_tuple(topic, fields)
                                             : nb::make_tuple(topic, fields, episode));
      co_return nb::none();
    }
    nb::list calls;
    calls.append(xadd_call(topic, fields));
    reply = getitem(co_await fenced_calls(self, client, calls), nb::int_(0));
    if (is_exception_object(reply)) raise_reply(reply);
    nb::object id = field_text(reply);
    log().debug("Published message %s to topic '%s'", id, topic);
    co_return id;
  } catch (nb::python_error& e) {
    if (is_exception(e)) log().error("Error publishing message: %s", error_text(e));
    throw;
  }
}

namespace {

// The gathered writes less the step commands of episodes retired since they
// were gathered: a training cycle or a stall reset their simulator
// meanwhile, and the simulator, playing another episode now, would refuse
// them.
nb::list without_retired_steps(nb::handle self, nb::list writes) {
  nb::object retired = attr_or_none(self, "_retired_episodes");
  if (!is_dict(retired)) return writes;
  auto stale = [&](nb::handle w) { return nb::len(w) > 2 && contains(retired, getitem(w, nb::int_(2))); };
  // Nearly always nothing is dropped: the gathered list is then sent as it is.
  bool any = false;
  for (nb::handle w : writes) any = any || stale(w);
  if (!any) return writes;
  nb::list kept;
  for (nb::handle w : writes) {
    if (stale(w)) {
      log().debug("Dropped the step command of retired episode %s", getitem(w, nb::int_(2)));
    } else {
      kept.append(w);
    }
  }
  return kept;
}

}  // namespace

Task<nb::object> send_gathered(nb::object self, nb::object batch) {
  nb::list writes = without_retired_steps(self, as_list(batch));
  if (writes.size() == 0) {
    batch.attr("clear")();
    co_return nb::none();
  }
  // The writes that did not go through stay in `batch`, in their order, so
  // that they can be sent again (the pipeline's others are not repeated).
  nb::object refused;
  try {
    nb::object client = client_of(self);
    nb::list calls;
    for (nb::handle w : writes) calls.append(xadd_call(getitem(w, nb::int_(0)), getitem(w, nb::int_(1))));
    batch.attr("clear")();
    nb::list results;
    try {
      results = as_list(co_await fenced_calls(self, client, calls));
    } catch (...) {
      batch.attr("extend")(writes);
      throw;
    }
    for (size_t i = 0; i < writes.size(); ++i) {
      if (i >= results.size() || is_exception_object(results[i])) {
        batch.attr("append")(writes[i]);
        if (!refused.is_valid() && i < results.size()) refused = results[i];
        continue;
      }
      log().debug("Published message %s to topic '%s'", field_text(results[i]),
                  getitem(writes[i], nb::int_(0)));
    }
  } catch (nb::python_error& e) {
    if (is_exception(e))
      error_throttled(self, "publish " + error_text(e), "Error publishing message: %s", error_text(e));
    throw;
  }
  if (refused.is_valid()) {
    std::string text = py_str(refused);
    error_throttled(self, "publish " + text, "Error publishing message: %s", text);
    raise_reply(refused);
  }
  co_return nb::none();
}

void define_streams(PyClass& cls) {
  cls.def_async("create_consumer_groups", &create_consumer_groups);
  cls.def_async("read_messages_from_topic", &read_messages_from_topic, nb::arg("topic"),
                nb::arg("consumer_group"), nb::arg("count") = nb::int_(10),
                nb::arg("block") = nb::int_(1000));
  cls.def_async("acknowledge_message_from_topic", &acknowledge_message_from_topic, nb::arg("message_id"),
                nb::arg("topic"), nb::arg("consumer_group"));
  cls.def_async("publish_message", &publish, nb::arg("data"), nb::arg("correlation_id") = nb::none(),
                nb::arg("output_topic") = nb::none());
}

}  // namespace episode_steward
