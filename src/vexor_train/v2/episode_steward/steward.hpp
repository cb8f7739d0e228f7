// Shared declarations of the episode steward module: module globals, the
// steward's own episode ledger, and the groups of steward operations that
// each source file adds to the class.
#pragma once

#include "vexor/bind/common.hpp"
#include "vexor/bind/interned_keys.hpp"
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
using vexor::bind::Pinned;
using vexor::bind::Task;

inline constexpr const char* kModuleName = "vexor_train.v2.episode_steward";

using Keys = vexor::bind::InternedKeys;

struct Globals {
  Pinned module;       // this extension module: late look-ups of its names
  Pinned ledger_type;  // the steward's EpisodeLedger
  Pinned steward_type;
  Pinned event_message;  // vexor_core.networking.event_base.EventMessage
  Pinned np_asarray, np_float32, np_int64, np_bool, np_object_dtype, np_generic, np_stack;
  Pinned numbers_real;
  Pinned threading_rlock, threading_thread, threading_event;
  const Keys& k = vexor::bind::interned_keys();
};

Globals& G();
vexor::bind::Logger& log();

// The current wall-clock time (time.time, looked up at each reading).
double now();

// -------------------------------------------------------------- helpers ----

bool is_dict(nb::handle v);
// The layered lookup of a half: the payload's own entry when it has the key,
// else its result's entry, else `fallback`.
nb::object layered(nb::handle payload, nb::handle result, const Pinned& key, nb::handle fallback);
// An integer argument: an int unchanged, any other number truncated,
// anything else refused with a TypeError naming the argument.
nb::object integer_arg(nb::handle value, const char* arg_name);
nb::object text_arg(nb::handle value, const char* arg_name, bool none_ok);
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
// settled) when the episode is new. Call under episode_lock.
nb::object ledger_for(nb::handle self, nb::handle episodes, nb::handle episode_id, bool& created);
// Stores a half through the ledger (natively for the module's own class).
bool add_half(nb::handle ledger, nb::handle step, nb::handle data, bool skill);
}  // namespace episode_steward

namespace episode_steward {
// The joined record of a step, from any ledger object (KeyError when absent).
nb::object record_of(nb::handle episode, nb::handle step);
// Whether a joined record ends its episode: a termination or truncation flag
// of either half, or the teacher's success at the top of the skill half.
bool step_ends_episode(nb::handle record);
// The body of a stream message, which must be a JSON object (TypeError).
nb::object message_body(nb::handle message);
// The text of an ordinary failure (a Python Exception or a C++ error); a
// cancellation or any other BaseException is thrown on.
std::string ordinary_failure(std::exception_ptr failure);
}  // namespace episode_steward
