// Who judges or drives the skill: the teacher of a learned skill or selector,
// the controller of a programmed controller skill (local, a remote client, a
// network-manager client, or an implementation loaded in-process from an
// allow-listed source), the runners of the skill groups around the skill, and
// a selector's child units.
#include "sources.hpp"
#include "unit.hpp"

namespace skill_runner_unit {

using namespace vexor::bind;

namespace {

// The endpoint of this skill in a by-name mapping (None when there is none).
nb::object by_name(nb::handle urls, const char* key, nb::handle name) {
  // A missing, empty or non-dict mapping gives None just as an unknown name does, so init_base can
  // fall back to the shared endpoint without telling the cases apart.
  nb::object mapping = get(urls, key);
  if (!truthy(mapping)) return nb::none();
  if (!is_dict(mapping)) return nb::none();
  return get(mapping, name);
}

// Holds what differs between the two kinds of remote, so that resolve_remote is written once for
// both.
struct Role {
  const char* label;  // "controller" / "teacher"
  const char* field;  // unit field
  const char* run_id;
  const char* client_module;  // remote client factory module
  const char* manager;        // network manager operation
};

// resolve_remote is a coroutine that takes its role by reference and reads it after suspending.
// These objects live as long as the module, which keeps that reference valid; a temporary Role
// would not.
const Role kController{"controller", "controller", "v2-remote-controller",
                       "vexor_core.networking.remote_controller.client", "call_remote_controller_mgr"};
const Role kTeacher{"teacher", "teacher", "v2-remote-skill", "vexor_core.networking.remote_skill.client",
                    "call_remote_skill_mgr"};

// The context for a neighbour in a skill group. for_skill_group is the flag init_base tests before
// it builds group runners and init_children tests before it builds child units; with it set, two
// skills of one group do not keep creating runners for each other.
nb::object skill_group_context(nb::handle context, nb::handle skill) {
  nb::object make = late("vexor_core.networking.config.skill_runner_context", "SkillRunnerContext");
  return make(
      nb::arg("agent") = context.attr("agent"), nb::arg("skill") = skill,
      nb::arg("network_mgr") = context.attr("network_mgr"), nb::arg("is_training") = false,
      nb::arg("is_validating") = context.attr("is_validating"), nb::arg("for_skill_group") = true,
      nb::arg("perceptors_handled_externally") = context_flag(context, "perceptors_handled_externally"));
}

Task<void> resolve_remote(nb::object self, nb::object context, nb::object skill, const Role& role,
                          nb::object endpoint, nb::object skill_url, nb::object version) {
  // The first source that applies wins: a configured endpoint, then the network manager, then an
  // implementation loaded in this process. Each ends by storing the result in the role's field of
  // the unit.
  nb::object name = skill.attr("get_name")();
  if (truthy(endpoint)) {
    nb::object client = late(role.client_module, "make")(
        nb::arg("run_id") = role.run_id, nb::arg("sim_id") = name,
        nb::arg("env_id") = nb::str(("v2-" + text(name)).c_str()), nb::arg("address") = endpoint,
        nb::arg("remote_url") = skill_url, nb::arg("protocol") = "grpc");
    nb::setattr(self, role.field, client);
    co_await client.attr("init")();
    co_return;
  }
  // Under cluster scaling an endpoint is mandatory. Raising here keeps the skill from silently
  // falling back to the manager or to in-process loading.
  if (context_flag(context, "scale_via_cluster")) {
    raise_value_error(std::string("scale_via_cluster=True requires a remote_") + role.label +
                      " endpoint for skill '" + text(name) + "'");
  }
  nb::object mgr = context.attr("network_mgr");
  if (!mgr.is_none()) {
    nb::object reply = co_await mgr.attr(role.manager)
                           .attr("remote")("create_with_client", nb::arg("env_init") = skill_url,
                                           nb::arg("version") = version);
    nb::setattr(self, role.field, unpack(reply, 2)[1]);  // (client id, client)
    co_return;
  }
  // The loader gets the skill's own get_impl_cls value, not the skill_url derived from it that the
  // client and the manager receive.
  nb::object url = skill.attr("get_impl_cls")();
  log().info(("Loading remote " + std::string(role.label) + " in-process for skill '" + text(name) +
              "' from " + text(url))
                 .c_str());
  nb::object loaded = co_await load_allowed_implementation(url, name);
  // The loaded class is called without arguments, so an implementation must be constructible that
  // way.
  nb::setattr(self, role.field, unpack(loaded, 3)[1]());  // (module, class, source)
}

Task<void> init_base(nb::object self) {
  // The steps run in order: the teacher or controller first, then the runners of neighbouring
  // skill groups, and a selector's children last. Running it again replaces the teacher or
  // controller and the group runners of the earlier run.
  nb::object context = self.attr("context");
  nb::object skill = context.attr("skill");
  bool is_controller = truthy(skill.attr("is_controller")());

  // A. Teacher or controller.
  if (truthy(skill.attr("is_remote")())) {
    nb::object version;
    try {
      version =
          co_await late("vexor_core.utils.plugin_util", "get_vexor_version")(skill.attr("get_impl_cls")());
    } catch (nb::python_error& e) {
      // An ordinary failure to find the version falls back to "latest". Exceptions outside
      // Python's Exception, such as asyncio's cancellation, must pass through or the task could
      // not be cancelled.
      if (!is_exception(e)) throw;
      version = nb::str("latest");
    }
    nb::object skill_url =
        late("vexor_core.networking.network_util", "get_vexor_url")(skill.attr("get_impl_cls")());
    nb::object urls = attr_or_none(context, "connection_urls");
    if (!truthy(urls)) urls = nb::dict();
    nb::object name = skill.attr("get_name")();
    nb::object controller_endpoint = by_name(urls, "remote_controller_by_name", name);
    nb::object teacher_endpoint = by_name(urls, "remote_teacher_by_name", name);
    // An endpoint listed under the skill's name beats the shared one. With remote_teacher_by_name
    // {"a": X} and remote_teacher Y, skill "a" uses X and skill "b" uses Y.
    if (!truthy(controller_endpoint)) controller_endpoint = get(urls, "remote_controller");
    if (!truthy(teacher_endpoint)) teacher_endpoint = get(urls, "remote_teacher");
    if (is_controller) {
      co_await resolve_remote(self, context, skill, kController, controller_endpoint, skill_url, version);
    } else {
      co_await resolve_remote(self, context, skill, kTeacher, teacher_endpoint, skill_url, version);
    }
  } else {
    // reset() picks the field by the same is_controller test and puts a fresh instance there for
    // each new episode; for a remote skill it calls reset on the client stored above, so this step
    // must come first.
    nb::setattr(self, is_controller ? "controller" : "teacher", skill.attr("get_impl_cls_instance")());
  }

  // B. Skill-group runners.
  nb::list runners;
  // The attribute and the local variable are the same list, so runners appended below show up on
  // the unit at once.
  nb::setattr(self, "skill_group_skill_runners", runners);
  nb::setattr(self, "post_skill_group_skill_runner", nb::none());
  if (!truthy(context.attr("for_skill_group"))) {
    nb::object agent = context.attr("agent");
    for (nb::handle group : agent.attr("skill_groups")) {
      nb::object first = nb::borrow(group).attr("get_first_skill")();
      nb::object second = nb::borrow(group).attr("get_second_skill")();
      // A unit that is second in a group collects the runner of the first skill, and one that is
      // first keeps the runner of the second. For skill B in groups (A, B) and (B, C), the list
      // holds A's runner and the post runner is C's. Several groups add to the list, but the post
      // runner is overwritten by the last match.
      if (eq(second.attr("get_name")(), skill_name(self))) {
        nb::object first_skill = agent.attr("get_node_by_name")(first.attr("get_name")());
        nb::object runner = co_await late("vexor_train.skill_runners",
                                          "make_skill_runner")(skill_group_context(context, first_skill));
        runners.append(runner);
      }
      if (eq(first.attr("get_name")(), skill_name(self))) {
        nb::object runner = co_await late("vexor_train.skill_runners",
                                          "make_skill_runner")(skill_group_context(context, second));
        nb::setattr(self, "post_skill_group_skill_runner", runner);
      }
    }
  }

  // C. Selector.
  if (is_selector(skill)) co_await self.attr("_initialize_selector_child_processors")();
}

// ------------------------------------------------------------- children ----

Task<void> init_children(nb::object self) {
  // Turns the selector into a choice among its children, then builds one ready unit per child. The
  // position in get_children() is the action index, so its order must agree between the calls
  // here.
  nb::object context = self.attr("context");
  nb::object skill = context.attr("skill");
  nb::object agent = context.attr("agent");
  nb::object sim_space = self.attr("sim_sensor_space");
  for (nb::handle name : skill.attr("get_children")()) {
    // This comes before any child unit is built, because the unit's constructor reads the
    // simulator sensor space from its skill.
    agent.attr("get_node_by_name")(name).attr("set_sim_sensor_space")(sim_space);
  }
  // Three children give Discrete(3), with actions 0, 1 and 2 naming them in order. This replaces
  // the action space the constructor took from the skill, so both masks are derived again to
  // match.
  nb::object space = vexor_spaces("Discrete")(nb::len(skill.attr("get_children")()));
  nb::setattr(self, "action_space", space);
  // The unit's get_action_space reads from the skill and not from its own attribute, so both must
  // hold the new space.
  skill.attr("set_action_space")(space);
  nb::setattr(self, "action_mask_space", space.attr("get_action_mask_space")());
  nb::setattr(self, "no_action_mask", space.attr("get_no_action_mask")());
  // A selector inside a skill group needs only its spaces; its child list stays as the constructor
  // left it, empty.
  if (truthy(context.attr("for_skill_group"))) co_return;

  nb::object context_cls = late("vexor_core.networking.config.skill_runner_context", "SkillRunnerContext");
  // Children are built from the runtime type of this unit, so a Python subclass gets children of
  // the same subclass.
  nb::object unit_cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  nb::list children;
  for (nb::handle name : skill.attr("get_children")()) {
    nb::object child_skill = agent.attr("get_node_by_name")(name);
    nb::object child_context = context_cls(
        nb::arg("agent") = agent, nb::arg("skill") = child_skill,
        nb::arg("network_mgr") = context.attr("network_mgr"), nb::arg("is_training") = false,
        nb::arg("is_validating") = context.attr("is_validating"),
        nb::arg("perceptors_handled_externally") = context_flag(context, "perceptors_handled_externally"));
    nb::object child = unit_cls(
        child_context, nb::arg("observation_schema_bundle") = self.attr("observation_schema_bundle"));
    co_await child.attr("init")();
    // A programmed controller has no weights to load. Any other child must name a checkpoint, and
    // a missing one stops initialisation here instead of leaving a child without a policy for the
    // first step.
    if (!truthy(child_skill.attr("is_controller")())) {
      nb::object uri = child_skill.attr("get_checkpoint_uri")();
      if (!truthy(uri)) {
        raise_runtime_error("Selector child skill '" + text(child_skill.attr("get_name")()) +
                            "' is missing checkpoint_uri");
      }
      co_await child.attr("update_model")(uri);
    }
    children.append(child);
  }
  // The list is stored only once every child is ready; if one fails, the unit keeps its previous
  // list.
  nb::setattr(self, "child_skill_runners", children);
}

Task<nb::object> selector_child_action(nb::object self, nb::object sim_sensors, nb::object sim_reward,
                                       nb::object sim_terminated, nb::object truncated, nb::object info,
                                       nb::object vexor_obs, nb::object selector_action) {
  // The teacher transforms the selector's action before it is read as an index, so the child that
  // runs is the one the teacher settled on. From a tuple the second entry is taken: (x, 2) picks
  // the child at index 2.
  nb::object choice_value =
      co_await self.attr("teacher").attr("transform_action")(vexor_obs, selector_action);
  if (PyTuple_Check(choice_value.ptr())) choice_value = choice_value[1];
  nb::object choice = py_int(choice_value);
  nb::object child = getitem(self.attr("child_skill_runners"), choice);
  // The child computes a full step on the same sensors and reward. It is given no previous action,
  // since the selector's index is not an action in the child's space.
  nb::object result = co_await child.attr("compute_step")(
      nb::arg("sim_sensors") = sim_sensors, nb::arg("sim_reward") = sim_reward,
      nb::arg("sim_terminated") = sim_terminated, nb::arg("truncated") = truncated, nb::arg("info") = info,
      nb::arg("previous_action") = nb::none());
  // The action is coerced to the child's space, not the selector's: the selector's Discrete space
  // would reduce a continuous action vector to a single index.
  nb::object child_space = child.attr("get_skill")().attr("get_action_space")();
  nb::object action = self.attr("_coerce_action_to_space")(getitem(result, "action"), child_space);
  // Returns both the child's action and the index of the child that produced it, as a plain
  // integer.
  co_return nb::make_tuple(action, choice);
}

}  // namespace

void bind_resolution(PyClass& cls) {
  // init_base reaches the child setup through its Python name, so the names bound here must match
  // those used in the calls, and a subclass can override the step.
  cls.def_async("_init_skill_runner_base", &init_base);
  cls.def_async("_initialize_selector_child_processors", &init_children);
  cls.def_async("_compute_selector_child_action", &selector_child_action, nb::arg("sim_sensors"),
                nb::arg("sim_reward"), nb::arg("sim_terminated"), nb::arg("truncated"), nb::arg("info"),
                nb::arg("vexor_obs"), nb::arg("selector_action"));
}

}  // namespace skill_runner_unit
