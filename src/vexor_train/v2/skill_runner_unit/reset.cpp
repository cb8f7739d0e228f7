// A new episode for a unit and its children, and the teacher's
// transformation of an action.
#include "unit.hpp"

namespace skill_runner_unit {

using namespace vexor::bind;

namespace {

Task<void> reset(nb::object self) {
  nb::object skill = self.attr("context").attr("skill");
  const char* field = truthy(skill.attr("is_controller")()) ? "controller" : "teacher";
  if (truthy(skill.attr("is_remote")())) {
    co_await self.attr(field).attr("reset")();
  } else {
    nb::setattr(self, field, skill.attr("get_impl_cls_instance")());
  }
  nb::list perceptors = as_list(self.attr("perceptors"));
  for (nb::handle perceptor : perceptors) {
    std::string failure;
    bool failed = false;
    try {
      co_await nb::borrow(perceptor).attr("reset")();
    } catch (nb::python_error& e) {
      if (!is_exception(e)) throw;
      failed = true;
      failure = error_text(e);
    }
    if (failed) log().warning(("Error resetting perceptor: " + failure).c_str());
  }
  nb::list children = as_list(self.attr("child_skill_runners"));
  for (nb::handle child : children) co_await nb::borrow(child).attr("reset")();
  nb::setattr(self, "done", nb::bool_(false));
  // Choices kept per episode stay: a host resets the unit when any one of
  // the episodes it serves starts, and the others go on. An episode's entry
  // ends with the episode (or is evicted as the oldest).
  nb::setattr(self, "_previous_selector_action", nb::none());
}

Task<nb::object> process_action(nb::object self, nb::object sim_sensors, nb::object vexor_obs,
                                nb::object action, nb::object sim_action_mask, nb::object unsquash) {
  // The platform's unsquash_action takes the action first, then the space.
  if (truthy(unsquash)) action = space_kit("unsquash_action")(action, self.attr("action_space"));
  co_return co_await self.attr("teacher").attr("transform_action")(vexor_obs, action);
}

}  // namespace

void bind_reset(PyClass& cls) {
  cls.def_async("reset", &reset,
                "Start a new episode: a fresh local teacher or controller (a remote one is reset), "
                "perceptors and child "
                "units reset.");
  cls.def_async(
      "process_action", &process_action, nb::arg("sim_sensors"), nb::arg("vexor_obs"), nb::arg("action"),
      nb::arg("sim_action_mask") = nb::none(), nb::arg("unsquash_action") = false,
      "The teacher's transformation of `action` (unsquashed into the action space first when asked).");
}

}  // namespace skill_runner_unit
