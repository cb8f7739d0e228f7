// Stream primitives of the legacy steward: consumer groups, reads that turn
// entries into EventMessage records, acknowledgements, publication, the
// per-stream counters of the queue metrics, and the dead-letter streams.
//
// An entry that cannot be parsed, or whose handling failed, is copied (its
// fields unchanged plus an "error" field) to the dead-letter stream of its
// source, "<stream>.dead_letter", and then acknowledged: a reader that reads
// only new entries would never see it again, so leaving it pending would only
// grow the group's pending list.
#include <algorithm>
#include <cmath>

#include "steward.hpp"
#include "vexor/bind/method_coroutine.hpp"

namespace legacy {

using namespace vexor::bind;

namespace {

nb::object client_of(nb::handle self) {
  nb::object c = self.attr("redis_client");
  if (c.is_none() || !truthy(c)) raise_runtime_error("Not connected to Redis");
  return c;
}

nb::object bytes_field(nb::handle fields, const char* name) {
  nb::object v = get(fields, nb::bytes(name));
  if (v.is_none()) v = get(fields, nb::str(name));
  return v;
}

nb::object decoded(nb::handle v) {
  if (PyBytes_Check(v.ptr())) return v.attr("decode")("utf-8");
  return as_str(v);
}

void check_text(nb::handle v, const char* name, bool none_ok) {
  if (!(none_ok && v.is_none())) checked<nb::str>(v, name);
}

Task<nb::object> create_group(nb::object client, nb::object topic, nb::object group, std::string created,
                              std::string failed, bool name_topic) {
  std::exception_ptr error;
  try {
    co_await client.attr("xgroup_create")(topic, group, nb::arg("id") = "0", nb::arg("mkstream") = true);
    log().debug("%s", created + text(topic));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    std::string message = ordinary_failure(error);
    if (message.find("BUSYGROUP") != std::string::npos) co_return nb::none();
    if (name_topic)
      log().error("%s", failed + text(topic) + "): " + message);
    else
      log().error("%s", failed + message);
    std::rethrow_exception(error);
  }
  co_return nb::none();
}

Task<nb::object> create_consumer_groups(nb::object self) {
  nb::object client = self.attr("redis_client");
  nb::object group = self.attr("consumer_group");
  if (flag(self, "training_only")) {
    co_await create_group(client, self.attr("episode_step_topic"), group,
                          "Created consumer group for episode steps: ",
                          "Error creating consumer group for episode steps (", true);
    co_return nb::none();
  }
  for (nb::handle topic : as_list(self.attr("sim_obs_topics")))
    co_await create_group(client, nb::borrow(topic), group, "Created consumer group for sim observations: ",
                          "Error creating consumer group for sim observations (", true);
  co_await create_group(client, self.attr("skill_action_topic"), nb::str((text(group) + "-skill").c_str()),
                        "Created consumer group for skill actions: ",
                        "Error creating consumer group for skill actions: ", false);
  co_return nb::none();
}

// Consecutive failed reads per stream: the readers back off while it is
// above zero, and the read's error line is written only now and then.
long long note_read(nb::handle self, nb::handle topic, bool failed) {
  nb::object failures = self.attr("_read_failures");
  long long n = failed ? nb::cast<long long>(get(failures, topic, nb::int_(0))) + 1 : 0;
  if (n == 0) {
    if (contains(failures, topic)) failures.attr("pop")(topic);
  } else {
    failures[topic] = n;
  }
  return n;
}

bool worth_logging(long long failures) { return failures <= 3 || failures % 100 == 0; }

// The socket time-out of the client's connections in milliseconds, 0 for
// none, as a connection of its pool gets it (an unconnected one: no I/O).
// A client without a pool (a stand-in) is taken to have none.
long long socket_timeout_ms(nb::handle client) {
  nb::object pool = attr_or_none(client, "connection_pool");
  if (pool.is_none() || !hasattr(pool, "make_connection")) return 0;
  nb::object timeout = attr_or_none(pool.attr("make_connection")(), "socket_timeout");
  if (!is_real(timeout, Numbers::real_no_bool)) return 0;
  double ms = as_float(timeout) * 1000.0;
  return ms > 0 && std::isfinite(ms) ? static_cast<long long>(ms) : 0;
}

// The slice of a blocking read for the steward's current client, worked out
// once per client.
long long read_slice_ms(nb::handle self, nb::handle client) {
  nb::object known = attr_or_none(self, "_blocking_read_slice");
  if (is_seq(known) && nb::len(known) == 2 && known[0].is(client)) return as_int(known[1]);
  long long limit = socket_timeout_ms(client);
  // Half the time-out leaves room for a slow reply on a busy host.
  long long slice = limit > 0 ? std::max<long long>(1, limit / 2) : 0;
  set_attr(self, "_blocking_read_slice", nb::make_tuple(client, slice));
  return slice;
}

// XREADGROUP of new entries. A wait as long as the connection's socket
// time-out (BLOCK 0 waits without end) would end in a time-out error on an
// idle stream, so such a wait is made of shorter blocking reads, each half
// that time-out, until an entry arrives or the wait is over.
Task<nb::object> read_group(nb::object self, nb::object client, nb::object topic, nb::object group,
                            long long count, long long block) {
  nb::dict streams;
  streams[topic] = ">";
  nb::object count_arg = count == 0 ? nb::object(nb::none()) : nb::object(nb::int_(count));
  nb::object consumer = self.attr("consumer_name");
  long long slice = read_slice_ms(self, client);
  long long left = block;
  while (true) {
    long long wait = left;
    if (slice > 0 && (left == 0 || left > slice)) wait = slice;
    nb::object reply = co_await client.attr("xreadgroup")(
        group, consumer, streams, nb::arg("count") = count_arg, nb::arg("block") = nb::int_(wait));
    if (truthy(reply) || wait == left) co_return reply;
    if (block > 0) left -= wait;
  }
}

}  // namespace

Task<nb::object> dead_letter(nb::object self, nb::object topic, nb::object group, nb::object message_id,
                             nb::object fields, std::string error) {
  // Best effort: a dead-letter copy that cannot be written is logged, and the
  // entry is still acknowledged so the pending list does not grow.
  std::exception_ptr failed;
  try {
    nb::object client = client_of(self);
    nb::dict copy;
    if (is_dict(fields))
      for (auto [k, v] : checked<nb::dict>(fields, "fields")) copy[k] = v;
    copy["error"] = nb::str(error.c_str());
    copy["source_id"] = message_id;
    co_await client.attr("xadd")(nb::str((text(topic) + ".dead_letter").c_str()), copy);
    co_await client.attr("xack")(topic, group, message_id);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    std::string m = ordinary_failure(failed);
    log().error("%s",
                "Error dead-lettering message " + text(message_id) + " from topic " + text(topic) + ": " + m);
  }
  co_return nb::none();
}

Task<nb::object> read_messages(nb::object self, nb::object topic, nb::object group, nb::object count,
                               nb::object block) {
  nb::object client = client_of(self);
  nb::object result = nb::list();
  nb::list bad;  // (entry id, fields, error)
  std::exception_ptr error;
  try {
    nb::object reply = co_await read_group(self, client, topic, group, as_int(count), as_int(block));
    nb::object message_cls = named("EventMessage");
    if (!reply.is_none()) {
      for (nb::handle stream : reply) {
        for (nb::handle entry : stream[1]) {
          nb::object entry_id = entry[0];
          nb::object fields = entry[1];
          guarded(
              [&] {
                nb::object raw = bytes_field(fields, "data");
                nb::object data = import("json").attr("loads")(raw.is_none() ? nb::str("{}") : decoded(raw));
                nb::object ts = bytes_field(fields, "timestamp");
                nb::object timestamp = py_float(ts.is_none() ? nb::str("0") : decoded(ts));
                nb::object ids[2];
                const char* names[2] = {"correlation_id", "unique_id"};
                for (int i = 0; i < 2; ++i) {
                  nb::object v = bytes_field(fields, names[i]);
                  nb::object t = v.is_none() ? nb::str("") : decoded(v);
                  ids[i] = truthy(t) ? t : nb::none();
                }
                nb::object msg =
                    message_cls(nb::arg("message_id") = decoded(entry_id), nb::arg("timestamp") = timestamp,
                                nb::arg("data") = data, nb::arg("correlation_id") = ids[0],
                                nb::arg("unique_id") = ids[1]);
                nb::setattr(msg, "_stream_fields", fields);
                result.attr("append")(msg);
              },
              [&](const std::string& m) {
                log().error("%s", "Error parsing message " + py_repr(entry_id) + ": " + m);
                bad.append(nb::make_tuple(entry_id, fields, m));
              });
        }
      }
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    std::string m = ordinary_failure(error);
    long long n = note_read(self, topic, true);
    if (worth_logging(n)) {
      std::string line = "Error reading messages from topic " + text(topic) + ": " + m;
      if (n > 1) line += " (" + std::to_string(n) + " failed reads in a row)";
      log().error("%s", line);
    }
    co_return nb::list();
  }
  note_read(self, topic, false);
  for (nb::handle b : bad)
    co_await dead_letter(self, topic, group, nb::borrow(b[0]), nb::borrow(b[1]), nb::cast<std::string>(b[2]));
  co_return result;
}

Task<nb::object> acknowledge(nb::object self, nb::object message_id, nb::object topic, nb::object group) {
  nb::object client = client_of(self);
  std::exception_ptr error;
  try {
    co_await client.attr("xack")(topic, group, message_id);
    self.attr("_increment_topic_counter")(topic, "dequeue");
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    std::string m = ordinary_failure(error);
    log().error("%s",
                "Error acknowledging message " + text(message_id) + " from topic " + text(topic) + ": " + m);
  }
  co_return nb::none();
}

Task<nb::object> publish(nb::object self, nb::object data, nb::object correlation_id, nb::object unique_id,
                         nb::object output_topic) {
  nb::object client = client_of(self);
  nb::object topic = is_set(output_topic) ? output_topic : self.attr("output_topic");
  std::exception_ptr error;
  nb::object entry_id;
  try {
    nb::dict fields;
    fields["data"] = import("json").attr("dumps")(data, nb::arg("cls") = named("JsonEncoder"));
    fields["timestamp"] = nb::str(py_float_repr(now()).c_str());
    if (is_set(correlation_id)) fields["correlation_id"] = correlation_id;
    if (is_set(unique_id)) fields["unique_id"] = unique_id;
    entry_id = co_await client.attr("xadd")(topic, fields);
    self.attr("_increment_topic_counter")(topic, "enqueue");
    log().debug("%s", "Published message " + py_str(entry_id) + " to topic '" + text(topic) + "'");
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    log().error("%s", "Error publishing message: " + ordinary_failure(error));
    std::rethrow_exception(error);
  }
  co_return decoded(entry_id);
}

void increment_topic_counter(nb::handle self, nb::handle topic, nb::handle direction) {
  if (!flag(self, "enable_queue_metrics")) return;
  Hold hold(self.attr("_topic_counters_lock"));
  nb::object counters = self.attr("_topic_counters");
  if (!contains(counters, topic)) {
    nb::dict entry;
    entry["enqueue"] = 0;
    entry["dequeue"] = 0;
    entry["last_enqueue"] = 0;
    entry["last_dequeue"] = 0;
    entry["last_ts"] = now();
    counters[topic] = entry;
  }
  nb::object entry = counters[topic];
  entry[direction] = add(getitem(entry, direction), nb::int_(1));
}

void define_streams(PyClass& cls) {
  cls.def_async("create_consumer_groups", &create_consumer_groups);
  def_coroutine_method(
      cls, nb::borrow(G().names.module()), "read_messages_from_topic",
      [](nb::object self, nb::object topic, nb::object group, nb::object count, nb::object block) {
        checked<nb::str>(topic, "topic");
        checked<nb::str>(group, "consumer_group");
        return read_messages(self, topic, group, int_value(count, "count"), int_value(block, "block"));
      },
      nb::arg("topic"), nb::arg("consumer_group"), nb::arg("count") = 10, nb::arg("block") = 1000);
  // Arguments of the wrong kind are refused at the call, before a coroutine
  // exists.
  def_coroutine_method(
      cls, nb::borrow(G().names.module()), "acknowledge_message_from_topic",
      [](nb::object self, nb::object message_id, nb::object topic, nb::object group) {
        check_text(message_id, "message_id", false);
        check_text(topic, "topic", false);
        check_text(group, "consumer_group", false);
        return acknowledge(self, message_id, topic, group);
      },
      nb::arg("message_id"), nb::arg("topic"), nb::arg("consumer_group"));
  def_coroutine_method(
      cls, nb::borrow(G().names.module()), "publish_message",
      [](nb::object self, nb::object data, nb::object correlation_id, nb::object unique_id,
         nb::object output_topic) {
        checked<nb::dict>(data, "data");
        check_text(correlation_id, "correlation_id", true);
        check_text(unique_id, "unique_id", true);
        check_text(output_topic, "output_topic", true);
        return publish(self, data, correlation_id, unique_id, output_topic);
      },
      nb::arg("data"), nb::arg("correlation_id") = nb::none(), nb::arg("unique_id") = nb::none(),
      nb::arg("output_topic") = nb::none());
  cls.def("_increment_topic_counter", &increment_topic_counter, nb::arg("topic"), nb::arg("direction"));
}

}  // namespace legacy
