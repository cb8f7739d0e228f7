// Shared declarations of the episode steward module: module globals, the
// steward's own episode ledger, and the groups of steward operations that
// each source file adds to the class.
//
// Threads, locks and what they guard. Every stream handler and the whole
// training cycle run on the steward's event-loop thread; the only other
// threads are the clean-up thread and outside callers of the getters. The
// locks are threading.RLock objects in the instance __dict__, made by the
// constructor, each taken through LockHold (the GIL is released while it
// waits):
//   episode_lock        `episodes`, the episode table. Held across the await
//                       of complete-step handling, and through it across the
//                       training trigger and a whole cycle; the trigger takes
//                       it again under a handler that holds it, hence re-entrant.
//   training_lock       `_training_in_progress`, `training_samples_collected`,
//                       `total_steps_collected`, `_latest_checkpoint_path`.
//                       Held across the awaits of a cycle.
//   batch_lock          `current_batch_steps`, `paused_episodes`,
//                       `acknowledged_inference_nodes`.
//   policy_update_lock  `is_policy_updating` (the pause of action forwarding).
//                       Held across the forwarding await.
// Order: episode_lock before training_lock and before batch_lock;
// batch_lock before policy_update_lock. A lock held across an await keeps
// out other threads only, not other coroutines of the loop, which re-enter
// it: the flags `_training_in_progress` and `is_policy_updating` keep those
// out while a cycle runs.
//
// The clean-up thread (a daemon threading.Thread, started by `start`) drops
// incomplete episodes idle longer than `episode_timeout` from `episodes`
// under episode_lock, every 30 seconds; `_cleanup_wakeup` (a threading.Event)
// ends its sleep when the steward stops, so it exits at once. An error of
// one pass is logged and the thread goes on.
//
// The write batch (ModuleState::write_batch below) is a context variable,
// so each handler task sees only its own: while a handler runs, the stream
// writes it makes (`publish_message`) are gathered in its list and sent in
// one pipelined round trip when it ends, in their order, however it ends;
// a training cycle runs with no batch, so its messages go out as they are
// made (with_gathered_writes, with_direct_writes).
#pragma once

#include <optional>
#include <string>

#include "vexor/bind/args.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/lock_hold.hpp"
#include "vexor/bind/log_throttle.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"
#include "vexor/ledger/join_table.hpp"
#include "vexor/train/interned_keys.hpp"
#include "vexor/train/streams.hpp"

namespace episode_steward {

namespace nb = nanobind;
namespace vl = vexor::ledger;
using vexor::bind::is_dict;
using vexor::bind::LockHold;
using vexor::bind::ordinary_failure;
using vexor::bind::Pinned;
using vexor::bind::Task;
// Its streams, records, keys and PPO cycle come from the training layer.
using namespace vexor::train;

inline constexpr const char* kModuleName = "vexor_train.v2.episode_steward";

using Keys = vexor::train::InternedKeys;

struct ModuleState {
  vexor::bind::Globals names;  // this module's names, read at each use
  Pinned ledger_type;          // the steward's EpisodeLedger
  Pinned steward_type;
  // The writes a handler gathers (a list of (stream, fields)) while it runs:
  // a context variable, so each handler task sees only its own.
  Pinned write_batch;
  const Keys& k = vexor::train::interned_keys();
};

// ------------------------------------------------------------ module.cpp ----
// The module's state and logger, the steward's attributes, message bodies.

ModuleState& G();
const vexor::bind::ModuleLogger& log();

// A steward's throttle of the lines that a failing Redis would repeat
// without end (reads, acknowledgements, polls): its `_log_throttle`, made
// when first needed.
vexor::bind::LogThrottle& log_throttle_of(nb::handle self);

// A line written at most once a second per `key`; the lines held back
// meanwhile are counted in the next one written.
template <bool Error, class... A>
void log_throttled(nb::handle self, const std::string& key, const char* fmt, A&&... a) {
  long long held = 0;
  if (!log_throttle_of(self).allow(key, held)) return;
  std::string line(fmt);
  if (held > 0) line += " (%d more like this since the last one)";
  if constexpr (Error) {
    if (held > 0)
      log().error(line.c_str(), std::forward<A>(a)..., held);
    else
      log().error(line.c_str(), std::forward<A>(a)...);
  } else {
    if (held > 0)
      log().warning(line.c_str(), std::forward<A>(a)..., held);
    else
      log().warning(line.c_str(), std::forward<A>(a)...);
  }
}
template <class... A>
void error_throttled(nb::handle self, const std::string& key, const char* fmt, A&&... a) {
  log_throttled<true>(self, key, fmt, std::forward<A>(a)...);
}

// The current wall-clock time (time.time, looked up at each reading).
double now();
// A member of the module's NumPy (its name "np"), read at each use.
inline nb::object np_attr(const char* name) { return G().names("np").attr(name); }

// The layered lookup of a half: the payload's own entry when it has the key,
// else its result's entry, else `fallback`.
nb::object layered(nb::handle payload, nb::handle result, const Pinned& key, nb::handle fallback);
nb::object attr(nb::handle self, const char* name);
// A dictionary attribute of the steward, made when first needed.
nb::object own_dict(nb::handle self, const char* name);
void set_attr(nb::handle self, const char* name, nb::handle value);

// Whether `v` is a str equal to `want` (a field of a message body).
inline bool text_is(nb::handle v, const std::string& want) {
  return PyUnicode_Check(v.ptr()) && vexor::bind::py_str(v) == want;
}

// The body of a stream message, which must be a JSON object (TypeError).
nb::object message_body(nb::handle message);

// ------------------------------------------------------------ ledger.cpp ----
// The steward's own episode ledger.

struct Ledger {
  nb::object episode_id;
  vl::JoinTable<nb::object> table{vl::JoinPolicy{false}};
  double created_at = 0.0;
  double last_updated = 0.0;
  bool is_complete = false;

  explicit Ledger(nb::object id);
  // Stores a half; true when this call joined the step for the first time.
  bool add(vl::StepNumber s, nb::handle data, vl::Half half);
  bool update_combined_step(vl::StepNumber s);
  // The joined record of a step (none when the step is not joined).
  nb::object record(vl::StepNumber s) const;
};

Ledger& ledger_of(nb::handle obj);
vl::StepNumber step_number_arg(nb::handle value);
nb::object skill_result_of(nb::handle ledger_cls, nb::handle half);
nb::object sim_result_of(nb::handle ledger_cls, nb::handle half);
double reward_to_float(nb::handle ledger_cls, nb::handle reward);
void bind_ledger(nb::module_& m);

// Keeps the ledgers that wait for their other half (no step joined, not
// complete) within the steward's max_episodes_in_memory, dropping the least
// recently updated of them other than `keep` with a throttled warning.
// Ledgers with a joined step and complete ones are never dropped here. Call
// under episode_lock when a ledger was added to `episodes`.
void bound_unjoined_ledgers(nb::handle self, nb::handle episodes, nb::handle keep);

// ------------------------------------------------------------ <name>.cpp ----
// The groups of steward operations: define_<name> is in <name>.cpp and
// adds that group to the class (module.cpp calls them in this order).

void define_settings(vexor::bind::PyClass& cls);
void define_streams(vexor::bind::PyClass& cls);
void define_lifecycle(vexor::bind::PyClass& cls);
void define_pollers(vexor::bind::PyClass& cls);
void define_reports(vexor::bind::PyClass& cls);
void define_skill_actions(vexor::bind::PyClass& cls);
void define_complete_step(vexor::bind::PyClass& cls);
void define_bringup(vexor::bind::PyClass& cls);
void define_spaces(vexor::bind::PyClass& cls);
void define_handshake(vexor::bind::PyClass& cls);
void define_ppo(vexor::bind::PyClass& cls);
void define_training(vexor::bind::PyClass& cls);
void define_stats(vexor::bind::PyClass& cls);
void define_benchmark(vexor::bind::PyClass& cls);
void define_watchdog(vexor::bind::PyClass& cls);
void define_run_lock(vexor::bind::PyClass& cls);

// --------------------------------------------------------- lifecycle.cpp ----
// Ends the running state: the flag is cleared and the clean-up thread woken,
// so that it ends now rather than after its sleep.
void stop_running(nb::handle self);

// ---------------------------------------------------------- run_lock.cpp ----
// Takes the steward's run lock on its streams, or refuses the steward (one
// error line, RuntimeError) when another steward runs on them.
Task<nb::object> take_run_lock(nb::object self);
// The fence of the run lock, passed before every read and claim of the
// steward's streams:
//   if (!run_lock_current(self)) co_await confirm_run_lock(self);
// run_lock_current is true while the lease of the steward's latest take of
// the lock runs (or when it took none) and raises once the lock is known to
// be another steward's; confirm_run_lock asks Redis (taking the lock again
// when it is free) and raises when another steward holds it. Inside start()
// they raise CancelledError, outside it RuntimeError.
bool run_lock_current(nb::handle self);
// Raises as the fence does once the lock is known to be another steward's;
// asks nothing of Redis.
void raise_if_run_lock_lost(nb::handle self);
Task<nb::object> confirm_run_lock(nb::object self);
// The steward's writes and acknowledgements, fenced on the server: `calls`
// is a list of (command, stream, arguments after the stream), e.g.
// ("XADD", stream, ["*", field, value, ...]), run in one round trip once the
// lock is found to be this steward's. Answers per call its reply or its
// error (an exception object, not raised); raises as the fence above once
// another steward holds the lock, the calls not run.
Task<nb::object> fenced_calls(nb::object self, nb::object client, nb::list calls);
// Called by start() on its way out: from now on a lost lock raises
// RuntimeError; raises it now when the lock was lost.
void end_lock_loss_cancels(nb::handle self);

// ----------------------------------------------------------- streams.cpp ----
// Stream reads and the write batch (the templates below are built on
// send_gathered).

// Sends the writes gathered in `batch` (a list of (stream, fields)) in one
// round trip: a pipeline, which keeps their order. Writes that fail stay in
// `batch` and the first failure is raised (logged once a second per kind).
Task<nb::object> send_gathered(nb::object self, nb::object batch);

// Runs `body` (an awaitable or a Task) with `value` as this task's write
// batch, restoring the previous one afterwards; the body's failure is
// handed back in `failed`, not thrown.
template <class Body>
Task<nb::object> run_with_batch(nb::object value, Body body, std::exception_ptr& failed) {
  nb::object var = G().write_batch.obj();
  nb::object token = var.attr("set")(value);
  nb::object result = nb::none();
  try {
    result = co_await std::move(body);
  } catch (...) {
    failed = std::current_exception();
  }
  var.attr("reset")(token);
  co_return result;
}

// Gathers the writes that `publish_message` makes while `body` runs into
// one round trip to Redis at its end, in their order (the joined step still
// reaches its stream before the command that follows it). They are sent
// however `body` ends, before its error or cancellation goes on.
template <class Body>
Task<nb::object> with_gathered_writes(nb::object self, Body body) {
  // Within a message's handling the poller gathers every write already, and
  // sends them before the message is acknowledged.
  if (!G().write_batch.obj().attr("get")().is_none()) co_return co_await std::move(body);
  nb::object batch = nb::list();
  std::exception_ptr failed;
  nb::object result = co_await run_with_batch(batch, std::move(body), failed);
  std::exception_ptr send_failed;
  try {
    co_await send_gathered(self, batch);
  } catch (...) {
    send_failed = std::current_exception();
  }
  if (failed) std::rethrow_exception(failed);
  if (send_failed) std::rethrow_exception(send_failed);
  co_return result;
}

// Sends the writes gathered so far, then lets those of `body` go out one by
// one as they are made (a training cycle's messages).
template <class Body>
Task<nb::object> with_direct_writes(nb::object self, Body body) {
  nb::object pending = G().write_batch.obj().attr("get")();
  if (!pending.is_none()) co_await send_gathered(self, pending);
  std::exception_ptr failed;
  nb::object result = co_await run_with_batch(nb::none(), std::move(body), failed);
  if (failed) std::rethrow_exception(failed);
  co_return result;
}

// Appends the stream entries (entry id, fields) as the steward's messages;
// an entry that cannot be read is logged ("Error parsing message ...") and
// skipped, its id added to `unreadable` when given.
void append_messages(nb::handle entries, nb::list& out, nb::list* unreadable = nullptr);
// Acknowledges the entries that can never be handled (unreadable ones).
Task<nb::object> settle_unreadable(nb::object self, nb::object topic, nb::object group, nb::list ids);

// ----------------------------------------------------------- pollers.cpp ----
// The pollers' native classes (_SettledEntries, _StreamAck), bound to the
// module at init.
void bind_pollers_support(nb::module_& m);

// ----------------------------------------------------------- reports.cpp ----
// Applies an observation-space discovery body; `prefix` names the handler in
// the log lines.
Task<nb::object> apply_discovery(nb::object self, nb::object body, const char* prefix);
// The episode's ledger from the table, created (and its outstanding reset
// settled) when the episode is new; none for an episode a training cycle
// took out of the table and replaced by a reset (a late report of it would
// otherwise open it again and send its simulator a step command for an
// episode it no longer plays). Call under episode_lock.
nb::object ledger_for(nb::handle self, nb::handle episodes, nb::handle episode_id, bool& created);
// Stores a half through the ledger (natively for the module's own class).
bool add_half(nb::handle ledger, nb::handle step, nb::handle data, bool skill);

// ----------------------------------------------------- complete_step.cpp ----
// The joined record of a step, from any ledger object (KeyError when absent).
nb::object record_of(nb::handle episode, nb::handle step);
// Whether a joined record ends its episode: a termination or truncation flag
// of either half, or the teacher's success at the top of the skill half.
bool step_ends_episode(nb::handle record);

// ---------------------------------------------------------- training.cpp ----
// Every simulator with a ledger in the table gets a fresh episode and the
// open episodes leave the table, as after an unsuccessful training cycle.
Task<nb::object> reset_open_episodes(nb::object self);

// ------------------------------------------------------------- stats.cpp ----
// Class-level operations set once the class exists.
void finish_stats(nb::handle steward_type);

// ---------------------------------------------------------- watchdog.cpp ----
// Keeping simulators playing.

// The simulator of an episode: the first non-empty "sim_id" among its stored
// simulator halves, then its skill halves (latest first), else "default".
nb::object simulator_of(nb::handle ledger);
// Remembers an episode as retired, so that its late reports are ignored
// (only the latest few thousand are kept). Call under episode_lock.
void remember_retired(nb::handle self, nb::handle episode_id);
// Takes an episode out of the table for good: remembered as retired, its
// ledger and outstanding reset dropped. Call under episode_lock.
void retire_episode(nb::handle self, nb::handle episode_id);
// The control messages the start-up handshake sent the skill node for a
// simulator, sent again to a node that lost them.
void remember_skill_configuration(nb::handle self, nb::handle sim_id, nb::handle messages);
// A reset sent to a simulator: the episode it plays from now on.
void note_reset(nb::handle self, nb::handle sim_id, nb::handle episode_id);
// An action forwarded to a simulator: it makes progress.
void note_progress(nb::handle self, nb::handle sim_id);
// A step report without an action, from a skill node that lost its
// configuration or model: true when the node was sent them again and the
// simulator reset; false leaves the report to the ordinary handling.
Task<nb::object> restart_for_unready_node(nb::object self, nb::object episode_id, nb::object sim_id,
                                          nb::object step);

}  // namespace episode_steward
