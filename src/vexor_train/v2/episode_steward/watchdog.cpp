// Keeps every simulator playing when a message of its episode is lost or a
// skill node starts afresh.
//
// A stream entry can be lost (a refused write, a stream lost with a restart,
// a node that died in the middle of a step), and a skill node that starts
// again has lost the configuration and the model it was sent at bring-up:
// it answers every observation without an action. Either way the simulator
// waits for a command that never comes. The steward notices both:
//
// - a step report without an action, for the episode its simulator plays,
//   once the steward has configured the skill node and published a model:
//   the node is sent its configuration and the latest model again (at most
//   once a second per simulator), the episode is given up and its simulator
//   reset (at most once a second per simulator, so a node that loads its
//   model slowly is not flooded with episodes);
// - an open episode, or a reset, that got no report for 10 s plus five times
//   its simulator's mean step time: the episode is given up and its
//   simulator reset, with one warning line.
//
// A simulator that shows no progress for the episode time-out is given up
// (no more resets), so a simulator gone for good still ends the run through
// the halt test.
#include "steward.hpp"
#include "vexor/train/checkpoint_step.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

// Without a report for this long (plus the multiple of the step time below)
// an episode counts as stalled.
constexpr double kStallFloorSeconds = 10.0;
constexpr double kStallStepMultiple = 5.0;
// How often the polling loop looks for stalled episodes.
constexpr double kScanEverySeconds = 1.0;
// A gap this long between two looks means the loop itself was held up (a
// checkpoint written, a training cycle): reports may be waiting unread, so
// idleness counts again from the end of the gap.
constexpr double kLoopHeldSeconds = 3.0;
// A skill node that is not ready gets its configuration, and its simulator
// a reset, at most this often.
constexpr double kNodeRefreshSeconds = 1.0;

double seconds_of(nb::handle v) { return nb::cast<double>(py_float(v)); }

double time_in(nb::handle dict, nb::handle key, double fallback) {
  nb::object v = get(dict, key);
  return v.is_none() ? fallback : seconds_of(v);
}

// The last time the simulator made progress: an action forwarded to it, or
// its first reset.
double life_of(nb::handle self, nb::handle sim_id, double fallback) {
  return time_in(own_dict(self, "_sim_progress_at"), sim_id, fallback);
}

bool given_up(nb::handle self, nb::handle sim_id, double t) {
  return t - life_of(self, sim_id, t) > seconds_of(attr(self, "episode_timeout"));
}

// The episode the simulator was last told to play, or none when the steward
// never reset it.
nb::object current_episode_of(nb::handle self, nb::handle sim_id) {
  nb::object latest = get(own_dict(self, "_latest_reset_of_sim"), sim_id);
  return latest.is_none() ? latest : getitem(latest, nb::int_(0));
}

bool is_current(nb::handle self, nb::handle sim_id, nb::handle episode_id) {
  nb::object current = current_episode_of(self, sim_id);
  return current.is_none() || eq(current, episode_id);
}

double stall_limit(nb::handle self, nb::handle sim_id) {
  return kStallFloorSeconds + kStallStepMultiple * time_in(own_dict(self, "_sim_step_seconds"), sim_id, 0.0);
}

bool pausing(nb::handle self) {
  return truthy(attr(self, "_training_in_progress")) || truthy(attr(self, "is_policy_updating"));
}

// A new episode for the simulator; its outstanding reset keeps `life` as the
// time from which the episode time-out counts.
Task<nb::object> reset_for(nb::object self, nb::object sim_id, double life) {
  nb::object episode = co_await attr(self, "send_reset_to_sim")(sim_id);
  nb::object outstanding = attr_or_none(self, "_resets_outstanding");
  if (is_dict(outstanding) && contains(outstanding, episode)) outstanding[episode] = nb::float_(life);
  co_return episode;
}

// ---------------------------------------------------- skill node ready ----

// Sends the simulator's configuration and the latest model to the skill
// node again, unless that was done less than a second ago.
Task<nb::object> refresh_skill_node(nb::object self, nb::object sim_id, nb::object messages,
                                    nb::object model) {
  nb::object refreshed = own_dict(self, "_node_refreshed_at");
  double t = now();
  if (t - time_in(refreshed, sim_id, -1e300) < kNodeRefreshSeconds) co_return nb::none();
  refreshed[sim_id] = nb::float_(t);
  nb::object control = attr(self, "skill_input_topic");
  for (nb::handle body : as_list(messages)) {
    co_await attr(self, "publish_message")(body, nb::arg("correlation_id") = get(body, "request_id"),
                                           nb::arg("output_topic") = control);
  }
  nb::dict update = model_update_body(UpdateForm::for_simulator, model, sim_id);
  nb::object correlation = nb::str(("update-model-" + py_str(sim_id)).c_str());
  co_await attr(self, "publish_message")(update, nb::arg("correlation_id") = correlation,
                                         nb::arg("output_topic") = attr(self, "model_update_topic"));
  co_return nb::none();
}

// Gives the episode up when it is the open episode its simulator plays;
// false when the report is for an episode already closed, replaced or not
// the simulator's current one.
bool give_up_current(nb::handle self, nb::handle episode_id, nb::handle sim_id) {
  LockHold hold(attr(self, "episode_lock"));
  nb::object retired = attr_or_none(self, "_retired_episodes");
  if (is_dict(retired) && contains(retired, episode_id)) return false;
  nb::object ledger = get(attr(self, "episodes"), episode_id);
  if (!ledger.is_none() && truthy(ledger.attr("is_complete"))) return false;
  if (!is_current(self, sim_id, episode_id)) return false;
  retire_episode(self, episode_id);
  return true;
}

}  // namespace

void remember_retired(nb::handle self, nb::handle episode_id) {
  nb::object retired = own_dict(self, "_retired_episodes");
  retired[episode_id] = nb::none();
  // The latest few thousand are enough for the reports still in flight.
  if (nb::len(retired) > 4096) PyDict_DelItem(retired.ptr(), nb::iter(retired).attr("__next__")().ptr());
}

void retire_episode(nb::handle self, nb::handle episode_id) {
  remember_retired(self, episode_id);
  attr(self, "episodes").attr("pop")(episode_id, nb::none());
  nb::object outstanding = attr_or_none(self, "_resets_outstanding");
  if (is_dict(outstanding) && PyDict_DelItem(outstanding.ptr(), episode_id.ptr()) < 0) PyErr_Clear();
}

nb::object simulator_of(nb::handle ledger) {
  for (const char* halves : {"sim_data", "skill_data"}) {
    nb::list values = as_list(nb::borrow(ledger).attr(halves).attr("values")());
    for (Py_ssize_t i = static_cast<Py_ssize_t>(values.size()) - 1; i >= 0; --i) {
      nb::handle half = values[static_cast<size_t>(i)];
      if (!is_dict(half)) continue;
      nb::object id = get(half, G().k.sim_id.get());
      if (truthy(id)) return id;
    }
  }
  return nb::str("default");
}

void remember_skill_configuration(nb::handle self, nb::handle sim_id, nb::handle messages) {
  own_dict(self, "_skill_configuration")[sim_id] = messages;
}

void note_reset(nb::handle self, nb::handle sim_id, nb::handle episode_id) {
  // The episode the simulator played until now is over for it. Without a
  // ledger yet (this reset came before its first report, as when a training
  // cycle ends right after an episode's reset), its reports still on their
  // way would open one and its steps would be sent to a simulator that plays
  // the new episode: it is retired.
  nb::object previous = current_episode_of(self, sim_id);
  if (!previous.is_none() && !eq(previous, episode_id)) {
    LockHold hold(attr(self, "episode_lock"));
    if (!contains(attr(self, "episodes"), previous)) retire_episode(self, previous);
  }
  double t = now();
  own_dict(self, "_latest_reset_of_sim")[sim_id] = nb::make_tuple(episode_id, nb::float_(t));
  nb::object progress = own_dict(self, "_sim_progress_at");
  if (!contains(progress, sim_id)) progress[sim_id] = nb::float_(t);
}

void note_progress(nb::handle self, nb::handle sim_id) {
  own_dict(self, "_sim_progress_at")[sim_id] = nb::float_(now());
}

Task<nb::object> restart_for_unready_node(nb::object self, nb::object episode_id, nb::object sim_id,
                                          nb::object step) {
  if (pausing(self)) co_return nb::bool_(false);  // the cycle's end resets every simulator
  nb::object messages = get(own_dict(self, "_skill_configuration"), sim_id);
  nb::object model = attr(self, "get_latest_checkpoint_path")();
  // Without a model sent there is nothing a node could be missing: its
  // answer stays a report without an action.
  if (messages.is_none() || !truthy(model)) co_return nb::bool_(false);
  double t = now();
  if (given_up(self, sim_id, t)) co_return nb::bool_(false);
  if (!give_up_current(self, episode_id, sim_id)) co_return nb::bool_(false);
  co_await refresh_skill_node(self, sim_id, messages, model);
  nb::object last_reset = own_dict(self, "_unready_reset_at");
  double wait = kNodeRefreshSeconds - (t - time_in(last_reset, sim_id, -1e300));
  last_reset[sim_id] = nb::float_(t + (wait > 0 ? wait : 0.0));
  if (wait > 0) co_await sleep(wait);
  nb::object fresh = co_await reset_for(self, sim_id, life_of(self, sim_id, t));
  log_throttled<false>(
      self, "unready " + py_str(sim_id),
      "The skill node answered step %s of episode %s (sim %s) without an action: sent it its "
      "configuration and the latest model again, and reset the simulator (new episode: %s)",
      step, episode_id, sim_id, fresh);
  co_return nb::bool_(true);
}

namespace {

// ---------------------------------------------------- stalled episodes ----

struct Stalled {
  nb::object sim_id;
  nb::object episode_id;
  double idle;
  double life;
  bool reset_lost;  // a reset that never reported, not an open episode
};

// The simulator's mean step time, measured on an open episode of a few
// steps.
void measure_step_time(nb::handle self, nb::handle sim_id, nb::handle ledger) {
  long long steps = as_int(nb::borrow(ledger).attr("get_step_count")());
  if (steps < 3) return;
  double span = seconds_of(ledger.attr("last_updated")) - seconds_of(ledger.attr("created_at"));
  own_dict(self, "_sim_step_seconds")[sim_id] = nb::float_(span > 0 ? span / double(steps - 1) : 0.0);
}

std::vector<Stalled> find_stalled(nb::handle self, double t, double resumed) {
  std::vector<Stalled> found;
  nb::set sims_seen;
  LockHold hold(attr(self, "episode_lock"));
  for (nb::handle item : as_list(attr(self, "episodes").attr("items")())) {
    nb::object id = getitem(item, nb::int_(0)), ledger = getitem(item, nb::int_(1));
    if (truthy(ledger.attr("is_complete"))) continue;
    nb::object sim = simulator_of(ledger);
    measure_step_time(self, sim, ledger);
    if (!is_current(self, sim, id) || sims_seen.contains(sim) || given_up(self, sim, t)) continue;
    double last = seconds_of(ledger.attr("last_updated"));
    double idle = t - std::max(last, resumed);
    if (idle <= stall_limit(self, sim)) continue;
    sims_seen.add(sim);
    found.push_back({sim, id, idle, life_of(self, sim, last), false});
  }
  nb::object outstanding = attr_or_none(self, "_resets_outstanding");
  if (!is_dict(outstanding)) return found;
  for (auto [sim, latest] :
       checked<nb::dict>(own_dict(self, "_latest_reset_of_sim"), "_latest_reset_of_sim")) {
    nb::object id = getitem(latest, nb::int_(0));
    if (sims_seen.contains(sim) || !contains(outstanding, id)) continue;
    double life = seconds_of(getitem(outstanding, id));
    if (t - life > seconds_of(attr(self, "episode_timeout"))) continue;
    double idle = t - std::max(seconds_of(getitem(latest, nb::int_(1))), resumed);
    if (idle <= stall_limit(self, sim)) continue;
    found.push_back({nb::borrow(sim), id, idle, life, true});
  }
  return found;
}

Task<nb::object> restart_stalled_episodes(nb::object self) {
  double t = now();
  nb::object last_scan = attr_or_none(self, "_last_stall_scan");
  if (!last_scan.is_none() && t - seconds_of(last_scan) < kScanEverySeconds) co_return nb::none();
  if (last_scan.is_none() || t - seconds_of(last_scan) > kLoopHeldSeconds || pausing(self)) {
    set_attr(self, "_stall_watch_resumed_at", nb::float_(t));
  }
  set_attr(self, "_last_stall_scan", nb::float_(t));
  if (pausing(self)) co_return nb::none();
  std::vector<Stalled> stalled = find_stalled(self, t, seconds_of(attr(self, "_stall_watch_resumed_at")));
  for (Stalled& s : stalled) {
    {
      LockHold hold(attr(self, "episode_lock"));
      retire_episode(self, s.episode_id);
    }
    nb::object fresh = co_await reset_for(self, s.sim_id, s.life);
    if (s.reset_lost) {
      log().warning(
          "Reset of simulator %s to episode %s got no report for %.1f s; sent another reset (new "
          "episode: %s)",
          s.sim_id, s.episode_id, s.idle, fresh);
    } else {
      log().warning(
          "Episode %s of simulator %s made no progress for %.1f s; gave it up and reset the simulator "
          "(new episode: %s)",
          s.episode_id, s.sim_id, s.idle, fresh);
    }
  }
  co_return nb::none();
}

}  // namespace

void define_watchdog(PyClass& cls) { cls.def_async("_restart_stalled_episodes", &restart_stalled_episodes); }

}  // namespace episode_steward
