// Lifecycle of a steward: connecting, the polling loop with its halt test,
// the clean shut-down of the stream machinery, and the thread that drops
// stale incomplete episodes.
#include "steward.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

Task<nb::object> init(nb::object) { co_return nb::none(); }

Task<nb::object> connect(nb::object self) {
  std::exception_ptr failed;
  std::string text;
  try {
    co_await super_(G().steward_type.get(), self).attr("connect")();
    nb::object client = attr(self, "redis_client");
    set_attr(self, "sim_client", client);
    set_attr(self, "skill_client", client);
    log().debug("Connected to Redis for episode steward %s", attr(self, "episode_steward_id"));
  } catch (...) {
    text = ordinary_failure(std::current_exception());
    failed = std::current_exception();
  }
  if (failed) {
    log().error("Failed to connect to Redis for episode steward: %s", text);
    std::rethrow_exception(failed);
  }
  co_await take_run_lock(self);
  co_return nb::none();
}

// Stop conditions other than the goal of training cycles end the loop only
// once they have held for `halt_grace_period` seconds without a break and
// with no reset awaiting its episode's first report: right after a training
// cycle, and between an episode's last step and the next episode's first
// report, the table is briefly empty or all complete although work goes on.
bool stop_condition_settled(nb::handle self) {
  double t = now();
  nb::object outstanding = attr(self, "_resets_outstanding");
  if (is_dict(outstanding) && PyDict_GET_SIZE(outstanding.ptr()) > 0) {
    // A reset whose episode never reports (a simulator gone) stops counting
    // once it is older than the episode time-out.
    double timeout = nb::cast<double>(py_float(attr(self, "episode_timeout")));
    nb::list expired;
    for (auto [id, sent] : checked<nb::dict>(outstanding, "_resets_outstanding")) {
      if (t - nb::cast<double>(py_float(sent)) > timeout) expired.append(id);
    }
    for (nb::handle id : expired) PyDict_DelItem(outstanding.ptr(), id.ptr());
    if (PyDict_GET_SIZE(outstanding.ptr()) > 0) {
      set_attr(self, "_halt_condition_since", nb::none());
      return false;
    }
  }
  nb::object since = attr(self, "_halt_condition_since");
  if (since.is_none()) {
    set_attr(self, "_halt_condition_since", nb::float_(t));
    return false;
  }
  double grace = nb::cast<double>(py_float(attr(self, "halt_grace_period")));
  return t - nb::cast<double>(py_float(since)) >= grace;
}

bool should_halt_training(nb::handle self) {
  nb::object goal = attr(self, "desired_training_cycles");
  Py_ssize_t cycles = PyObject_Length(attr(self, "training_cycle_results").ptr());
  if (cycles < 0) throw nb::python_error();
  if (!goal.is_none() && ge(nb::int_(cycles), goal)) {
    log().info("[_should_halt_training] Desired training cycles (%s) reached. Completed: %s", goal,
               nb::int_(cycles));
    return true;
  }
  nb::object episodes = attr(self, "episodes");
  // A snapshot of the ledgers: the clean-up thread may remove entries.
  nb::list ledgers = as_list(episodes.attr("values")());
  if (ledgers.size() == 0) {
    if (!truthy(attr(self, "_ppo_initialized"))) {
      set_attr(self, "_halt_condition_since", nb::none());
      return false;
    }
    if (!stop_condition_settled(self)) return false;
    log().warning("[_should_halt_training] PPO initialized but no episodes created - training stalled");
    return true;
  }
  std::size_t total = 0;
  for (nb::handle l : ledgers) {
    if (!truthy(nb::borrow(l).attr("is_complete"))) {
      set_attr(self, "_halt_condition_since", nb::none());
      return false;
    }
    total += nb::cast<std::size_t>(nb::borrow(l).attr("get_step_count")());
  }
  if (!stop_condition_settled(self)) return false;
  log().info("[_should_halt_training] All %s episodes complete. Total steps: %s", nb::int_(ledgers.size()),
             nb::int_(total));
  return true;
}

void cleanup_old_episodes(nb::handle self) {
  double t = now();
  double timeout = nb::cast<double>(py_float(attr(self, "episode_timeout")));
  LockHold hold(attr(self, "episode_lock"));
  nb::object episodes = attr(self, "episodes");
  nb::list stale;
  for (nb::handle item : as_list(episodes.attr("items")())) {
    nb::object ledger = nb::borrow(item)[1];
    if (truthy(ledger.attr("is_complete"))) continue;
    // Idleness counts from the latest change, so a long episode that is
    // still receiving steps is kept.
    if (t - nb::cast<double>(py_float(ledger.attr("last_updated"))) > timeout)
      stale.append(nb::borrow(item)[0]);
  }
  for (nb::handle id : stale) {
    episodes.attr("pop")(id, nb::none());
    log().debug("Cleaned up stale incomplete episode: %s", id);
  }
}

void start_cleanup_thread(nb::handle self) {
  nb::object steward = nb::borrow(self);
  nb::object wakeup = G().names("threading").attr("Event")();
  set_attr(self, "_cleanup_wakeup", wakeup);
  nb::object body = nb::cpp_function([steward, wakeup]() {
    while (truthy(attr(steward, "_is_running"))) {
      guarded([&]() { attr(steward, "_cleanup_old_episodes")(); },
              [&](const std::string& text) { log().error("Error in cleanup thread: %s", text); });
      wakeup.attr("wait")(30.0);
    }
  });
  nb::object thread_cls = G().names("threading").attr("Thread");
  nb::object thread = thread_cls(nb::arg("target") = body, nb::arg("daemon") = true);
  thread.attr("start")();
}

Task<nb::object> run_loop(nb::object self) {
  while (truthy(attr(self, "_is_running"))) {
    std::optional<std::string> failed;
    bool halt = false;
    try {
      honour_pending_cancellation();
      co_await attr(self, "_process_sim_observation_messages")();
      co_await attr(self, "_process_skill_action_messages")();
      co_await attr(self, "_process_resume_messages")();
      co_await attr(self, "_restart_stalled_episodes")();
      co_await attr(self, "_resend_undelivered")();
      halt = truthy(attr(self, "_should_halt_training")());
      if (!halt) co_await sleep(0.001);
    } catch (...) {
      failed = ordinary_failure(std::current_exception());
    }
    if (halt) {
      log().info("[start] All episodes complete/stopped. Halting training.");
      set_attr(self, "_is_running", nb::bool_(false));
      break;
    }
    if (failed) {
      log().error("Error in episode steward event loop: %s", *failed);
      co_await sleep(1.0);
    }
  }
  co_return nb::none();
}

Task<nb::object> start(nb::object self) {
  co_await attr(self, "connect")();
  co_await attr(self, "create_consumer_groups")();
  set_attr(self, "_lock_loss_cancels", nb::bool_(true));
  set_attr(self, "_is_running", nb::bool_(true));
  log().info("Started episode steward %s", attr(self, "episode_steward_id"));
  std::exception_ptr failed;
  try {
    attr(self, "_start_cleanup_thread")();
    co_await run_loop(self);
  } catch (...) {
    failed = std::current_exception();
  }
  // However the loop ends (halt, cancellation, error), the running flag is
  // cleared, the handlers still in flight are awaited and the connection is
  // closed.
  stop_running(self);
  std::exception_ptr shutdown_failed;
  try {
    co_await attr(self, "_drain_in_flight_message_tasks")();
  } catch (...) {
    shutdown_failed = std::current_exception();
  }
  // The connection is closed even when the drain was interrupted.
  try {
    co_await attr(self, "disconnect")();
  } catch (...) {
    if (!shutdown_failed) shutdown_failed = std::current_exception();
  }
  // A steward that lost its run lock to another ends with the RuntimeError
  // of its error line, however its loop ended.
  end_lock_loss_cancels(self);
  if (failed) std::rethrow_exception(failed);
  if (shutdown_failed) std::rethrow_exception(shutdown_failed);
  co_return nb::none();
}

}  // namespace

void stop_running(nb::handle self) {
  set_attr(self, "_is_running", nb::bool_(false));
  nb::object wakeup = attr_or_none(self, "_cleanup_wakeup");
  if (!wakeup.is_none()) wakeup.attr("set")();
}

void define_lifecycle(PyClass& cls) {
  cls.def_async("init", &init);
  cls.def_async("connect", &connect);
  cls.def_async("start", &start);
  cls.def("_should_halt_training", [](nb::handle self) { return should_halt_training(self); });
  cls.def("_start_cleanup_thread", [](nb::handle self) { start_cleanup_thread(self); });
  cls.def("_cleanup_old_episodes", [](nb::handle self) { cleanup_old_episodes(self); });
}

}  // namespace episode_steward
