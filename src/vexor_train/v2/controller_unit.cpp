// vexor_train.v2.controller_unit: an asynchronous wrapper of one programmed
// controller skill, for an event controller processor or any other
// event-driven host. The controller is resolved once, at `init`: an
// in-process instance for a local skill, or a remote controller client
// reached through the service endpoint of the skill (from the context's
// connection table) or through the network manager. The compute operations
// and `reset` are forwarded to it, and its failures logged.
#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"
#include "vexor/bind/unpack.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

constexpr const char* kModule = "vexor_train.v2.controller_unit";

Globals G;  // this module's names, read at each use
ModuleLogger g_log(kModule);

// Sets the three attributes that the other methods share. The controller stays None until
// _init_controller stores one, and that None is what require_controller, reset and controller_name
// test. The flag is separate and turns true only at the end of init.
void unit_init(nb::handle self, nb::object context) {
  nb::setattr(self, "context", context);
  nb::setattr(self, "controller", nb::none());
  nb::setattr(self, "_is_initialized", nb::bool_(false));
}

nb::object skill_of(nb::handle self) { return self.attr("context").attr("skill"); }

// The endpoint of this controller: its own entry of "remote_controller_by_name"
// when the table has one (cluster mode gives every remote controller its
// own), else the single "remote_controller" entry.
nb::object controller_endpoint(nb::handle table, nb::handle name) {
  nb::object by_name = get(table, "remote_controller_by_name");
  // The per-name table is consulted only if it is a dict, and an empty entry counts as none. With
  // {"remote_controller_by_name": {"a": "x"}, "remote_controller": "y"}, controller "a" gets "x"
  // and controller "b" gets "y".
  if (is_dict(by_name)) {
    nb::object own = get(by_name, name);
    if (truthy(own)) return own;
  }
  return get(table, "remote_controller");
}

// Takes one of three routes and stores the result in the controller attribute: a local instance, a
// client for a known endpoint, or a client created by the network manager. The first that applies
// wins, and calling it again replaces the stored controller.
Task<void> init_controller(nb::object self) {
  nb::object network_util = late("vexor_core.networking", "network_util");
  nb::object plugin_util = late("vexor_core.utils", "plugin_util");
  nb::object context = self.attr("context");
  nb::object skill = context.attr("skill");
  // A local skill needs no service address, version or network, so this route ends before any of
  // them is asked for.
  if (!truthy(skill.attr("is_remote")())) {
    nb::setattr(self, "controller", skill.attr("get_impl_cls_instance")());
    co_return;
  }
  nb::object service_url = network_util.attr("get_vexor_url")(skill.attr("get_impl_cls")());
  // Used only by the network-manager route at the end. A failed lookup is not fatal and falls back
  // to "latest".
  nb::object version;
  try {
    version = co_await plugin_util.attr("get_vexor_version")(service_url);
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
    version = nb::str("latest");
  }
  // Starts as an empty dict, so a context whose connection_urls is absent, None or empty simply
  // yields no endpoint and leads on to the network manager.
  nb::object table = nb::dict();
  if (hasattr(context, "connection_urls")) {
    nb::object urls = context.attr("connection_urls");
    if (truthy(urls)) table = urls;
  }
  nb::object name = skill.attr("get_name")();
  nb::object endpoint = controller_endpoint(table, name);
  if (truthy(endpoint)) {
    nb::object make = late("vexor_core.networking.remote_controller.client", "make");
    // The skill's name serves as the simulator id and, prefixed, as the environment id: "arm"
    // gives "arm" and "v2-arm".
    nb::object client =
        make(nb::arg("run_id") = "v2-remote-controller", nb::arg("sim_id") = name,
             nb::arg("env_id") = nb::str(("v2-" + py_str(name)).c_str()), nb::arg("address") = endpoint,
             nb::arg("remote_url") = skill.attr("get_impl_cls")(), nb::arg("protocol") = "grpc");
    // Stored before the client's own init is awaited, so get_controller can already return it
    // during that wait. Use is_initialized to learn whether setup has finished.
    nb::setattr(self, "controller", client);
    co_await client.attr("init")();
    co_return;
  }
  nb::object reply =
      co_await context.attr("network_mgr")
          .attr("call_remote_controller_mgr")
          .attr("remote")("create_with_client", nb::arg("env_init") = skill.attr("get_impl_cls")(),
                          nb::arg("version") = version);
  // The reply must hold exactly two items. The id is not kept; the client is what the compute
  // operations call later.
  auto [client_id, client] = unpack<2>(reply);
  nb::setattr(self, "controller", client);
}

Task<void> init(nb::object self) {
  // Goes through the Python attribute and not straight to the C++ function, so a subclass that
  // overrides _init_controller is respected.
  co_await self.attr("_init_controller")();
  // Set only after the await returns, so a failed resolution leaves the unit reporting that it is
  // not initialized.
  nb::setattr(self, "_is_initialized", nb::bool_(true));
  g_log.line("info",
             "ControllerUnit initialized for controller: " + py_str(skill_of(self).attr("get_name")()));
}

// Reads the attribute on each call, so a controller replaced later is picked up, and turns a
// missing one into a RuntimeError before anything is forwarded.
nb::object require_controller(nb::handle self) {
  nb::object controller = self.attr("controller");
  if (controller.is_none()) raise_runtime_error("Controller not initialized");
  return controller;
}

// Forwards one compute operation; a failure is logged with `prefix` and
// passed on unchanged.
Task<nb::object> forward(nb::object self, const char* operation, const char* prefix, nb::object sensors,
                         nb::object action) {
  // Stands outside the try block, so a missing controller raises without the prefixed log line.
  // The operation and prefix are bare pointers that must outlive this coroutine, which holds
  // because the three callers pass string literals; the sensors and action are held by value.
  nb::object controller = require_controller(self);
  nb::object result;
  try {
    // Both the call and the await sit inside the try block, so a failure is logged whether it
    // comes at once or only while the coroutine runs.
    result = co_await controller.attr(operation)(sensors, action);
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
    g_log.line("error", prefix + error_text(e));
    throw;
  }
  co_return result;
}

Task<nb::object> compute_action(nb::object self, nb::object sensors, nb::object action) {
  co_return co_await forward(self, "compute_action", "Error computing action with controller: ", sensors,
                             action);
}
// The shorter C++ name stands for the Python method compute_success_criteria, which is also the
// name called on the controller.
Task<nb::object> compute_success(nb::object self, nb::object sensors, nb::object action) {
  co_return co_await forward(self, "compute_success_criteria",
                             "Error computing success criteria with controller: ", sensors, action);
}
Task<nb::object> compute_termination(nb::object self, nb::object sensors, nb::object action) {
  co_return co_await forward(self, "compute_termination",
                             "Error computing termination with controller: ", sensors, action);
}

// More lenient than the compute operations: without a controller it does nothing, and an ordinary
// failure becomes a warning instead of reaching the caller, so a caller cannot tell from the
// return that the reset failed.
Task<void> reset(nb::object self) {
  nb::object controller = self.attr("controller");
  if (controller.is_none()) co_return;
  std::string failure;
  bool failed = false;
  try {
    co_await controller.attr("reset")();
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
    failed = true;
    // The text is copied out here because the caught exception is gone once the handler ends, and
    // the warning is written after it.
    failure = error_text(e);
  }
  if (failed) g_log.line("warning", "Error resetting controller: " + failure);
}

// Works before init too: the name comes from the skill until a controller is stored, and from the
// controller afterwards, so the two sources may answer differently. A name that is not text is
// refused.
nb::object controller_name(nb::handle self) {
  nb::object controller = self.attr("controller");
  nb::object name = controller.is_none() ? nb::object(skill_of(self).attr("get_name")())
                                         : nb::object(controller.attr("get_name")());
  if (!is_text(name)) refuse_kind(name, "controller name", "str");
  return name;
}

}  // namespace

NB_MODULE(controller_unit, m) {
  m.doc() = "ControllerUnit: an asynchronous wrapper of one programmed controller skill, local or remote.";
  G.bind(m);
  m.attr("SkillController") = late("vexor_core.agent.skill.skill_controller", "SkillController");
  // Has to be on the module before the class is finished, because the last step reads it from
  // there to wrap the class.
  m.attr("ensure_cls_is_initialized") =
      late("vexor_core.decorators.ensure_is_initialized", "ensure_cls_is_initialized");
  m.attr("SkillRunnerContext") =
      late("vexor_core.networking.config.skill_runner_context", "SkillRunnerContext");
  m.attr("logger_util") = import("vexor_core.utils.logger");
  g_log.bind(m);
  PyClass cls(m, "ControllerUnit");
  cls.doc(
      "Controller Unit that provides controller processing functionality.\n\n"
      "Encapsulates the controller processing logic for an event controller processor "
      "(EventControllerProcessor) or other event-driven systems.");
  cls.def("__init__", &unit_init, nb::arg("context"));
  cls.def_async("init", &init,
                "Resolve the controller: local instance, endpoint client or network-manager client.");
  cls.def_async("_init_controller", &init_controller);
  // Only this operation has a default for the action, None; the success and termination checks
  // require the caller to pass one.
  cls.def_async("compute_action", &compute_action, nb::arg("transformed_sensors"),
                nb::arg("action") = nb::none(), "Action computed by the controller.");
  cls.def_async("compute_success_criteria", &compute_success, nb::arg("transformed_sensors"),
                nb::arg("action"), "Success criteria result from the controller.");
  cls.def_async("compute_termination", &compute_termination, nb::arg("transformed_sensors"),
                nb::arg("action"), "Termination criteria result from the controller.");
  cls.def_async("reset", &reset, "Prepare the controller for a new episode.");
  cls.def("get_controller", [](nb::handle self) { return nb::object(self.attr("controller")); });
  cls.def("get_controller_name", &controller_name);
  cls.def("is_initialized", [](nb::handle self) { return nb::object(self.attr("_is_initialized")); });
  nb::object raw = cls.finish();
  // The public name is bound to what the decorator returns, not to the raw class, and the
  // documentation below is attached to that result. Code in this module that needs the class
  // should take it from the module attribute.
  m.attr("ControllerUnit") = m.attr("ensure_cls_is_initialized")(raw);
  vexor::bind::document(
      m.attr("ControllerUnit"),
      {{"init", "Coroutine: load the controller and its network and plugin utilities."},
       {"compute_action", "Coroutine: the controller's action for the transformed sensors."},
       {"compute_success_criteria", "Coroutine: whether the controller counts the step as a success."},
       {"compute_termination", "Coroutine: whether the controller ends the episode."},
       {"reset", "Coroutine: reset the controller for a new episode."},
       {"get_controller", "The loaded controller."},
       {"get_controller_name", "The controller's name."},
       {"is_initialized", "Whether init has completed."}});
}
