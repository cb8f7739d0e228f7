// The runner of a coordinated skill: one member runner per member, driven
// together under the skill's coach, presented to its holder as one runner
// whose sensors, actions and verdicts are mappings by member name.
//
// The set runner (one member per child skill, keyed by skill name) and the
// population runner (`get_amount()` members per population, keyed by the
// member runner's name "<population>-<n>") are twins: the same operations on
// the same values in the same order. They differ only in what `Kind` says:
// how members are made and named, the telemetry the set reports, the name
// of the ignored unsquash flag, and the joint action space.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runner_kit.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"
#include "vexor/bind/unpack.hpp"

namespace vexor::runners::coordinated {

namespace nb = nanobind;
using namespace vexor::bind;

// The strings are plain pointers that are not owned here, so they must outlive the module, as
// literals do.
struct Kind {
  const char* class_name;
  // Looked up by name at each construction, so it has to match one of the two skill class
  // attributes that `define` sets for this kind.
  const char* skill_class;       // module global naming the required skill class
  const char* kind_message;      // start of the error for any other skill
  const char* unsquash_keyword;  // the name of process_action's last parameter
  bool is_set;                   // members per child skill; reports telemetry
};

// One per module: its globals, its class and its kind.
struct Module {
  // The bound methods keep a raw pointer to this object. It must stay at the same address for as
  // long as the class can be used, so it cannot be a local variable.
  Kind kind;
  Globals G;
  // Filled at the end of `define`. The constructor and `execute` need it to find the base class,
  // so no instance can be built earlier.
  Pinned cls;
};

constexpr const char* kSetCategory = "coordinated-set-processor";

// Telemetry of the set runner; the population reports its own single record.
inline void set_record(const Module& M, const char* sub, std::initializer_list<Field> fields) {
  // For a population nothing is sent, yet the caller has already evaluated every field by then.
  // Field expressions must therefore be valid for both kinds.
  if (M.kind.is_set) sink(M.G, kSetCategory, sub, fields);
}

inline nb::list member_names(nb::handle self) {
  return vexor::bind::as_list(self.attr("skill_runners").attr("keys")());
}

// The members as (name, runner), in mapping order, taken now: the loops
// below await between members.
inline std::vector<std::pair<nb::object, nb::object>> members(nb::handle self) {
  // Each pair holds its own references, so a member stays alive through an await even if the
  // mapping is changed in the meantime.
  std::vector<std::pair<nb::object, nb::object>> out;
  for (nb::handle item : self.attr("skill_runners").attr("items")()) out.emplace_back(item[0], item[1]);
  return out;
}

// The keys of a dictionary, or the printed name of any other value's type.
inline nb::object keys_or_type(nb::handle value) {
  // Serves telemetry only. A value that is not a dictionary is described by its type here and is
  // left for the later lookup by member name to reject.
  if (vexor::bind::is_dict(value)) return vexor::bind::as_list(value.attr("keys")());
  return vexor::bind::as_str(value.type());
}

// -------------------------------------------------- construction and init ---

inline void construct(const Module& M, nb::handle self, nb::handle context) {
  // The base constructor must run first, because the context is read back from `self` on the next
  // line.
  super_(M.cls.get(), self).attr("__init__")(context);
  nb::object skill = self.attr("context").attr("skill");
  if (!isinstance(skill, M.G(M.kind.skill_class))) {
    raise(PyExc_Exception,
          std::string(M.kind.kind_message) + py_str(skill.attr("get_name")()) + ", " + py_str(skill.type()));
  }
  // The first call returns the coach's class and the second creates the instance.
  self.attr("coach") = skill.attr("get_impl_cls")()();
  // Holds no members until `init` has run, so loops over the members do nothing before then.
  self.attr("skill_runners") = nb::dict();
}

// Starts one creation per member, in member order, without awaiting any.
inline std::vector<nb::object> start_members(const Module& M, nb::handle factory, nb::handle ctx) {
  // The result keeps the order of the skills, and within a population the order of the numbers.
  // `init` hands the whole list to `gather`, so the creations are awaited together and not one
  // after the other.
  std::vector<nb::object> creations;
  nb::object skill = ctx.attr("skill");
  if (M.kind.is_set) {
    for (nb::handle child : skill.attr("get_skills")()) {
      creations.push_back(
          factory(M.G("SkillRunnerContext")(nb::arg("agent") = ctx.attr("agent"), nb::arg("skill") = child,
                                            nb::arg("is_training") = ctx.attr("is_training"),
                                            nb::arg("is_validating") = ctx.attr("is_validating"))));
    }
    return creations;
  }
  for (nb::handle population : skill.attr("get_skills")()) {
    // An amount is an integer, as range() takes it.
    PyObject* index = PyNumber_Index(population.attr("get_amount")().ptr());
    // A null result means that Python has already set an error, for example for an amount of 2.5,
    // and throwing python_error passes that error on.
    if (!index) throw nb::python_error();
    // PyNumber_Index returns a new reference, so it is taken over with `steal`; borrowing it would
    // leak the integer.
    long long amount = as_int(nb::steal(index));
    // Numbering starts at 1: a population "guard" with an amount of 3 gives "guard-1", "guard-2"
    // and "guard-3". An amount of 0 or less creates no member.
    for (long long i = 1; i <= amount; ++i) {
      std::string name = py_str(population.attr("get_name")()) + "-" + std::to_string(i);
      creations.push_back(factory(M.G("SkillRunnerContext")(
          nb::arg("agent") = ctx.attr("agent"), nb::arg("skill") = population.attr("get_skill")(),
          nb::arg("is_training") = ctx.attr("is_training"),
          nb::arg("is_validating") = ctx.attr("is_validating"), nb::arg("is_coordinated_population") = true,
          nb::arg("name") = name)));
    }
  }
  return creations;
}

inline Task<nb::object> init(const Module* M, nb::object self) {
  // Object parameters of the coroutines here are taken by value, so the coroutine owns them while
  // it is suspended. A handle could outlive the object it points to.
  nb::object factory = runner_factory();
  nb::object ctx = self.attr("context");
  if (M->kind.is_set) {
    // The names come from the skill itself, since no runner exists yet that could be asked.
    nb::list child_skills;
    for (nb::handle child : ctx.attr("skill").attr("get_skills")())
      child_skills.append(child.attr("get_name")());
    set_record(*M, "init-start",
               {{"skill_name", skill_name(self)},
                {"child_skills", child_skills},
                {"is_training", ctx.attr("is_training")},
                {"is_validating", ctx.attr("is_validating")},
                {"coach_type", nb::str(kind_name(self.attr("coach")).c_str())}});
  }
  nb::dict runners;
  // The new dictionary is installed before the await and filled after it. While the creations are
  // pending, or if one of them fails, the runner has no members and is not marked initialized.
  self.attr("skill_runners") = runners;
  nb::object made = co_await gather(start_members(*M, factory, ctx));
  // This name becomes the key under which each member finds its sensors and actions. Population
  // members can share one skill, so only the runner's own name tells them apart.
  const char* name_of = M->kind.is_set ? "get_skill_name" : "get_name";
  // If two runners report the same name, the later one replaces the earlier one.
  for (nb::handle runner : made) runners[runner.attr(name_of)()] = runner;
  self.attr("_is_initialized") = true;
  nb::dict processors;
  for (auto [name, runner] : members(self)) processors[name] = nb::str(kind_name(runner).c_str());
  set_record(*M, "init-complete", {{"skill_name", skill_name(self)}, {"child_processors", processors}});
  co_return nb::none();
}

// ------------------------------------------ reset, sensors, coach's action ---

inline Task<nb::object> reset(const Module* M, nb::object self) {
  set_record(*M, "reset-start", {{"skill_name", skill_name(self)}, {"child_skills", member_names(self)}});
  // Every episode starts with a fresh coach; the old one gets no call.
  self.attr("coach") = self.attr("context").attr("skill").attr("get_impl_cls")()();
  // The new coach is in place before the members are reset, so anything that looks it up during
  // this await sees the fresh one.
  co_await reset_all(self.attr("skill_runners").attr("values")());
  set_record(
      *M, "reset-complete",
      {{"skill_name", skill_name(self)}, {"coach_type", nb::str(kind_name(self.attr("coach")).c_str())}});
  co_return nb::none();
}

inline Task<nb::object> process_sim_sensors(const Module* M, nb::object self, nb::object sensors,
                                            nb::object sim_action_mask, nb::object previous_action) {
  set_record(*M, "process-sim-sensors-start",
             {{"skill_name", skill_name(self)},
              {"sensor_keys", keys_or_type(sensors)},
              {"child_skills", member_names(self)}});
  nb::dict sensors_dict, unfiltered_sensors_dict;
  // Members are awaited one after another in mapping order. Each gets only its own sensors, while
  // the action mask and the previous action are passed whole to every member.
  for (auto [name, runner] : members(self)) {
    // A member without an entry in `sensors` raises here and ends the call. Entries that belong to
    // no member are ignored.
    nb::object own = getitem(sensors, name);
    nb::object sensed = co_await runner.attr("process_sim_sensors")(own, sim_action_mask, previous_action);
    sensors_dict[name] = getitem(sensed, nb::int_(0));
    unfiltered_sensors_dict[name] = getitem(sensed, nb::int_(1));
  }
  set_record(*M, "process-sim-sensors-complete",
             {{"skill_name", skill_name(self)},
              {"processed_sensor_keys", vexor::bind::as_list(sensors_dict.keys())}});
  co_return nb::make_tuple(sensors_dict, unfiltered_sensors_dict);
}

inline Task<nb::object> process_action(const Module* M, nb::object self, nb::object vexor_obs,
                                       nb::object action) {
  // The coach is read once, so the object named in the telemetry is also the one that transforms
  // the action, even if a reset happens in between. The members take no part in this call.
  nb::object coach = self.attr("coach");
  set_record(*M, "process-action-start",
             {{"skill_name", skill_name(self)},
              {"action", action},
              {"coach_type", nb::str(kind_name(coach).c_str())}});
  nb::object transformed = co_await coach.attr("transform_action")(vexor_obs, action);
  set_record(*M, "process-action-complete",
             {{"skill_name", skill_name(self)}, {"action_before", action}, {"action_after", transformed}});
  co_return transformed;
}

// A dictionary space of one space per member, asked of each member now.
inline nb::object joint_space(const Module& M, nb::handle self, const char* getter) {
  // The spaces are collected anew on every call and are empty as long as `init` has not created
  // the members.
  nb::dict spaces;
  for (auto [name, runner] : members(self)) spaces[name] = runner.attr(getter)();
  return M.G("vexor_spaces").attr("Dict")(spaces);
}

// ------------------------------------------------ joint execution and step ---

inline Task<nb::object> execute(const Module* M, nb::object self, nb::object sim_sensors,
                                nb::object sim_action_mask, nb::object explore, nb::object is_coordinated,
                                nb::object previous_action, nb::object return_as_teacher_dict) {
  set_record(*M, "execute-start",
             {{"skill_name", skill_name(self)},
              {"child_skills", member_names(self)},
              {"explore", explore},
              {"is_coordinated", is_coordinated},
              {"return_as_teacher_dict", return_as_teacher_dict},
              {"previous_action", previous_action},
              {"sim_sensors_keys", keys_or_type(sim_sensors)}});
  // The flag decides the shape of both the members' results and the return value: teacher
  // dictionaries when true, bare actions otherwise. It is evaluated once so that the two cannot
  // disagree.
  bool as_dict = truthy(return_as_teacher_dict);
  nb::dict joint_dict = as_dict ? joint_teacher_dict() : nb::dict();
  nb::dict joint_action;
  auto runners = members(self);
  // Without a previous action every member is given the same mapping of name to None, for two
  // members "a" and "b" {"a": None, "b": None}. Each member receives the full mapping and not just
  // its own entry.
  if (previous_action.is_none()) {
    nb::dict none_each;
    for (auto [name, runner] : runners) none_each[name] = nb::none();
    previous_action = none_each;
  }
  for (auto [name, runner] : runners) {
    nb::object own = getitem(sim_sensors, name);
    set_record(*M, "execute-child-start",
               {{"parent_skill", skill_name(self)},
                {"child_skill", name},
                {"child_processor_type", nb::str(kind_name(runner).c_str())},
                {"child_sim_sensors", own}});
    // Members are always told that they are coordinated; the caller's `is_coordinated` is only
    // reported. The coach transforms the joint action once after this loop.
    nb::object result =
        co_await runner.attr("_execute")(own, sim_action_mask, explore, nb::arg("is_coordinated") = true,
                                         nb::arg("previous_action") = previous_action,
                                         nb::arg("return_as_teacher_dict") = return_as_teacher_dict);
    if (as_dict) {
      // The member's whole result is merged under its name, and its action is also kept apart,
      // because the coach takes a mapping that contains only actions.
      add_member_entries(joint_dict, name, result);
      joint_action[name] = getitem(result, "action");
      set_record(*M, "execute-child-complete",
                 {{"parent_skill", skill_name(self)},
                  {"child_skill", name},
                  {"child_action", getitem(result, "action")},
                  {"child_reward", getitem(result, "reward")},
                  {"child_terminated", getitem(result, "terminated")},
                  {"child_success", getitem(result, "success")}});
    } else {
      joint_action[name] = result;
      set_record(*M, "execute-child-complete",
                 {{"parent_skill", skill_name(self)}, {"child_skill", name}, {"child_action", result}});
    }
  }
  // Runs after all members have answered, since the coach works on the complete joint action. It
  // is given the simulator's sensors as they came in, not values processed by the members.
  nb::object transformed = co_await self.attr("coach").attr("transform_action")(sim_sensors, joint_action);
  set_record(*M, "execute-complete",
             {{"skill_name", skill_name(self)},
              {"individual_actions", joint_action},
              {"coach_processed_actions", transformed}});
  if (!as_dict) co_return transformed;
  // Written last, so that "action" holds the coach's result and not what the members proposed.
  joint_dict["action"] = transformed;
  co_return joint_dict;
}

inline Task<nb::object> step(const Module* M, nb::object self, nb::object sim_sensors, nb::object sim_reward,
                             nb::object sim_terminated, nb::object truncated, nb::object info,
                             nb::object action) {
  set_record(*M, "step-start",
             {{"skill_name", skill_name(self)},
              {"child_skills", member_names(self)},
              {"sim_reward", sim_reward},
              {"sim_terminated", sim_terminated},
              {"truncated", truncated},
              {"action", action},
              {"sim_sensors_keys", keys_or_type(sim_sensors)}});
  nb::dict multi_sensors, multi_unfiltered_sensors, multi_reward, multi_success, multi_terminated,
      multi_truncated;
  // "__all__" is the verdict for the group and sits beside the member names in the same mappings,
  // so no member may carry that name. The starting value for success is replaced by the coach's
  // answer below.
  multi_truncated["__all__"] = false;
  multi_success["__all__"] = true;
  multi_terminated["__all__"] = false;

  for (auto [name, runner] : members(self)) {
    nb::object own_sensors = getitem(sim_sensors, name);
    nb::object own_action = getitem(action, name);
    // Every member gets the same simulator reward and end flags but only its own sensors and
    // action.
    nb::object stepped =
        co_await runner.attr("step")(own_sensors, sim_reward, sim_terminated, truncated, info, own_action);
    // Exactly six parts are expected, in the order in which this function returns its own. Parts 3
    // to 5 are the member's own verdicts, which go only to telemetry.
    std::vector<nb::object> result = unpack(stepped, 6);
    multi_sensors[name] = result[0];
    multi_unfiltered_sensors[name] = result[1];
    multi_reward[name] = result[2];
    // A member is never done, successful or truncated alone: the coach decides for the group.
    multi_success[name] = false;
    // The entry is still needed, because the closing loop sets true for the keys that are present.
    multi_terminated[name] = false;
    multi_truncated[name] = false;
    set_record(*M, "step-child-result",
               {{"parent_skill", skill_name(self)},
                {"child_skill", name},
                {"teacher_reward", result[2]},
                {"teacher_success", result[3]},
                {"teacher_terminated", result[4]},
                {"skill_truncated", result[5]}});
  }

  nb::object coach = self.attr("coach");
  // The coach sees the members' own rewards first, and its single result is then added to each.
  // Members with 1.0 and 2.0 and a coach reward of 0.5 end with 1.5 and 2.5.
  nb::object coach_reward = co_await coach.attr("compute_reward")(multi_sensors, action, multi_reward);
  for (nb::handle key : vexor::bind::as_list(multi_reward.keys()))
    multi_reward[key] = add(getitem(multi_reward, key), coach_reward);
  // Success and done are judged on the simulator's raw sensors, whereas the reward above was
  // computed from the sensors the members had processed.
  multi_success["__all__"] = co_await coach.attr("compute_success_criteria")(sim_sensors, action);
  nb::object done = co_await coach.attr("is_compute_done")(sim_sensors, action);
  // Either side can end the episode: a truthy answer from the coach is kept as it is, otherwise
  // the simulator's own flag decides.
  multi_terminated["__all__"] = truthy(done) ? done : sim_terminated;
  // The end of the group is the end of each member, so every entry turns true. The keys are copied
  // into a list before the values are rewritten.
  if (truthy(getitem(multi_terminated, "__all__"))) {
    for (nb::handle key : vexor::bind::as_list(multi_terminated.keys())) multi_terminated[key] = true;
  }
  multi_truncated["__all__"] = false;

  if (M->kind.is_set) {
    set_record(*M, "step-complete",
               {{"skill_name", skill_name(self)},
                {"coach_reward", coach_reward},
                {"multi_reward", multi_reward},
                {"multi_success", multi_success},
                {"multi_terminated", multi_terminated},
                {"multi_truncated", multi_truncated}});
  } else {
    // The population sends one record per step, whereas the set also reports each member's result.
    sink(M->G, "base-skill-env", "step",
         {{"multi_sensors", multi_sensors},
          {"multi_unfiltered_sensors", multi_unfiltered_sensors},
          {"multi_reward", multi_reward},
          {"multi_success", multi_success},
          {"multi_terminated", multi_terminated}});
  }
  co_return nb::make_tuple(multi_sensors, multi_unfiltered_sensors, multi_reward, multi_success,
                           multi_terminated, multi_truncated);
}

// ------------------------------------------------------------- the class ---

// Binds the module's names (in the order the module lists them) and builds
// the class, decorated, as the module's export.
inline void define(nb::module_& m, Module& M, const char* doc) {
  // The module's names must be bound before the class is built, because the base class, the coach
  // field and the decorator are read from them below.
  M.G.bind(m);
  m.attr("vexor_spaces") = import("vexor_core.spaces");
  m.attr("logger_util") = import("vexor_core.utils.logger");
  if (M.kind.is_set) {
    m.attr("SkillCoordinatedSet") =
        late("vexor_core.agent.skill.skill_coordinated.skill_coordinated_set", "SkillCoordinatedSet");
  } else {
    m.attr("SkillCoordinatedPopulation") =
        late("vexor_core.agent.skill.skill_coordinated.skill_coordinated_population",
             "SkillCoordinatedPopulation");
  }
  m.attr("SkillCoach") = late("vexor_core.agent.skill.skill_coach", "SkillCoach");
  m.attr("ensure_cls_is_initialized") =
      late("vexor_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
  m.attr("telemetry_historian") = late("vexor_core.singletons.telemetry_historian", "telemetry_historian");
  m.attr("SkillRunnerBase") = late("vexor_train.skill_runners.skill_runner_base", "SkillRunnerBase");
  m.attr("SkillRunnerContext") =
      late("vexor_core.networking.config.skill_runner_context", "SkillRunnerContext");
  // Has to follow the assignment of `logger_util`, through which the logger is made.
  m.attr("logger") = m.attr("logger_util").attr("get_logger")(m.attr("__name__"));

  // The lambdas capture this pointer and not the Module itself, so they see `cls` once it is
  // filled in after they were created.
  const Module* mp = &M;
  PyClass cls(m, M.kind.class_name, {m.attr("SkillRunnerBase")});
  cls.doc(doc)
      .field("coach", m.attr("SkillCoach"))
      .def(
          "__init__", [mp](nb::handle self, nb::handle context) { construct(*mp, self, context); },
          nb::arg("context"))
      .def_async("init", [mp](nb::object self) { return init(mp, self); })
      .def_async("reset", [mp](nb::object self) { return reset(mp, self); })
      .def_async(
          "process_action",
          [mp](nb::object self, nb::object, nb::object vexor_obs, nb::object action, nb::object, nb::object) {
            // The sensors, the action mask and the unsquash flag are accepted so that the call has
            // the expected signature, but they are not used. Only the observation and the action
            // reach the coach.
            return process_action(mp, self, vexor_obs, action);
          },
          nb::arg("sim_sensors"), nb::arg("vexor_obs"), nb::arg("action"),
          nb::arg("sim_action_mask") = nb::none(), nb::arg(M.kind.unsquash_keyword) = true)
      .def(
          "execute",
          [mp](nb::handle self, nb::handle obs, nb::handle sim_action_mask) {
            // Adds nothing to the base class's method and only fixes the parameter names and the
            // default. The work on the members is in `_execute`.
            return super_(mp->cls.get(), self).attr("execute")(obs, sim_action_mask);
          },
          nb::arg("obs"), nb::arg("sim_action_mask") = nb::none())
      .def_async(
          "_execute",
          [mp](nb::object self, nb::object sim_sensors, nb::object sim_action_mask, nb::object explore,
               nb::object is_coordinated, nb::object previous_action, nb::object return_as_teacher_dict) {
            return execute(mp, self, sim_sensors, sim_action_mask, explore, is_coordinated, previous_action,
                           return_as_teacher_dict);
          },
          nb::arg("sim_sensors"), nb::arg("sim_action_mask") = nb::none(), nb::arg("explore") = false,
          nb::arg("is_coordinated") = true, nb::arg("previous_action") = nb::none(),
          nb::arg("return_as_teacher_dict") = false)
      .def("get_skill_name", [](nb::handle self) { return skill_name(self); })
      .def("get_action_space",
           [mp](nb::handle self) -> nb::object {
             // The set takes the space that its skill declares, while the population builds one
             // from its members and so needs `init` to have run.
             if (mp->kind.is_set) return self.attr("context").attr("skill").attr("get_action_space")();
             return joint_space(*mp, self, "get_action_space");
           })
      .def("get_skill_sensor_space",
           [mp](nb::handle self) { return joint_space(*mp, self, "get_skill_sensor_space"); })
      .def_async(
          "process_sim_sensors",
          [mp](nb::object self, nb::object sensors, nb::object sim_action_mask, nb::object previous_action) {
            return process_sim_sensors(mp, self, sensors, sim_action_mask, previous_action);
          },
          nb::arg("sensors"), nb::arg("sim_action_mask") = nb::none(),
          nb::arg("previous_action") = nb::none())
      .def_async(
          "step",
          [mp](nb::object self, nb::object sim_sensors, nb::object sim_reward, nb::object sim_terminated,
               nb::object truncated, nb::object info, nb::object action) {
            return step(mp, self, sim_sensors, sim_reward, sim_terminated, truncated, info, action);
          },
          nb::arg("sim_sensors"), nb::arg("sim_reward"), nb::arg("sim_terminated"), nb::arg("truncated"),
          nb::arg("info"), nb::arg("action"))
      .def("get_teacher", [](nb::handle self) { return self.attr("coach"); })
      .def("get_skill", [](nb::handle self) -> nb::object { return self.attr("context").attr("skill"); });
  // The undecorated class is kept for the super calls, which need the class that the methods were
  // defined on.
  M.cls = cls.finish();
  // Callers import the decorated result under the class name. It replaces any earlier value of
  // that attribute, and the docs below are attached to this exported object.
  m.attr(M.kind.class_name) = m.attr("ensure_cls_is_initialized")(M.cls.get());
  document(
      m.attr(M.kind.class_name),
      {{"init", "Coroutine: build one runner per member and install the coach."},
       {"reset", "Coroutine: install a fresh coach and reset every member runner."},
       {"process_action",
        "Coroutine: every member's action passed through its runner, keyed by member name."},
       {"get_skill_name", "The coordinated skill's name."},
       {"get_action_space", "The coordinated skill's action space (a population's: per member)."},
       {"get_skill_sensor_space", "The members' sensor spaces keyed by member name."},
       {"process_sim_sensors", "Coroutine: every member's (observation, action mask), keyed by member name."},
       {"step", "Coroutine: step every member; the coach adds the group reward and the \"__all__\" verdict."},
       {"get_teacher", "The coach of the coordinated skill."},
       {"get_skill", "The coordinated skill this runner runs."}});
}

}  // namespace vexor::runners::coordinated
