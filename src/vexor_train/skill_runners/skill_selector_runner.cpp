// The runner of a learned selector skill (SkillSelectorRunner): its policy
// picks one of the selector's children, and that child's runner produces the
// action the simulator receives. It is a SkillRunner whose sensor processing,
// mask, decision and post-processing are replaced to work on the children;
// the base flows call these replacements through the runner object.
//
// In one decision that is not for a skill group the chosen child decides
// twice: once inside the base decision's post-processing, once more here.
#include <string>
#include <vector>

#include "runner_kit.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"
#include "vexor/bind/unpack.hpp"

namespace nb = nanobind;
using namespace vexor::bind;
namespace rk = vexor::runners;

namespace {

// Lets a policy choose among child runners by position. Construction sizes a discrete action space
// by the number of children, and init builds the runners in the same order, so an action is
// directly an index into child_skill_runners. A decision starts in _execute, which runs the
// inherited decision, reduces its result to an index and then either returns that index to a skill
// group or asks the child at that position to act. The mask over the children is computed
// separately and placed in the policy's input by process_sim_sensors. The set-up, reset, decision
// and post-processing steps write telemetry records around their awaited work.
Globals G;
Pinned g_cls;  // the class as built, before decoration: super() starts here

constexpr const char* kCategory = "selector-processor";

// Adds the fixed category, so a caller gives only the step's name and fields. The fields are
// evaluated before the call, so a Python lookup inside them can raise at the place where the
// record is written.
void record(const char* category_sub, std::initializer_list<rk::Field> fields) {
  rk::sink(G, kCategory, category_sub, fields);
}

using rk::skill_name;
using rk::skill_of;
// Reaches the inherited version of an overridden method; calling the method on self instead would
// come straight back to the override.
nb::object base(nb::handle self) { return super_(g_cls.get(), self); }

// Keeps the order of the runners, so the position of a name in a record is the index that selects
// it. Before init the list is empty, and so is the result.
nb::list child_names(nb::handle runners) {
  nb::list names;
  for (nb::handle runner : runners) names.append(runner.attr("get_skill_name")());
  return names;
}

// ------------------------------------------------------------ set-up ---

void construct(nb::handle self, nb::handle context) {
  // Runs first because the lines below read context and sim_sensor_space from the object.
  base(self).attr("__init__")(context);
  nb::object ctx = self.attr("context");
  nb::object skill = ctx.attr("skill");
  // Another kind of skill is refused before the child nodes or the skill itself are changed by the
  // steps below.
  if (!isinstance(skill, G("SkillSelector"))) {
    raise(PyExc_Exception, "SkillSelectorRunner must be used with a SkillSelector, " +
                               py_str(skill.attr("get_name")()) + ", " + py_str(skill.type()));
  }
  // The chosen child is later handed the same sim_sensors as the selector, so its skill has to
  // describe its input with the same space. This is done before init makes the children's contexts
  // and runners.
  for (nb::handle name : skill.attr("get_children")()) {
    ctx.attr("agent").attr("get_node_by_name")(name).attr("set_sim_sensor_space")(
        self.attr("sim_sensor_space"));
  }
  // Three children give Discrete(3), whose actions 0, 1 and 2 are positions in get_children.
  nb::object action_space = G("vexor_spaces").attr("Discrete")(nb::len(skill.attr("get_children")()));
  self.attr("action_space") = action_space;
  skill.attr("set_action_space")(action_space);
  // The masks follow the selector's own space: when the skill hands this very
  // space back, init keeps the all-allowed mask, which would otherwise still
  // be the one of the skill's earlier action space.
  self.attr("action_mask_space") = action_space.attr("get_action_mask_space")();
  self.attr("no_action_mask") = action_space.attr("get_no_action_mask")();
  self.attr("child_skill_runners") = nb::list();
  // A model is created here only when the runner is neither training nor validating. It comes
  // after set_action_space, so the skill it is made from already carries the discrete space over
  // the children.
  if (!truthy(ctx.attr("is_training")) && !truthy(ctx.attr("is_validating"))) {
    self.attr("model") = G("skill_net").attr("create_model_from_skill")(skill);
  }
}

Task<nb::object> init(nb::object self) {
  co_await base(self).attr("init")();
  nb::object factory = rk::runner_factory();
  nb::object ctx = self.attr("context");
  nb::object skill = ctx.attr("skill");
  // Read once, so that the record and the runners are made from the same list of names.
  nb::object children = skill.attr("get_children")();
  record("init-start", {{"skill_name", skill.attr("get_name")()},
                        {"children", children},
                        {"action_space", as_str(self.attr("action_space"))},
                        {"is_training", ctx.attr("is_training")},
                        {"is_validating", ctx.attr("is_validating")}});
  // The factory's results are only collected in the loop and awaited together afterwards. Result i
  // must belong to name i, because action i is looked up at that position.
  std::vector<nb::object> creations;
  for (nb::handle name : children) {
    nb::object child_skill = ctx.attr("agent").attr("get_node_by_name")(name);
    creations.push_back(factory(rk::selector_child_context(G, ctx, child_skill)));
  }
  nb::object runners = co_await gather(creations);
  self.attr("child_skill_runners") = runners;
  // Set after the runners are stored. If the creation of a child fails, the exception passes this
  // line by and the list stays as the constructor left it.
  self.attr("_is_initialized") = true;
  // This list serves the closing record only: it shows which kind of runner the factory made for
  // each child.
  nb::list processors;
  for (nb::handle runner : runners) {
    nb::dict entry;
    entry["name"] = runner.attr("get_skill_name")();
    entry["type"] = nb::str(kind_name(runner).c_str());
    processors.append(entry);
  }
  record("init-complete", {{"skill_name", skill.attr("get_name")()}, {"child_processors", processors}});
  co_return nb::none();
}

Task<nb::object> reset(nb::object self) {
  // Taken once, so the record names the same runners that are reset. The children are reset before
  // the selector's own state, the reverse of the order in init.
  nb::object runners = self.attr("child_skill_runners");
  record("reset-start", {{"skill_name", skill_name(self)}, {"child_processors", child_names(runners)}});
  co_await rk::reset_all(runners);
  co_await base(self).attr("reset")();
  record("reset-complete", {{"skill_name", skill_name(self)}});
  co_return nb::none();
}

// ------------------------------------------------ sensors and the mask ---

Task<nb::object> process_sim_sensors(nb::object self, nb::object obs, nb::object sim_action_mask,
                                     nb::object previous_action) {
  // The base returns a pair. Only the action_mask entry of its first item is replaced; the second
  // item passes through and is what the new mask is computed from.
  nb::object sensed = co_await base(self).attr("process_sim_sensors")(obs, sim_action_mask, previous_action);
  auto [sensors_filtered, vexor_obs] = unpack<2>(sensed);
  // The selector's own mask, as combined (the base fitted its copy to the action space).
  sensors_filtered["action_mask"] =
      co_await self.attr("compute_action_mask")(vexor_obs, sim_action_mask, previous_action);
  co_return nb::make_tuple(sensors_filtered, vexor_obs);
}

// Combines two masks over the children: one worked out from the previous action and the skill, the
// other asked of the teacher. The simulator's mask is left out because an entry here stands for a
// child and not for a simulator action; that mask still reaches the chosen child when it decides.
Task<nb::object> compute_action_mask(nb::object self, nb::object vexor_obs, nb::object /*sim_action_mask*/,
                                     nb::object previous_action) {
  nb::object space_kit = G("space_kit");
  nb::object selector_mask = space_kit.attr("compute_selector_action_mask")(previous_action, skill_of(self));
  nb::object teacher_mask =
      co_await self.attr("teacher").attr("compute_action_mask")(vexor_obs, previous_action);
  // The fallback has to come before the conversion below: numpy cannot turn None into an int8
  // array and would raise.
  teacher_mask = rk::or_no_action_mask(teacher_mask, self);
  nb::object int8 = G("np").attr("int8");
  // A teacher may answer with a plain list: [1, 0, 1] becomes an int8 array here. An array is left
  // alone at this step and gets its element type from make_np_array, so both masks have the same
  // type when they are combined.
  if (!isinstance(teacher_mask, G("np").attr("ndarray")))
    teacher_mask = G("np").attr("array")(teacher_mask, int8);
  teacher_mask = space_kit.attr("make_np_array")(teacher_mask, nb::arg("dtype") = int8);
  selector_mask = space_kit.attr("make_np_array")(selector_mask, nb::arg("dtype") = int8);
  co_return rk::combine_masks_reported(G, teacher_mask, "selector_mask", selector_mask,
                                       /*teacher_first=*/false);
}

// ---------------------------------------------------- decision and routing ---

Task<nb::object> execute(nb::object self, nb::object sim_sensors, nb::object sim_action_mask,
                         nb::object explore, nb::object /*is_coordinated*/, nb::object /*previous_action*/,
                         nb::object return_as_teacher_dict) {
  nb::object ctx = self.attr("context");
  // The runners and their count are held for the whole decision, so the range test, the records
  // and the lookup speak of the same list.
  nb::object runners = self.attr("child_skill_runners");
  nb::object n = nb::int_(nb::len(runners));
  record("execute-start", {{"skill_name", skill_name(self)},
                           {"explore", explore},
                           {"for_skill_group", ctx.attr("for_skill_group")},
                           {"return_as_teacher_dict", return_as_teacher_dict},
                           {"num_children", n},
                           {"children", child_names(runners)}});

  bool as_dict = truthy(return_as_teacher_dict);
  // The selector decides with fixed settings: the caller's explore goes into the start record and
  // no further, and the caller's coordination flag and previous action are not used. During this
  // call the base comes back to process_action on this object, which needs the child runners in
  // place.
  nb::object decided = co_await base(self).attr("_execute")(
      sim_sensors, sim_action_mask, nb::arg("explore") = false, nb::arg("is_coordinated") = false,
      nb::arg("previous_action") = nb::none(), nb::arg("return_as_teacher_dict") = return_as_teacher_dict);
  // In dictionary mode the choice sits under the key action, otherwise the result is the choice
  // itself. After this line both modes work with the same index until the return.
  nb::object index = rk::child_index(as_dict ? getitem(decided, "action") : decided);
  // The range is tested so that the choice can be recorded before it is used. With 3 children,
  // index 3 is recorded as OUT_OF_RANGE, and outside a skill group the lookup further down then
  // fails with the record already written.
  nb::object selected = lt(index, n) ? nb::object(getitem(runners, index).attr("get_skill_name")())
                                     : nb::object(nb::str("OUT_OF_RANGE"));
  record("execute-selector-decided", {{"skill_name", skill_name(self)},
                                      {"selected_index", index},
                                      {"selected_child", selected},
                                      {"for_skill_group", ctx.attr("for_skill_group")}});
  // A skill group gets the bare index in both modes, even when a teacher dictionary was asked for,
  // and the child is not run again here.
  if (truthy(ctx.attr("for_skill_group"))) co_return index;

  nb::object child = getitem(runners, index);
  // Only the sensors and the simulator's mask are handed on, so the child uses its own defaults
  // for exploration, coordination and the form of its result. The request for a teacher dictionary
  // is answered with the selector's dictionary, not the child's.
  nb::object child_action = co_await child.attr("_execute")(sim_sensors, sim_action_mask);
  record("execute-complete", {{"skill_name", skill_name(self)},
                              {"selected_index", index},
                              {"selected_child", child.attr("get_skill_name")()},
                              {"child_action", child_action},
                              {"return_mode", nb::str(as_dict ? "teacher_dict" : "action")}});
  if (!as_dict) co_return child_action;
  // The selector's choice under action is overwritten, so it is kept under a key of its own. If
  // child 1 answers 0.4, the caller finds action 0.4 and top_selector_action 1.
  decided["action"] = child_action;
  decided["top_selector_action"] = index;
  co_return decided;
}

// Replaces the policy's choice by something the simulator can carry out. The inherited
// post-processing yields the index, the runner at that index decides, and the pair keeps both:
// choosing child 2 returns the child's action first and 2 second.
Task<nb::object> process_action(nb::object self, nb::object sim_sensors, nb::object vexor_obs,
                                nb::object action, nb::object sim_action_mask, nb::object unsquash_action) {
  nb::object runners = self.attr("child_skill_runners");
  record("process-action-start", {{"skill_name", skill_name(self)},
                                  {"raw_selector_action", action},
                                  {"num_children", nb::int_(nb::len(runners))}});
  nb::object selector_action = co_await base(self).attr("process_action")(
      sim_sensors, vexor_obs, action, sim_action_mask, nb::arg("unsquash_action") = unsquash_action);
  // Used as the index as it stands: it must already be one.
  nb::object child = getitem(runners, selector_action);
  nb::object child_name = child.attr("get_skill_name")();
  record("process-action-child-selected", {{"skill_name", skill_name(self)},
                                           {"selected_index", selector_action},
                                           {"selected_child", child_name},
                                           {"selected_child_type", nb::str(kind_name(child).c_str())}});
  // The child starts from the simulator's own sensors and mask, not from the observation prepared
  // for the selector, since it does its own processing. A child that is itself a selector routes
  // the decision further down through this same call.
  nb::object child_action = co_await child.attr("_execute")(
      sim_sensors, sim_action_mask, nb::arg("explore") = false, nb::arg("is_coordinated") = false,
      nb::arg("previous_action") = nb::none());
  record("process-action-complete", {{"skill_name", skill_name(self)},
                                     {"selector_action", selector_action},
                                     {"selected_child", child_name},
                                     {"child_action", child_action}});
  co_return nb::make_tuple(child_action, selector_action);
}

constexpr const char* kClassDoc =
    "Runner of a learned selector skill.\n"
    "\n"
    "Its action space is Discrete(number of children); action i picks the\n"
    "runner of the i-th child name, built in `init` through make_skill_runner.\n"
    "`process_action` returns the pair (child action, processed selector action);\n"
    "`_execute` returns the chosen child's action, the teacher dictionary with\n"
    "the child's action and `top_selector_action`, or, for a skill group, the\n"
    "child index. The selector's mask combines the agent package's mask over\n"
    "the children with the teacher's.";

}  // namespace

NB_MODULE(skill_selector_runner, m) {
  m.doc() = "The runner of a learned selector: its policy picks the child whose runner acts.";
  // The functions above ask G for names such as SkillSelector, space_kit and np. Binding it to
  // this module lets the attributes set below answer them, so a new name used there needs an
  // attribute here.
  G.bind(m);
  m.attr("SkillRunner") = late("vexor_train.skill_runners.skill_runner", "SkillRunner");
  m.attr("SkillSelector") = late("vexor_core.agent.skill", "SkillSelector");
  m.attr("skill_net") = import("vexor_train.model.skill_net");
  m.attr("vexor_spaces") = import("vexor_core.spaces");
  m.attr("space_kit") = import("vexor_core.utils.space_kit");
  m.attr("np") = import("numpy");
  m.attr("telemetry_historian") = late("vexor_core.singletons.telemetry_historian", "telemetry_historian");
  m.attr("ensure_cls_is_initialized") =
      late("vexor_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
  m.attr("SkillRunnerContext") =
      late("vexor_core.networking.config.skill_runner_context", "SkillRunnerContext");

  PyClass cls(m, "SkillSelectorRunner", {m.attr("SkillRunner")});
  cls.doc(kClassDoc)
      .def("__init__", &construct, nb::arg("context"))
      .def_async("init", &init)
      .def_async("reset", &reset)
      .def_async("process_action", &process_action, nb::arg("sim_sensors"), nb::arg("vexor_obs"),
                 nb::arg("action"), nb::arg("sim_action_mask") = nb::none(),
                 nb::arg("unsquash_action") = false)
      .def_async("_execute", &execute, nb::arg("sim_sensors"), nb::arg("sim_action_mask") = nb::none(),
                 nb::arg("explore") = false, nb::arg("is_coordinated") = false,
                 nb::arg("previous_action") = nb::none(), nb::arg("return_as_teacher_dict") = false)
      .def_async("process_sim_sensors", &process_sim_sensors, nb::arg("obs"),
                 nb::arg("sim_action_mask") = nb::none(), nb::arg("previous_action") = nb::none())
      .def_async("compute_action_mask", &compute_action_mask, nb::arg("vexor_obs"),
                 nb::arg("sim_action_mask"), nb::arg("previous_action"));
  g_cls = cls.finish();
  // The module attribute becomes whatever the decorator returns, and that is the class which
  // callers get and which is documented below. super() keeps starting from g_cls.
  m.attr("SkillSelectorRunner") = m.attr("ensure_cls_is_initialized")(g_cls.get());
  vexor::bind::document(m.attr("SkillSelectorRunner"),
                        {{"init", "Coroutine: set up the selector's policy and one runner per child."},
                         {"reset", "Coroutine: reset the selector and every child runner."},
                         {"process_action", "Coroutine: the chosen child's action for the simulator."},
                         {"process_sim_sensors",
                          "Coroutine: (policy observation, action mask) of the selector from the "
                          "simulator's sensors."},
                         {"compute_action_mask", "Coroutine: the mask of the children that may be chosen."}});
}
