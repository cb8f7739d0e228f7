// Shared declarations of the episode steward module: module globals, the
// steward's own episode ledger, and the groups of steward operations that
// each source file adds to the class.
#pragma once

#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/args.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/interned_keys.hpp"
#include "vexor/bind/log_throttle.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/streams.hpp"
#include "vexor/bind/task.hpp"
#include "vexor/ledger/join_table.hpp"

#include <optional>
#include <string>

namespace episode_steward {

namespace nb = nanobind;
namespace vl = vexor::ledger;
using vexor::bind::is_dict;
using vexor::bind::Pinned;
using vexor::bind::Task;

inline constexpr const char* kModuleName = "vexor_train.v2.episode_steward";

using Keys = vexor::bind::InternedKeys;

struct Globals {
  Pinned module;       // this extension module: late look-ups of its names
  Pinned ledger_type;  // the steward's EpisodeLedger
  Pinned steward_type;
  // The writes a handler gathers (a list of (stream, fields)) while it runs:
  // a context variable, so each handler task sees only its own.
  Pinned write_batch;
  const Keys& k = vexor::bind::interned_keys();
};

Globals& G();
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
    if (held > 0) log().error(line.c_str(), std::forward<A>(a)..., held);
    else log().error(line.c_str(), std::forward<A>(a)...);
  } else {
    if (held > 0) log().warning(line.c_str(), std::forward<A>(a)..., held);
    else log().warning(line.c_str(), std::forward<A>(a)...);
  }
}
template <class... A>
void error_throttled(nb::handle self, const std::string& key, const char* fmt, A&&... a) {
  log_throttled<true>(self, key, fmt, std::forward<A>(a)...);
}

// The current wall-clock time (time.time, looked up at each reading).
double now();
// A member of the module's NumPy (its name "np"), read at each use.
inline nb::object np_attr(const char* name) { return G().module.obj().attr("np").attr(name); }

// -------------------------------------------------------------- helpers ----

// The layered lookup of a half: the payload's own entry when it has the key,
// else its result's entry, else `fallback`.
nb::object layered(nb::handle payload, nb::handle result, const Pinned& key, nb::handle fallback);
nb::object attr(nb::handle self, const char* name);
void set_attr(nb::handle self, const char* name, nb::handle value);
// The reset of a closed episode goes to this simulator: the first non-empty
// "sim_id" of the skill half, its result and the simulator half, else the
// simulator result's, else "default".
nb::object sim_id_of_halves(nb::handle sim, nb::handle skill);

// ------------------------------------------------------------ the ledger ----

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

// ------------------------------------------------- steward operations ----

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
// Class-level operations set once the class exists.
void finish_stats(nb::handle steward_type);
void bind_pollers_support(nb::module_& m);


}  // namespace episode_steward

namespace episode_steward {
// Applies an observation-space discovery body; `prefix` names the handler in
// the log lines.
Task<nb::object> apply_discovery(nb::object self, nb::object body, const char* prefix);
// The episode's ledger from the table, created (and its outstanding reset
// settled) when the episode is new; none for an episode a training cycle
// took out of the table and replaced by a reset (a late report of it would
// otherwise open it again and send its simulator a step command for an
// episode it no longer plays). Call under episode_lock.
nb::object ledger_for(nb::handle self, nb::handle episodes, nb::handle episode_id, bool& created);
// Keeps the ledgers that wait for their other half (no step joined, not
// complete) within the steward's max_episodes_in_memory, dropping the least
// recently updated of them other than `keep` with a throttled warning.
// Ledgers with a joined step and complete ones are never dropped here. Call
// under episode_lock when a ledger was added to `episodes`.
void bound_unjoined_ledgers(nb::handle self, nb::handle episodes, nb::handle keep);
// Stores a half through the ledger (natively for the module's own class).
bool add_half(nb::handle ledger, nb::handle step, nb::handle data, bool skill);
}  // namespace episode_steward

namespace episode_steward {
// The joined record of a step, from any ledger object (KeyError when absent).
nb::object record_of(nb::handle episode, nb::handle step);
// Whether a joined record ends its episode: a termination or truncation flag
// of either half, or the teacher's success at the top of the skill half.
bool step_ends_episode(nb::handle record);
// Sends the writes gathered in `batch` (a list of (stream, fields)) in one
// round trip: a pipeline, which keeps their order.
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
// skipped.
void append_messages(nb::handle entries, nb::list& out);

// Every simulator with a ledger in the table gets a fresh episode and the
// open episodes leave the table, as after an unsuccessful training cycle.
Task<nb::object> reset_open_episodes(nb::object self);

// The body of a stream message, which must be a JSON object (TypeError).
nb::object message_body(nb::handle message);
// The text of an ordinary failure (a Python Exception or a C++ error); a
// cancellation or any other BaseException is thrown on.
std::string ordinary_failure(std::exception_ptr failure);
}  // namespace episode_steward
