// The legacy steward's run loop: start-up, the stream readers and the
// registration of observation streams at run time.
#include <algorithm>
#include <cmath>

#include "steward.hpp"
#include "vexor/bind/method_coroutine.hpp"

namespace legacy {

using namespace vexor::bind;

Task<nb::object> settle_message(nb::object self, nb::object msg, nb::object topic, nb::object group) {
  nb::object handler_error = attr_or_none(msg, "_handler_error");
  if (!handler_error.is_none()) {
    co_await dead_letter(self, topic, group, msg.attr("message_id"), attr_or_none(msg, "_stream_fields"),
                         text(handler_error));
  } else {
    co_await self.attr("acknowledge_message_from_topic")(msg.attr("message_id"), topic, group);
  }
  co_return nb::none();
}

namespace {

// Set by the exit actions of start. A cancellation can be lost inside the
// client library (asyncio.wait_for drops it when the awaited operation
// finishes in the same moment), so the readers also end on this flag, and
// on a cancellation still pending on their task.
bool stopping(nb::handle self) { return truthy(attr_or(self, "_stopping", Py_False)); }

// After a failed read the reader waits before reading again, longer with
// every failure in a row (capped), so a Redis outage does not become a busy
// loop; a successful read resets it.
Task<nb::object> back_off_after_failure(nb::object self, nb::object topic) {
  long long n = nb::cast<long long>(get(self.attr("_read_failures"), topic, nb::int_(0)));
  if (n > 0) co_await sleep(std::min(5.0, 0.05 * std::pow(2.0, double(std::min<long long>(n, 20) - 1))));
  co_return nb::none();
}

// Hands every entry to its handler and acknowledges it. An entry whose
// handling failed is dead-lettered (which acknowledges it) instead.
Task<nb::object> handle_batch(nb::object self, nb::object messages, nb::object topic, nb::object group,
                              const char* handler, std::string failure_line) {
  for (nb::handle h : as_list(messages)) {
    nb::object msg = nb::borrow(h);
    std::exception_ptr failed;
    try {
      co_await self.attr(handler)(msg);
      co_await settle_message(self, msg, topic, group);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      std::string m = ordinary_failure(failed);
      log().error("%s", failure_line + text(msg.attr("message_id")) + ": " + m);
      co_await dead_letter(self, topic, group, msg.attr("message_id"), attr_or_none(msg, "_stream_fields"),
                           m);
    }
  }
  co_return nb::none();
}

Task<nb::object> read_and_handle(nb::object self, nb::object topic, nb::object group, const char* handler,
                                 std::string failure_line, std::string read_line) {
  std::exception_ptr failed;
  try {
    nb::object messages = co_await self.attr("read_messages_from_topic")(topic, group, 0, 0);
    co_await handle_batch(self, messages, topic, group, handler, failure_line);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    std::string m = ordinary_failure(failed);
    nb::object failures = self.attr("_read_failures");
    failures[topic] = add(get(failures, topic, nb::int_(0)), nb::int_(1));
    long long n = nb::cast<long long>(failures[topic]);
    if (n <= 3 || n % 100 == 0) log().error("%s", read_line + m);
  }
  co_await back_off_after_failure(self, topic);
  co_return nb::none();
}

Task<nb::object> sim_observation_reader(nb::object self, nb::object topic) {
  checked<nb::str>(topic, "obs_topic");
  while (!stopping(self)) {
    honour_pending_cancellation();
    co_await read_and_handle(self, topic, self.attr("consumer_group"), "process_message",
                             "Error processing sim observation message ",
                             "Error reading sim observation messages from " + text(topic) + ": ");
  }
  co_return nb::none();
}

Task<nb::object> skill_action_poll(nb::object self) {
  nb::object group = nb::str((text(self.attr("consumer_group")) + "-skill").c_str());
  co_await read_and_handle(self, self.attr("skill_action_topic"), group, "_handle_skill_action_message",
                           "Error processing skill action message ", "Error reading skill action messages: ");
  co_return nb::none();
}

Task<nb::object> episode_step_reader(nb::object self) {
  while (!stopping(self)) {
    honour_pending_cancellation();
    co_await read_and_handle(self, self.attr("episode_step_topic"), self.attr("consumer_group"),
                             "_handle_episode_step_message", "Error processing episode step message ",
                             "Error reading episode step messages: ");
  }
  co_return nb::none();
}

Task<nb::object> skill_loop(nb::object self) {
  while (flag(self, "_is_running")) {
    honour_pending_cancellation();
    co_await self.attr("_process_skill_action_messages")();
  }
  co_return nb::none();
}

nb::object create_task(nb::handle awaitable) { return import("asyncio").attr("ensure_future")(awaitable); }

// Waits until one of the run phase's tasks ends and raises what ended it. A
// cancellation of start reaches start at once: the exit actions then stop
// the tasks (asyncio.gather would first wait for every cancelled task).
Task<nb::object> run_phase(std::vector<nb::object> tasks) {
  nb::object asyncio = import("asyncio");
  nb::list all;
  for (auto& t : tasks) all.append(t);
  nb::object finished =
      co_await asyncio.attr("wait")(all, nb::arg("return_when") = asyncio.attr("FIRST_EXCEPTION"));
  for (nb::handle t : all)
    if (contains(finished[0], t)) t.attr("result")();
  co_return nb::none();
}

Task<nb::object> exit_actions(nb::object self) {
  // Clearing the run flag ends the skill loop, the cleanup thread and the
  // queue-metrics thread (each within one of its intervals); without it they
  // would outlive the steward, and every further start would add two more.
  set_attr(self, "_is_running", nb::bool_(false));
  std::vector<nb::object> tasks;
  if (nb::hasattr(self, "_obs_tasks"))
    for (nb::handle t : as_list(self.attr("_obs_tasks").attr("values")())) tasks.push_back(nb::borrow(t));
  for (const char* name : {"_skill_task", "_episode_step_task"})
    if (nb::hasattr(self, name) && !self.attr(name).is_none()) tasks.push_back(self.attr(name));
  set_attr(self, "_stopping", nb::bool_(true));
  nb::object asyncio = import("asyncio");
  // The cancelled readers are let finish before the connection closes; a
  // reader whose cancellation was lost is cancelled again.
  for (int round = 0; round < 40; ++round) {
    nb::list pending;
    for (auto& t : tasks)
      if (!truthy(t.attr("done")())) {
        t.attr("cancel")();
        pending.append(t);
      }
    if (nb::len(pending) == 0) break;
    co_await asyncio.attr("wait")(pending, nb::arg("timeout") = 0.25);
  }
  co_await self.attr("disconnect")();
  co_return nb::none();
}

Task<nb::object> start(nb::object self) {
  co_await self.attr("connect")();
  co_await self.attr("create_consumer_groups")();
  set_attr(self, "_is_running", nb::bool_(true));
  set_attr(self, "_stopping", nb::bool_(false));
  log().debug("%s", "Started episode steward " + text(self.attr("episode_steward_id")));
  std::exception_ptr ended;
  try {
    if (flag(self, "training_only")) {
      self.attr("_start_cleanup_thread")();
      self.attr("_start_queue_metrics_thread")();
      nb::object task = create_task(self.attr("_process_episode_step_messages")());
      set_attr(self, "_episode_step_task", task);
      std::vector<nb::object> one;
      one.push_back(task);
      co_await run_phase(one);
    } else {
      co_await self.attr("_request_action_space_info")();
      for (nb::handle sim_id : as_list(self.attr("_sim_ids")))
        co_await self.attr("_send_reset")(nb::arg("sim_id") = sim_id);
      self.attr("_start_cleanup_thread")();
      self.attr("_start_queue_metrics_thread")();
      nb::dict obs_tasks;
      set_attr(self, "_obs_tasks", obs_tasks);
      nb::object skill = create_task(self.attr("_skill_loop")());
      set_attr(self, "_skill_task", skill);
      for (nb::handle topic : as_list(self.attr("sim_obs_topics")))
        obs_tasks[topic] = create_task(self.attr("_process_sim_observation_messages")(topic));
      std::vector<nb::object> all;
      for (nb::handle t : obs_tasks.values()) all.push_back(nb::borrow(t));
      all.push_back(skill);
      co_await run_phase(all);
    }
  } catch (...) {
    ended = std::current_exception();
  }
  co_await exit_actions(self);
  if (ended) std::rethrow_exception(ended);
  co_return nb::none();
}

Task<nb::object> register_sim_obs_topic(nb::object self, nb::object topic) {
  nb::object topics = self.attr("sim_obs_topics");
  if (contains(topics, topic)) {
    log().warning("[EpisodeSteward] Topic already registered: %s", topic);
    co_return nb::none();
  }
  topics.attr("append")(topic);
  // The simulator that publishes on "<...>.<sim id>" joins the known
  // simulators, so its skill reports are not filtered out.
  std::string name = text(topic);
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot + 1 < name.size()) {
    nb::object sim_id = nb::str(name.substr(dot + 1).c_str());
    nb::object sim_ids = self.attr("_sim_ids");
    if (!flag(self, "training_only") && !contains(sim_ids, sim_id)) sim_ids.attr("append")(sim_id);
  }
  std::exception_ptr failed;
  try {
    co_await self.attr("redis_client")
        .attr("xgroup_create")(topic, self.attr("consumer_group"), nb::arg("id") = "0",
                               nb::arg("mkstream") = true);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    std::string m = ordinary_failure(failed);
    if (m.find("BUSYGROUP") == std::string::npos) std::rethrow_exception(failed);
  }
  if (nb::hasattr(self, "_obs_tasks")) {
    self.attr("_obs_tasks")[topic] = create_task(self.attr("_process_sim_observation_messages")(topic));
    log().info("[EpisodeSteward] Started reader for new sim topic: %s", topic);
  }
  co_return nb::none();
}

}  // namespace

void define_run_loop(PyClass& cls) {
  cls.def_async("start", &start);
  def_coroutine_method(
      cls, nb::borrow(G().names.module()), "register_sim_obs_topic",
      [](nb::object self, nb::object topic) {
        checked<nb::str>(topic, "obs_topic");  // at the call, before a coroutine exists
        return register_sim_obs_topic(self, topic);
      },
      nb::arg("obs_topic"));
  cls.def_async("_process_sim_observation_messages", &sim_observation_reader, nb::arg("obs_topic"));
  cls.def_async("_process_skill_action_messages", &skill_action_poll);
  cls.def_async("_process_episode_step_messages", &episode_step_reader);
  cls.def_async("_skill_loop", &skill_loop);
}

}  // namespace legacy
