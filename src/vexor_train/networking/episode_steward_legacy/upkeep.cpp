// Upkeep of the legacy steward beside its event loop: the cleanup thread and
// the episode table's limits, the statistics snapshot, and the queue metrics
// (a thread with its own event loop and Redis client, and the per-cycle
// rates of the training report).
#include <algorithm>
#include <cstdio>
#include <vector>

#include "steward.hpp"
#include "vexor/train/episode_summary.hpp"

namespace legacy {

using namespace vexor::bind;
using namespace vexor::train;

// Drops ledgers until `room` more fit within `max_episodes_in_memory` (0 or
// less: no limit). The least recently updated incomplete ledger goes first:
// it most likely belongs to a simulator that went away, while complete ones
// wait to be trained on; only when every ledger is complete does the oldest
// complete one go.
void keep_episode_limit(nb::handle self, long long room) {
  // `room` counts entries about to be added. With a limit of 100 and 100 ledgers stored, a `room`
  // of 1 gives 101 > 100 and drops one ledger, while a `room` of 0 drops nothing.
  long long limit =
      nb::cast<long long>(int_value(self.attr("max_episodes_in_memory"), "max_episodes_in_memory"));
  if (limit <= 0) return;
  // cleanup_old_episodes calls this function with `episode_lock` already held, so the lock must
  // let its owner take it a second time. A plain lock would hang the cleanup thread here.
  Hold hold(self.attr("episode_lock"));
  nb::dict episodes = checked<nb::dict>(self.attr("episodes"), "episodes");
  // Each round scans the whole table and removes one ledger. The second condition ends the loop on
  // an empty table, which matters when `room` alone exceeds the limit.
  while ((long long)nb::len(episodes) + room > limit && nb::len(episodes) > 0) {
    nb::object victim;
    bool victim_complete = true;
    double oldest = 0;
    for (auto [id, ep] : episodes) {
      bool complete = truthy(ep.attr("is_complete"));
      // Complete ledgers are aged by their creation and incomplete ones by their last update, so
      // `oldest` is compared only between ledgers of the same state.
      double when = nb::cast<double>(ep.attr(complete ? "created_at" : "last_updated"));
      // The first ledger seen is taken as a start, an incomplete one displaces a complete one
      // whatever their times, and within one state the smaller time wins. On equal times the
      // ledger met first stays.
      if (!victim.is_valid() || (victim_complete && !complete) ||
          (complete == victim_complete && when < oldest)) {
        victim = nb::borrow(id);
        victim_complete = complete;
        oldest = when;
      }
    }
    // The pop happens after the scan because a dictionary must not change size while it is
    // iterated. The None default lets an id that is absent from one of the three tables pass
    // without an error.
    episodes.attr("pop")(victim, nb::none());
    self.attr("_episode_sim_id").attr("pop")(victim, nb::none());
    self.attr("_last_forwarded_step_by_episode").attr("pop")(victim, nb::none());
    log().warning("%s", "[EpisodeSteward] Episode table at its limit of " + std::to_string(limit) +
                            "; dropped " + (victim_complete ? "complete" : "incomplete") + " episode " +
                            text(victim));
  }
}

namespace {

// The thread is a daemon, so it does not keep the interpreter alive at exit. It is already running
// when it is returned, so its body may start before the caller has stored the thread object.
nb::object thread(nb::object body, const char* name) {
  nb::object t =
      import("threading")
          .attr("Thread")(nb::arg("target") = body, nb::arg("daemon") = true, nb::arg("name") = name);
  t.attr("start")();
  return t;
}

// Sleeps `seconds` in short slices, so a cleared run flag ends the thread
// within a fraction of its interval.
bool sleep_while_running(nb::handle self, double seconds) {
  // Returns true when the full time has passed and false when `_is_running` was cleared. For 0.5
  // seconds it sleeps about 0.2, 0.2 and 0.1. Python's own sleep is used because it releases the
  // interpreter lock, so other threads run meanwhile.
  nb::object time_sleep = import("time").attr("sleep");
  double end = now() + seconds;
  // The flag is tested before the remaining time, so a stop seen on the last round yields false
  // even though the interval is over.
  while (flag(self, "_is_running")) {
    double left = end - now();
    if (left <= 0) return true;
    time_sleep(std::min(left, 0.2));
  }
  return false;
}

// Runs in three steps under one hold of the lock: complete ledgers past the time-out, then idle
// incomplete ones, then the size limit on what is left. All ages are measured against the single
// time `t` taken at the start.
void cleanup_old_episodes(nb::handle self) {
  double t = now();
  double timeout = nb::cast<double>(self.attr("episode_timeout"));
  Hold hold(self.attr("episode_lock"));
  nb::dict episodes = checked<nb::dict>(self.attr("episodes"), "episodes");
  nb::object bindings = self.attr("_episode_sim_id");
  nb::object forwarded = self.attr("_last_forwarded_step_by_episode");
  auto drop = [&](nb::handle id) {
    episodes.attr("pop")(id, nb::none());
    bindings.attr("pop")(id, nb::none());
  };
  // Ids are gathered first and dropped in a second loop, because removing entries during the
  // iteration would break it.
  nb::list old;
  for (auto [id, ep] : episodes) {
    bool complete = truthy(ep.attr("is_complete"));
    // Age counts from creation, not from completion. With a time-out of 300, a complete ledger
    // created 301 seconds ago goes and one created exactly 300 seconds ago stays.
    if (complete && t - nb::cast<double>(ep.attr("created_at")) > timeout) old.append(id);
  }
  for (nb::handle id : old) {
    drop(id);
    log().debug("%s", "Cleaned up old episode: " + text(id));
  }
  // An incomplete episode that has not moved for longer than the time-out
  // belongs to a simulator that went away; without this its ledger would be
  // kept for the life of the service.
  nb::list idle;
  for (auto [id, ep] : episodes) {
    if (!truthy(ep.attr("is_complete")) && t - nb::cast<double>(ep.attr("last_updated")) > timeout)
      idle.append(id);
  }
  for (nb::handle id : idle) {
    drop(id);
    // The forwarding mark goes together with the ledger, so an episode that later reuses this id
    // does not start from the old step.
    forwarded.attr("pop")(id, nb::none());
    log().info("%s", "[EpisodeSteward] Dropped idle incomplete episode: " + text(id));
  }
  // A `room` of 0 trims the table down to the limit itself without making space for a newcomer.
  keep_episode_limit(self, 0);
}

void start_cleanup_thread(nb::handle self_h) {
  // The thread's body captures this owning reference, so the steward stays alive at least as long
  // as the thread does.
  nb::object self = nb::borrow(self_h);
  nb::object body = nb::cpp_function([self]() {
    while (flag(self, "_is_running")) {
      // The first sweep runs at once, before any sleep. It goes through the Python attribute, so a
      // replaced method is honoured, and a failure passed to the handler is logged and leaves the
      // loop running.
      guarded([&] { self.attr("_cleanup_old_episodes")(); },
              [&](const std::string& m) { log().error("%s", "Error in cleanup thread: " + m); });
      if (!sleep_while_running(self, nb::cast<double>(self.attr("_cleanup_interval")))) break;
    }
  });
  set_attr(self, "_cleanup_thread", thread(body, "episode-cleanup"));
}

// ------------------------------------------------------------ statistics

nb::object get_episode_stats(nb::handle self) {
  // Held to the end of the function, with `training_lock` and then `_steps_metrics_lock` taken
  // inside it one after the other. Code that needs `episode_lock` together with either of them
  // must take it first, or two threads can deadlock.
  Hold hold(self.attr("episode_lock"));
  nb::dict episodes = checked<nb::dict>(self.attr("episodes"), "episodes");
  nb::dict stats;
  stats["total_episodes"] = nb::len(episodes);
  stats["total_steps_collected"] = self.attr("_total_steps_collected");
  EpisodeSummary summary = summarize_episodes(episodes);
  stats["episode_ids"] = summary.ids;
  stats["episode_details"] = summary.details;
  nb::dict batch;
  batch["current_batch_steps"] = self.attr("current_batch_steps");
  batch["batch_size"] = self.attr("batch_size");
  stats["batch_stats"] = batch;
  if (is_set(self.attr("skill"))) stats["skill_name"] = self.attr("skill").attr("get_name")();
  if (is_set(self.attr("desired_training_cycles")))
    stats["desired_training_cycles"] = self.attr("desired_training_cycles");
  nb::dict ppo;
  if (flag(self, "enable_ppo_training")) {
    Hold training(self.attr("training_lock"));
    nb::object by_group = self.attr("training_samples_by_group");
    // Group mode needs both a target and a non-empty map. With only one of them set, the per-group
    // counts are neither added nor reported.
    bool group_mode = !self.attr("training_sample_group_target").is_none() &&
                      truthy(self.attr("training_sample_group_map"));
    // Grouped samples are added to the plain counter. With 100 plain samples and groups of 30 and
    // 20 the total is 150, and a target of 200 leaves 50 remaining.
    long long collected = nb::cast<long long>(self.attr("training_samples_collected"));
    if (group_mode)
      for (nb::handle v : by_group.attr("values")()) collected += nb::cast<long long>(v);
    long long target = nb::cast<long long>(self.attr("ppo_training_samples"));
    ppo["enabled"] = true;
    ppo["training_samples_collected"] = collected;
    ppo["ppo_training_samples"] = target;
    // Collection may overshoot the target, so the remainder is held at 0 rather than going
    // negative.
    ppo["samples_remaining"] = std::max(0LL, target - collected);
    ppo["algorithm_initialized"] = !self.attr("ppo_algorithm").is_none();
    ppo["ppo_updates_completed"] = self.attr("_ppo_updates_completed");
    if (group_mode) {
      ppo["training_sample_group_target"] = self.attr("training_sample_group_target");
      // The groups are copied while `training_lock` is held, so the caller's snapshot does not
      // change when more samples arrive.
      ppo["training_samples_by_group"] = copy_dict(by_group);
    }
  } else {
    ppo["enabled"] = false;
    ppo["reason"] = "PPO training disabled or Ray RLlib not available";
  }
  stats["ppo_training_stats"] = ppo;
  {
    Hold metrics(self.attr("_steps_metrics_lock"));
    nb::object t0 = self.attr("_steps_collected_t0");
    // Until a start time is set, elapsed is 0 and the rate is reported as 0. The 0.01 threshold
    // below also avoids dividing by a tiny interval; 500 steps in 20 seconds give 25.0.
    double elapsed = t0.is_none() ? 0.0 : now() - nb::cast<double>(t0);
    long long total = nb::cast<long long>(self.attr("_total_steps_collected"));
    nb::dict tp;
    tp["steps_per_second"] = elapsed > 0.01 ? py_round(double(total) / elapsed, 3) : 0.0;
    tp["total_steps"] = total;
    tp["elapsed_seconds"] = py_round(elapsed, 2);
    stats["throughput"] = tp;
  }
  return stats;
}

// --------------------------------------------------------- queue metrics

Task<nb::object> fetch_redis_metrics(nb::object self, nb::object topics) {
  nb::dict results;
  // A failure is stored here and reported after the handler has ended. Topics read before the
  // failure stay in `results`, so the caller gets a partial answer.
  std::exception_ptr failed;
  try {
    // The client is made inside the coroutine for each call, so its connections belong to the
    // event loop that runs this pass.
    nb::object client = import("redis.asyncio").attr("from_url")(self.attr("redis_url"));
    nb::object group = self.attr("consumer_group");
    for (nb::handle topic : topics) {
      // -1 means that the figure could not be read, and metrics_pass prints it as "n/a". Depth and
      // pending have separate try blocks, so losing one does not lose the other.
      long long depth = -1, pending = -1;
      try {
        depth = nb::cast<long long>(co_await client.attr("xlen")(topic));
      } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
      }
      try {
        nb::object reply = co_await client.attr("xpending")(topic, group);
        // The reply may be a mapping with a "pending" entry or a sequence whose first item is the
        // count. An empty sequence counts as 0 pending.
        if (is_dict(reply))
          pending = nb::cast<long long>(get(reply, "pending", nb::int_(0)));
        else
          pending = nb::len(reply) ? nb::cast<long long>(reply[0]) : 0;
      } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
      }
      nb::dict figures;
      figures["xlen"] = depth;
      figures["pel"] = pending;
      results[topic] = figures;
    }
    co_await client.attr("aclose")();
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) log().debug("%s", "[QueueMetrics] Redis fetch error: " + ordinary_failure(failed));
  co_return results;
}

std::string rule(int n) {
  // The line character takes several bytes in UTF-8, so it is appended as a string. `n` therefore
  // counts characters and not bytes.
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u2500";
  return s;
}

std::string pad(const std::string& s, int width, bool left) {
  // Width is measured in bytes, which suits the ASCII texts passed here. Longer text is returned
  // whole, and this early return also keeps the unsigned subtraction below from wrapping. "PEL"
  // padded to 6 on the left gets three spaces in front.
  if ((int)s.size() >= width) return s;
  return left ? s + std::string(width - s.size(), ' ') : std::string(width - s.size(), ' ') + s;
}

std::string rate_text(double r) { return pad(py_fixed(r, 1), 7, false); }

// Works in three stages: copy the counters, turn them into rates while moving the baseline, then
// query Redis and print. The lock is held only for the first two, so slow network calls do not
// block the threads that count messages.
void metrics_pass(nb::handle self, nb::handle loop) {
  double t = now();
  nb::dict snapshot;
  {
    Hold hold(self.attr("_topic_counters_lock"));
    for (auto [topic, entry] : checked<nb::dict>(self.attr("_topic_counters"), "_topic_counters"))
      snapshot[topic] = copy_dict(entry);
  }
  if (nb::len(snapshot) == 0) return;
  nb::list topics = as_list(snapshot.keys());
  struct Row {
    std::string topic;
    double enq, deq;
  };
  std::vector<Row> rows;
  double interval = nb::cast<double>(self.attr("_queue_metrics_interval"));
  {
    // The baseline becomes the copied values and not the live ones. Messages counted between the
    // two holds of the lock are therefore not lost but fall into the next pass.
    Hold hold(self.attr("_topic_counters_lock"));
    nb::object live = self.attr("_topic_counters");
    for (auto [topic, snap] : snapshot) {
      nb::object entry = live[topic];
      double last_ts = nb::cast<double>(getitem(entry, "last_ts"));
      // A `last_ts` of 0 marks a topic without an earlier pass, for which the configured interval
      // stands in. With 150 enqueued now, 100 at the last pass and 10 seconds between them, the
      // rate is 5.0.
      double elapsed = last_ts != 0.0 ? t - last_ts : interval;
      elapsed = std::max(elapsed, 0.001);
      double enq =
          (nb::cast<double>(getitem(snap, "enqueue")) - nb::cast<double>(getitem(entry, "last_enqueue"))) /
          elapsed;
      double deq =
          (nb::cast<double>(getitem(snap, "dequeue")) - nb::cast<double>(getitem(entry, "last_dequeue"))) /
          elapsed;
      entry["last_enqueue"] = getitem(snap, "enqueue");
      entry["last_dequeue"] = getitem(snap, "dequeue");
      entry["last_ts"] = t;
      rows.push_back({nb::cast<std::string>(topic), enq, deq});
    }
  }
  // The coroutine is driven to its end on this thread's own loop, which must not be running
  // already.
  nb::object figures = loop.attr("run_until_complete")(self.attr("_fetch_redis_metrics")(topics));
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.topic < b.topic; });
  std::string out = "[QueueMetrics] " + rule(2) + " Per-topic message rates " + rule(42);
  out += "\n  " + pad("Topic", 38, true) + "  " + pad("Enq/s", 7, false) + "  " + pad("Deq/s", 7, false) +
         "  " + pad("Depth", 7, false) + "  " + pad("PEL", 6, false);
  out += "\n  " + rule(38) + "  " + rule(7) + "  " + rule(7) + "  " + rule(7) + "  " + rule(6);
  for (auto& r : rows) {
    // A topic that the fetch did not reach has no entry here and shows "n/a" for both figures,
    // while its rates are still printed.
    nb::object f = get(figures, nb::str(r.topic.c_str()), nb::none());
    long long xlen = f.is_none() ? -1 : nb::cast<long long>(getitem(f, "xlen"));
    long long pel = f.is_none() ? -1 : nb::cast<long long>(getitem(f, "pel"));
    std::string name = r.topic;
    nb::object as_text = nb::str(name.c_str());
    // Length is taken on the Python string, so it counts characters. Only the last 38 are kept: a
    // name of 45 characters loses its first 7. Slicing bytes could cut a character in half.
    if (nb::len(as_text) > 38)
      name = nb::cast<std::string>(as_text[nb::slice(nb::int_(-38), nb::none(), nb::none())]);
    // Python's format pads by characters, whereas `pad` counts bytes and would misalign a topic
    // with non-ASCII letters.
    std::string shown =
        nb::cast<std::string>(import("builtins").attr("format")(nb::str(name.c_str()), "<38"));
    out += "\n  " + shown + "  " + rate_text(r.enq) + "  " + rate_text(r.deq) + "  " +
           pad(xlen >= 0 ? std::to_string(xlen) : "n/a", 7, false) + "  " +
           pad(pel >= 0 ? std::to_string(pel) : "n/a", 6, false);
  }
  out += "\n  " + rule(72);
  log().info("%s", out);
}

void start_queue_metrics_thread(nb::handle self_h) {
  if (!flag(self_h, "enable_queue_metrics")) return;
  nb::object self = nb::borrow(self_h);
  nb::object body = nb::cpp_function([self]() {
    // One loop is created in the thread that uses it and serves every pass until the thread ends,
    // when it is closed.
    nb::object loop = import("asyncio").attr("new_event_loop")();
    while (flag(self, "_is_running")) {
      bool go_on = true;
      guarded(
          [&] {
            // Unlike the cleanup thread, this one sleeps first, so there is something to measure
            // on the first pass. `go_on` turns false only when the run flag was cleared.
            go_on = sleep_while_running(self, nb::cast<double>(self.attr("_queue_metrics_interval")));
            if (go_on) metrics_pass(self, loop);
          },
          [&](const std::string& m) { log().debug("%s", "[QueueMetrics] Error in metrics loop: " + m); });
      if (!go_on) break;
    }
    loop.attr("close")();
  });
  set_attr(self, "_queue_metrics_thread", thread(body, "queue-metrics"));
}

nb::object get_cycle_topic_rates(nb::handle self, nb::handle dt_h) {
  if (!PyFloat_Check(dt_h.ptr()) && !PyLong_Check(dt_h.ptr())) refuse_kind(dt_h, "dt", "a number");
  nb::list out;
  if (!flag(self, "enable_queue_metrics")) return out;
  // The floor of one millisecond keeps a zero or negative duration from producing infinite or
  // negated rates.
  double dt = std::max(nb::cast<double>(py_float(dt_h)), 0.001);
  Hold hold(self.attr("_topic_counters_lock"));
  nb::object counters = self.attr("_topic_counters");
  // The cycle report keeps its own baseline, separate from the `last_*` values of metrics_pass, so
  // neither reader shortens the period that the other one measures.
  nb::object snapshot = self.attr("_cycle_topic_snapshot");
  nb::list topics = as_list(import("builtins").attr("sorted")(counters));
  for (nb::handle topic : topics) {
    nb::object counts = counters[topic];
    nb::object prev = get(snapshot, topic, nb::none());
    // A topic not seen before counts from 0. With 400 enqueued now, 100 at the last call and a
    // `dt` of 60, the result is 5.0 per second.
    double pe = prev.is_none() ? 0 : nb::cast<double>(getitem(prev, "enqueue"));
    double pd = prev.is_none() ? 0 : nb::cast<double>(getitem(prev, "dequeue"));
    double e = nb::cast<double>(getitem(counts, "enqueue")), d = nb::cast<double>(getitem(counts, "dequeue"));
    out.append(nb::make_tuple(topic, (e - pe) / dt, (d - pd) / dt));
    // The baseline must be a new dictionary. Storing `counts` itself would let it grow with the
    // live counters, and every later difference would be 0.
    nb::dict next;
    next["enqueue"] = getitem(counts, "enqueue");
    next["dequeue"] = getitem(counts, "dequeue");
    snapshot[topic] = next;
  }
  return out;
}

}  // namespace

void define_upkeep(PyClass& cls) {
  // The threads reach `_cleanup_old_episodes` and `_fetch_redis_metrics` through these Python
  // names, so renaming one here also means changing the attribute lookup in this file.
  cls.def("_start_cleanup_thread", &start_cleanup_thread);
  cls.def("_cleanup_old_episodes", &cleanup_old_episodes);
  cls.def("get_episode_stats", &get_episode_stats);
  cls.def("_start_queue_metrics_thread", &start_queue_metrics_thread);
  cls.def_async("_fetch_redis_metrics", &fetch_redis_metrics, nb::arg("topics"));
  cls.def("_get_cycle_topic_rates", &get_cycle_topic_rates, nb::arg("dt"));
}

}  // namespace legacy
