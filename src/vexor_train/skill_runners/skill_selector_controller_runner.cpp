// The runner of a selector skill whose choice is programmed
// (SkillSelectorControllerRunner): a controller runner whose action is read
// as the index of a child skill, plus one child runner per child; the chosen
// child's runner produces the action that is returned.
#include <vector>

#include "runner_kit.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"

namespace nb = nanobind;
using namespace vexor::bind;
namespace rk = vexor::runners;

namespace {

// Each decision asks the programmed controller first, turns its action into a child index and,
// outside a skill group, lets the runner at that index produce the answer. Construction leaves an
// empty runner list, which init fills in the order of get_children, so a position in that list is
// what the index means. For this reason init has to finish before reset or _execute, and the
// module body wraps those two with ensure_is_initialized.
Globals G;
Pinned g_cls;

// Lets an override call the inherited version of itself. It depends on g_cls, so it can be used
// only after the module body has stored the finished class.
nb::object base(nb::handle self) { return super_(g_cls.get(), self); }

void construct(nb::handle self, nb::handle context) {
  base(self).attr("__init__")(context);
  self.attr("child_skill_runners") = nb::list();
}

Task<nb::object> init(nb::object self) {
  co_await base(self).attr("init")();
  nb::object factory = rk::runner_factory();
  nb::object ctx = self.attr("context");
  // The creations are collected first and awaited together. The results must keep the order of the
  // names: with children a, b and c, index 1 has to find the runner of b.
  std::vector<nb::object> creations;
  for (nb::handle name : ctx.attr("skill").attr("get_children")()) {
    nb::object child_skill = ctx.attr("agent").attr("get_node_by_name")(name);
    creations.push_back(factory(rk::selector_child_context(G, ctx, child_skill)));
  }
  self.attr("child_skill_runners") = co_await gather(creations);
  // Reached only when the base set-up and the creation of the child runners have succeeded; an
  // exception in either skips this line.
  self.attr("_is_initialized") = true;
  co_return nb::none();
}

Task<nb::object> reset(nb::object self) {
  co_await base(self).attr("reset")();
  // The whole list is reset, including children that were not chosen, and only after the
  // controller's own reset has finished.
  co_await rk::reset_all(self.attr("child_skill_runners"));
  co_return nb::none();
}

Task<nb::object> execute(nb::object self, nb::object sim_sensors, nb::object sim_action_mask,
                         nb::object explore, nb::object is_coordinated, nb::object previous_action,
                         nb::object return_as_teacher_dict) {
  bool as_dict = truthy(return_as_teacher_dict);
  // The controller decides with exploration off whatever the caller asked for; the caller's
  // explore goes to the child instead. The coordination flag and the previous action stop at the
  // controller.
  nb::object selection = co_await base(self).attr("_execute")(
      sim_sensors, sim_action_mask, nb::arg("explore") = false, nb::arg("is_coordinated") = is_coordinated,
      nb::arg("previous_action") = previous_action,
      nb::arg("return_as_teacher_dict") = return_as_teacher_dict);
  nb::object index;
  if (as_dict) {
    index = rk::child_index(getitem(selection, "action"));
    // The dictionary is changed in place, so a skill group that chose child 2 receives it with
    // action 2; without a dictionary it receives the bare 2.
    selection["action"] = index;
  } else {
    index = rk::child_index(selection);
    selection = index;
  }
  if (truthy(self.attr("context").attr("for_skill_group"))) co_return selection;

  nb::object child = getitem(self.attr("child_skill_runners"), index);
  // The child answers in the same form as the controller, which is why its action is read by key
  // in dictionary mode. The other entries returned are the controller's.
  nb::object result = co_await child.attr("_execute")(
      sim_sensors, sim_action_mask, explore, nb::arg("return_as_teacher_dict") = return_as_teacher_dict);
  if (!as_dict) co_return result;
  selection["action"] = getitem(result, "action");
  co_return selection;
}

constexpr const char* kClassDoc =
    "Runner of a selector skill chosen by a programmed controller.\n"
    "\n"
    "The controller's action (or the second item of a tuple action) is the\n"
    "index of a child; `_execute` runs that child's runner and returns its\n"
    "action, or the controller's teacher dictionary carrying the child's\n"
    "action. For a skill group it returns the index without running a child.";

}  // namespace

NB_MODULE(skill_selector_controller_runner, m) {
  m.doc() = "The runner of a selector whose choice of child is programmed.";
  G.bind(m);
  m.attr("SkillControllerRunner") =
      late("vexor_train.skill_runners.skill_controller_runner", "SkillControllerRunner");
  m.attr("SkillRunnerContext") =
      late("vexor_core.networking.config.skill_runner_context", "SkillRunnerContext");
  m.attr("ensure_is_initialized") =
      late("vexor_core.decorators.ensure_is_initialized", "ensure_is_initialized");

  PyClass cls(m, "SkillSelectorControllerRunner", {m.attr("SkillControllerRunner")});
  cls.doc(kClassDoc)
      .def("__init__", &construct, nb::arg("context"))
      .def_async("init", &init)
      .def_async("reset", &reset)
      .def_async("_execute", &execute, nb::arg("sim_sensors"), nb::arg("sim_action_mask") = nb::none(),
                 nb::arg("explore") = false, nb::arg("is_coordinated") = true,
                 nb::arg("previous_action") = nb::none(), nb::arg("return_as_teacher_dict") = false);
  // The constructor already goes through base(), so the class is stored before an instance can be
  // made. The guards are then put on this same class object.
  g_cls = cls.finish();
  // The completion checks are the base's, guarded there.
  rk::guard_methods(g_cls.get(), m.attr("ensure_is_initialized"), {"reset", "_execute"});
  vexor::bind::document(m.attr("SkillSelectorControllerRunner"),
                        {{"init", "Coroutine: set up the controller runner and one runner per child."},
                         {"reset", "Coroutine: reset the controller runner and every child runner."}});
}
