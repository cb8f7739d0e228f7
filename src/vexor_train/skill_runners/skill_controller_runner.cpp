// The runner of a programmed controller skill (SkillControllerRunner): no
// policy and no teacher. Each decision converts the simulator sensors into
// the agent's sensor dictionary, lays the skill-group action over it, asks
// the controller for an action, coerces it into the skill's action space and
// hands it to the skill group's post-processing runner when there is one.
// It also serves as that post-processing runner for a learned skill heading
// a skill group.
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

Globals G;
// Set at the end of module set-up, once the class exists. Methods reach it only through `base`, so
// it has to be filled before the first runner is constructed.
Pinned g_cls;
Pinned g_empty_mapping;  // the shared default of skill_group_action; only read

constexpr const char* kCategory = "controller";

// Equivalent to super(SkillControllerRunner, self). The lookup starts from this class and not from
// type(self), so a Python subclass that calls up into these methods does not loop back into its
// own override.
nb::object base(nb::handle self) { return super_(g_cls.get(), self); }

// The agent's sensor dictionary for the simulator sensors.
nb::object convert_sensors(nb::handle self, nb::handle sim_sensors) {
  // Returns the awaitable unawaited, so callers must co_await it to get the dictionary. The
  // spaces, perceptors and group runners are read from the runner at each call, so a change to
  // them shows up in the next conversion.
  return G("space_kit")
      .attr("convert_sim_sensors_to_vexor_sensors")(
          sim_sensors, self.attr("sim_sensor_space"), self.attr("context").attr("agent").attr("sensors"),
          self.attr("perceptors"), self.attr("skill_group_skill_runners"));
}

// The base constructor has to come first: `context` is read back from the runner right after it
// and is not stored here.
void construct(nb::handle self, nb::handle context) {
  base(self).attr("__init__")(context);
  nb::object skill = self.attr("context").attr("skill");
  // There is no controller until `reset` creates a local one, so a local skill needs a reset
  // before its first decision.
  self.attr("controller") = nb::none();
  self.attr("sim_sensor_space") = skill.attr("get_sim_sensor_space")();
  self.attr("sim_action_space") = skill.attr("get_action_space")();
  self.attr("skill_group_skill_runners") = nb::list();
}

Task<nb::object> init(nb::object self) {
  co_await base(self).attr("init")();
  // Raised only after the base's init has finished, so an exception there leaves the flag
  // untouched.
  self.attr("_is_initialized") = true;
  co_return nb::none();
}

Task<nb::object> reset(nb::object self) {
  rk::sink(G, kCategory, "reset", {{"controller", nb::str("reset called")}});
  nb::object skill = self.attr("context").attr("skill");
  if (truthy(skill.attr("is_remote")())) {
    co_await self.attr("controller").attr("reset")();
  } else {
    // A local controller lives for one episode.
    self.attr("controller") = skill.attr("get_impl_cls_instance")();
  }
  // Perceptors come after the controller; if creating or resetting the controller raises, they are
  // not reset.
  co_await rk::reset_perceptors(self.attr("perceptors"));
  co_return nb::none();
}

// `obs` holds the raw simulator sensors. `action` is the previous action, or the heading skill's
// action when this runner post-processes for a group, and goes to the controller unchanged.
Task<nb::object> compute_single_action(nb::object self, nb::object obs, nb::object action,
                                       nb::object skill_group_action) {
  nb::object sensors = co_await convert_sensors(self, obs);
  // The overlay wins on equal keys: sensors {a: 1, b: 2} with a group action {b: 5} give {a: 1, b:
  // 5}. Only the converted dictionary is written, so the shared default mapping stays empty.
  for (nb::handle item : skill_group_action.attr("items")()) sensors[item[0]] = item[1];
  nb::object raw = co_await self.attr("controller").attr("compute_action")(sensors, action);
  nb::object coerced = self.attr("sim_action_space").attr("coerce_sample")(raw);
  rk::sink(G, kCategory, "compute-single-action", {{"action", coerced}});
  // The raw `obs` goes along with the converted sensors because a post-processing runner takes
  // simulator sensors and does its own conversion.
  co_return co_await self.attr("process_action")(obs, sensors, coerced, nb::none(),
                                                 nb::arg("unsquash_action") = false);
}

// The mask, explore and coordination arguments are accepted so that this runner can be called with
// the same keywords as others, but they have no effect here.
Task<nb::object> execute(nb::object self, nb::object sim_sensors, nb::object /*sim_action_mask*/,
                         nb::object /*explore*/, nb::object /*is_coordinated*/, nb::object previous_action,
                         nb::object return_as_teacher_dict, nb::object skill_group_action) {
  // Called through the attribute, so a subclass override and the guard wrapped around the method
  // both apply. The result has already been through `process_action`.
  nb::object action =
      co_await self.attr("compute_single_action")(sim_sensors, previous_action, skill_group_action);
  rk::sink(G, kCategory, "execute", {{"action", action}});
  if (!truthy(return_as_teacher_dict)) co_return action;
  // The state is a fresh conversion, without the skill-group action laid over it.
  nb::object state = co_await convert_sensors(self, sim_sensors);
  // The action recorded is the final one, after any group post-processing, not the controller's
  // own output.
  co_return rk::controller_teacher_dict(action, state);
}

Task<nb::object> process_action(nb::object self, nb::object sim_sensors, nb::object /*vexor_obs*/,
                                nb::object action, nb::object sim_action_mask,
                                nb::object /*unsquash_action*/) {
  // A runner made for a skill group ends the chain: its action goes straight back to the caller
  // and is not post-processed again.
  if (truthy(self.attr("context").attr("for_skill_group"))) co_return action;
  nb::object post = self.attr("post_skill_group_skill_runner");
  if (post.is_none()) co_return action;
  // The action travels as `previous_action`. If this runner produced 0.5 and the post runner is
  // also of this class, that runner's controller receives 0.5 as its `action` argument, and its
  // coerced answer becomes the final action. `return_as_teacher_dict` is not passed, so that class
  // returns a plain action.
  co_return co_await post.attr("_execute")(
      nb::arg("sim_sensors") = sim_sensors, nb::arg("sim_action_mask") = sim_action_mask,
      nb::arg("explore") = false, nb::arg("is_coordinated") = false, nb::arg("previous_action") = action);
}

// A controller judges neither success nor termination.
nb::object compute_success_criteria(nb::handle, nb::handle, nb::handle) { return nb::none(); }
nb::object compute_termination(nb::handle, nb::handle, nb::handle) { return nb::none(); }

Task<nb::object> is_compute_done(nb::object self, nb::object obs, nb::object action) {
  nb::object success = self.attr("compute_success_criteria")(obs, action);
  if (!truthy(success)) co_return success;
  co_return self.attr("compute_termination")(obs, action);
}

constexpr const char* kClassDoc =
    "Runner of a programmed controller skill.\n"
    "\n"
    "`_execute` converts the simulator sensors, lays `skill_group_action` over\n"
    "them, asks the controller for an action, coerces it into the skill's\n"
    "action space and passes it to the skill group's post-processing runner;\n"
    "with `return_as_teacher_dict` it returns {action, state, reward 0, done,\n"
    "terminated and success false}. `reset` gives a local skill a fresh\n"
    "controller and resets a remote one.";

}  // namespace

NB_MODULE(skill_controller_runner, m) {
  m.doc() = "The runner of a programmed controller skill.";
  // Binding comes before anything else because the methods find their collaborators through G.
  G.bind(m);
  // The base class is read once, when the class is created below; replacing this name on the
  // module later does not change the inheritance.
  m.attr("SkillRunnerBase") = late("vexor_train.skill_runners.skill_runner_base", "SkillRunnerBase");
  m.attr("space_kit") = import("vexor_core.utils.space_kit");
  m.attr("telemetry_historian") = late("vexor_core.singletons.telemetry_historian", "telemetry_historian");
  m.attr("ensure_is_initialized") =
      late("vexor_core.decorators.ensure_is_initialized", "ensure_is_initialized");
  m.attr("SkillRunnerContext") =
      late("vexor_core.networking.config.skill_runner_context", "SkillRunnerContext");
  // Must exist before the method definitions, which take it as a default value. Every call without
  // a `skill_group_action` shares this one dictionary, so no method may write to it.
  g_empty_mapping = nb::dict();

  PyClass cls(m, "SkillControllerRunner", {m.attr("SkillRunnerBase")});
  cls.doc(kClassDoc)
      .def("__init__", &construct, nb::arg("context"))
      .def_async("init", &init)
      .def_async("reset", &reset)
      .def_async("compute_single_action", &compute_single_action, nb::arg("obs"), nb::arg("action"),
                 nb::arg("skill_group_action") = g_empty_mapping.get())
      .def_async("_execute", &execute, nb::arg("sim_sensors"), nb::arg("sim_action_mask") = nb::none(),
                 nb::arg("explore") = false, nb::arg("is_coordinated") = true,
                 nb::arg("previous_action") = nb::none(), nb::arg("return_as_teacher_dict") = false,
                 nb::arg("skill_group_action") = g_empty_mapping.get())
      .def_async("process_action", &process_action, nb::arg("sim_sensors"), nb::arg("vexor_obs"),
                 nb::arg("action"), nb::arg("sim_action_mask") = nb::none(),
                 nb::arg("unsquash_action") = false)
      .def("compute_success_criteria", &compute_success_criteria, nb::arg("obs"), nb::arg("action"))
      .def("compute_termination", &compute_termination, nb::arg("obs"), nb::arg("action"))
      .def_async("is_compute_done", &is_compute_done, nb::arg("obs"), nb::arg("action"));
  g_cls = cls.finish();
  // Needs the finished class, since each method is taken from its own __dict__ and a name not
  // defined there fails the import. The guard is read once here, so replacing it on the module
  // later leaves these methods as wrapped. `init` is left unwrapped because it has to run on a
  // runner that is not yet initialised.
  rk::guard_methods(g_cls.get(), m.attr("ensure_is_initialized"),
                    {"reset", "compute_single_action", "_execute", "compute_success_criteria",
                     "compute_termination", "is_compute_done"});
  vexor::bind::document(
      m.attr("SkillControllerRunner"),
      {{"init", "Coroutine: set up the controller and the skill-group runners."},
       {"reset", "Coroutine: reset the controller for a new episode."},
       {"compute_single_action", "Coroutine: the controller's action for one observation."},
       {"process_action",
        "Coroutine: the action coerced into the skill's action space, ready for the "
        "simulator."},
       {"compute_success_criteria", "Whether the controller counts the step as a success."},
       {"compute_termination", "Whether the controller ends the episode at this step."},
       {"is_compute_done", "Coroutine: whether the controller is done (success or termination)."}});
}
