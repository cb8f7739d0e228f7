// Shared declarations of the legacy episode steward: module globals, small
// accessors of the steward's instance state, and the groups of operations
// that each source file adds to the class.
#pragma once

#include <exception>
#include <string>

#include "vexor/bind/args.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/lock_hold.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"

namespace legacy {

namespace nb = nanobind;
using vexor::bind::ordinary_failure;
using vexor::bind::Pinned;
using vexor::bind::Task;

inline constexpr const char* kModuleName = "vexor_train.networking.episode_steward_legacy";
inline constexpr const char* kTrainingResultsTopic = "vexor.ppo.training_results";

struct ModuleState {
  vexor::bind::Globals names;  // this module's names, read at each use
  Pinned ledger_type;
  Pinned steward_type;
};
ModuleState& G();
// A module-level name (a collaborator such as PPOConfig or JsonEncoder), read
// at each use so that a replaced name is the one called.
inline nb::object named(const char* name) { return G().names(name); }
const vexor::bind::ModuleLogger& log();

double now();
nb::object attr(nb::handle self, const char* name);
void set_attr(nb::handle self, const char* name, nb::handle value);
bool flag(nb::handle self, const char* name);
// d.get(key) of a dict (None when absent or when `d` is not a dict at all).
nb::object dict_value(nb::handle d, const char* key);
bool dict_has(nb::handle d, const char* key);
// dict(d): a shallow copy of a dict.
nb::dict copy_dict(nb::handle d);
bool is_set(nb::handle v);  // present and true
// A half's result: its "result" entry when set, otherwise the half itself.
nb::object result_of(nb::handle half);
// A half of a joined record ("sim_data"/"skill_data"), an empty dict when absent.
nb::object half_of(nb::handle record, const char* key);
// The first non-None among the four places of a policy action.
nb::object policy_action(nb::handle skill_half);
std::string text(nb::handle v);  // str(v)
// Held threading lock (released when the holder ends).
using Hold = vexor::bind::LockHold;

// Copies an entry to "<topic>.dead_letter" with its error, then acknowledges it.
Task<nb::object> dead_letter(nb::object self, nb::object topic, nb::object group, nb::object message_id,
                             nb::object fields, std::string error);

// After a cycle: forwards (episode, step, record) entries one after another,
// counting and publishing those the complete-step handling skipped.
Task<nb::object> forward_pending(nb::object self, nb::object pending);
// The latest joined steps skipped while a cycle ran and not forwarded yet.
nb::list collect_skipped_steps(nb::handle self);

// After its handler: acknowledges the entry, or dead-letters it when the
// handler reported a failure.
Task<nb::object> settle_message(nb::object self, nb::object msg, nb::object topic, nb::object group);

// Drops ledgers from the episode table until `room` more fit within its limit.
void keep_episode_limit(nb::handle self, long long room);

// ---------------------------------------------------- groups of operations
void define_settings(vexor::bind::PyClass& cls);
void define_streams(vexor::bind::PyClass& cls);
void define_run_loop(vexor::bind::PyClass& cls);
void define_upkeep(vexor::bind::PyClass& cls);
void define_commands(vexor::bind::PyClass& cls);
void define_handlers(vexor::bind::PyClass& cls);
void define_steps(vexor::bind::PyClass& cls);
void define_ppo_setup(vexor::bind::PyClass& cls);
void define_training(vexor::bind::PyClass& cls);
void bind_ledger(nb::module_& m);

// Calls through the instance, so a replaced method is honoured.
template <class... A>
nb::object call(nb::handle self, const char* name, A&&... a) {
  return self.attr(name)(std::forward<A>(a)...);
}

}  // namespace legacy
