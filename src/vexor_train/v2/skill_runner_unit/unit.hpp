// Shared declarations of the skill runner unit module.
//
// The unit is a real Python class whose state lives in the instance __dict__
// (hosts and tests read and replace its fields); its operations are C++ and
// call one another through the instance, so a replaced operation is honoured.
// The agent package (vexor_core) and RLlib are looked up at call time.
#pragma once

#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"
#include "vexor/bind/unpack.hpp"

namespace skill_runner_unit {

namespace nb = nanobind;
using vexor::bind::Late;
using vexor::bind::ModuleLogger;
using vexor::bind::Pinned;
using vexor::bind::PyClass;
using vexor::bind::Task;

inline constexpr const char* kModule = "vexor_train.v2.skill_runner_unit";

const ModuleLogger& log();
// This module (its settings and replaceable names are read through it).
nb::object module();

// ------------------------------------------------------------ outside ----

// vexor_core.utils.space_kit.<name>, read now.
nb::object space_kit(const char* name);
// vexor_core.spaces.<name>, read now.
nb::object vexor_spaces(const char* name);

// ------------------------------------------------------------ helpers ----

bool is_none(nb::handle v);
// The text of a value as str() gives it.
std::string text(nb::handle v);
// "True" / "False" as Python prints a truth value.
nb::object py_bool(bool v);
// The skill's name (context.skill.get_name()), asked afresh.
nb::object skill_name(nb::handle self);
// A context flag that may be missing (false when it is).
bool context_flag(nb::handle context, const char* name);
bool is_selector(nb::handle skill);

// --------------------------------------------------------- operations ----

void bind_schema(PyClass& cls);        // schema bundle, setters, init, observation spaces
void bind_resolution(PyClass& cls);    // teacher, controller, skill groups, selector children
void bind_sensors(PyClass& cls);       // sensor processing, masks, scoring step
void bind_policy_io(PyClass& cls);     // policy input, unbatching, coercion, mask flattening
void bind_step(PyClass& cls);          // compute_step and the controller step
void bind_model_update(PyClass& cls);  // update_model
void bind_reset(PyClass& cls);         // reset and process_action
void bind_module_functions(nb::module_& m);

// Builds the policy observation spaces from the unit's current schema for
// `action_mask_space`: a tuple (full sensor space, filtered sensor space,
// policy observation space), all None while there is no simulator sensor
// space. With `assign`, each field of the unit is written as soon as its
// value is known.
Task<nb::object> build_observation_spaces(nb::object self, nb::object action_mask_space, bool assign);

// The previous selector choice that applies to the step being computed.
nb::object previous_selector_action(nb::handle self);

}  // namespace skill_runner_unit
