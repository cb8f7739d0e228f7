// Pieces every skill runner shares: its telemetry records, the mask step
// (one mask from the teacher's and another, reported as "step-mask"), the
// teacher dictionaries of the learned, controller and coordinated runners,
// and the creation of child runners through the package's factory.
//
// Collaborators are the calling module's globals, read at each use, so a
// test or a subclass can replace them on that module.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/task.hpp"
#include "vexor/bind/telemetry.hpp"

namespace vexor::runners {

namespace nb = nanobind;
using vexor::bind::Globals;

// One entry of a telemetry record's data, in the order given.
using Field = std::pair<const char*, nb::handle>;

// The keys are literals: each is made a Python string once (records are
// sent on every environment step).
inline nb::dict record_data(std::initializer_list<Field> fields) {
  nb::dict data;
  for (const auto& [key, value] : fields) {
    if (PyDict_SetItem(data.ptr(), vexor::bind::interned(key).ptr(), value.ptr()) != 0)
      throw nb::python_error();
  }
  return data;
}

// One record to the historian the module's `telemetry_historian` name holds
// now; a failure propagates.
inline void sink(const Globals& G, const char* category, const char* category_sub,
                 std::initializer_list<Field> fields) {
  vexor::bind::emit_telemetry_to(G("telemetry_historian"), category, category_sub, record_data(fields));
}

// The runner's skill, and that skill's name, asked of the skill now.
inline nb::object skill_of(nb::handle runner) { return runner.attr("context").attr("skill"); }
inline nb::object skill_name(nb::handle runner) { return skill_of(runner).attr("get_name")(); }

// type(obj).__name__, or None for None.
inline nb::object class_name_or_none(nb::handle obj) {
  if (obj.is_none()) return nb::none();
  return nb::str(vexor::bind::kind_name(obj).c_str());
}

// ------------------------------------------------------------ mask step ---

// `mask`, or the runner's all-allowed mask when there is none.
inline nb::object or_no_action_mask(nb::handle mask, nb::handle runner) {
  return mask.is_none() ? nb::object(runner.attr("no_action_mask")) : nb::borrow(mask);
}

// space_kit.combine_masks of the two masks (the teacher's first or second)
// and the "step-mask" record: teacher mask, the other mask under its own
// key, combined mask.
inline nb::object combine_masks_reported(const Globals& G, nb::handle teacher_mask, const char* other_key,
                                         nb::handle other_mask, bool teacher_first) {
  nb::object combine = G("space_kit").attr("combine_masks");
  nb::object combined = teacher_first ? combine(teacher_mask, other_mask) : combine(other_mask, teacher_mask);
  sink(G, "base-skill-env", "step-mask",
       {{"teacher_mask", teacher_mask}, {other_key, other_mask}, {"combined_mask", combined}});
  return combined;
}

// ---------------------------------------------------- teacher dictionaries ---

// A learned runner's record of one decision; the reward becomes a float.
inline nb::dict learned_teacher_dict(nb::handle state, nb::handle raw_action, nb::handle action,
                                     nb::handle reward, nb::handle success, nb::handle terminated) {
  nb::dict d;
  d["state"] = state;
  d["raw_action"] = raw_action;
  d["action"] = action;
  d["reward"] = vexor::bind::py_float(reward);
  d["success"] = success;
  d["terminated"] = terminated;
  return d;
}

// A controller's record: its action and sensors with a neutral score.
inline nb::dict controller_teacher_dict(nb::handle action, nb::handle state) {
  nb::dict d;
  d["action"] = action;
  d["state"] = state;
  d["reward"] = nb::int_(0);
  d["done"] = nb::bool_(false);
  d["terminated"] = nb::bool_(false);
  d["success"] = nb::bool_(false);
  return d;
}

// The keys a coordinated group collects from each member's dictionary.
inline constexpr const char* kJointKeys[] = {"state", "action", "reward", "terminated", "success"};

// A coordinated group's record: one empty mapping per collected key.
inline nb::dict joint_teacher_dict() {
  nb::dict d;
  for (const char* key : kJointKeys) d[key] = nb::dict();
  return d;
}

// Files a member's dictionary into the group's record under the member name,
// key by key in the fixed order (a missing key fails there).
inline void add_member_entries(nb::handle joint, nb::handle member_name, nb::handle member_dict) {
  for (const char* key : kJointKeys) {
    nb::object value = vexor::bind::getitem(member_dict, key);
    joint[key][member_name] = value;
  }
}

// ------------------------------------------------------- child runners ---

// The package's runner factory, read now (not when the module loaded).
inline nb::object runner_factory() {
  return vexor::bind::late("vexor_train.skill_runners", "make_skill_runner");
}

// The context of a selector's child: the parent's agent, network manager and
// validating flag, never training; every other field keeps its default.
inline nb::object selector_child_context(const Globals& G, nb::handle context, nb::handle child_skill) {
  return G("SkillRunnerContext")(nb::arg("agent") = context.attr("agent"), nb::arg("skill") = child_skill,
                                 nb::arg("network_mgr") = context.attr("network_mgr"),
                                 nb::arg("is_training") = false,
                                 nb::arg("is_validating") = context.attr("is_validating"));
}

// Resets every runner of `runners` concurrently; the awaitable completes
// when all have (the first failure is raised, the others run on).
inline nb::object reset_all(nb::handle runners) {
  std::vector<nb::object> resets;
  for (nb::handle runner : runners) resets.push_back(runner.attr("reset")());
  return vexor::bind::gather(resets);
}

// The child index in a selector's action: the second item of a tuple (a
// selector action pair, or a controller's tuple), else the action itself, as
// int() reads it (a real number truncates toward zero).
inline nb::object child_index(nb::handle action) {
  if (PyTuple_Check(action.ptr())) return vexor::bind::py_int(vexor::bind::getitem(action, nb::int_(1)));
  return vexor::bind::py_int(action);
}

// Resets each perceptor in turn. One that fails to reset (an Exception, not
// a cancellation) keeps neither the others nor the runner from a new episode.
inline vexor::bind::Task<nb::object> reset_perceptors(nb::object perceptors) {
  for (nb::handle perceptor : perceptors) {
    try {
      co_await perceptor.attr("reset")();
    } catch (nb::python_error& e) {
      if (!vexor::bind::is_exception(e)) throw;
    }
  }
  co_return nb::none();
}

// ---------------------------------------------------------- class set-up ---

// Wraps each named method of `cls` in the agent package's initialisation
// guard, as decorating it in the class body would.
inline void guard_methods(nb::handle cls, nb::handle guard, std::initializer_list<const char*> names) {
  nb::object own = cls.attr("__dict__");
  for (const char* name : names) nb::setattr(cls, name, guard(vexor::bind::getitem(own, name)));
}

}  // namespace vexor::runners
