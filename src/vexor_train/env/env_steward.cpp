// The environment steward: registers its `create_env` with RLlib's registry
// as the environment "zantrel" and, for every environment a rollout worker
// asks for, allocates a simulator through the network-manager actor, builds
// the single-agent `VexorEnv` or, for coordinated skills, the multi-agent
// `VexorEnvPluralAgent`, and marks the simulator connected. Creation waits
// for the allocation only; the environment waits for its simulator itself.
#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

// Supplies RLlib with environments that each get a simulator allocated for them. Constructing the
// steward puts its create_env in the registry; each later call validates the configuration, picks
// the environment class, obtains a simulator id, builds the environment and reports the
// simulator's status. The run id and the actor handle are set at construction and shared by those
// calls, while the sim_id attribute is overwritten by each allocation. A Python error while
// building hands the simulator back before it reaches the caller.
Globals G;
ModuleLogger log_("vexor_train.env.env_steward");
// The same string is the registry name and the key of the client configuration in the environment
// context, so changing it changes both.
constexpr const char* kEnvName = "zantrel";
constexpr const char* kCategory = "env-steward";

nb::str text_of(nb::handle value) { return nb::str(py_str(value).c_str()); }

// Emptying the registry drops what was registered there earlier, so other registrations have to
// follow the steward's construction. The registered create_env is bound to this instance and reads
// the two attributes set first.
void construct(nb::handle self, nb::handle run_id, nb::handle actor_network_mgr) {
  self.attr("run_id") = run_id;
  self.attr("network_mgr_actor") = actor_network_mgr;
  nb::object registry = G("registry");
  registry.attr("_unregister_all")();
  registry.attr("register_env")(kEnvName, self.attr("create_env"));
}

// A context without the entry is validated as an empty dictionary, leaving the outcome to
// ClientConfig's own defaults and required fields.
nb::object client_config(nb::handle env_context) {
  return G("ClientConfig").attr("model_validate")(get(env_context, kEnvName, nb::dict()));
}

nb::object env_class_for(nb::handle skill) {
  if (isinstance(skill, G("SkillCoordinatedSet")) || isinstance(skill, G("SkillCoordinatedPopulation"))) {
    return G("VexorEnvPluralAgent");
  }
  return G("VexorEnv");
}

// A text answer is taken as the id itself; anything else is treated as a Ray reference, and
// ray.get blocks until the actor has answered.
nb::object allocate(nb::handle network_mgr_actor) {
  nb::object answer = network_mgr_actor.attr("call_sim_mgr").attr("remote")("create");
  if (is_text(answer)) return answer;
  return G("ray").attr("get")(answer);
}

// A simulator allocated for an environment that could not be built goes back
// to the manager: rollout workers retry creations, and every failed one
// would otherwise keep a simulator of the pool.
void release_after_failure(nb::handle network_mgr_actor, nb::handle sim_id) {
  // Waiting on the release brings its failure to light here, where it is logged instead of raised,
  // so the caller can still rethrow the original build error.
  guarded(
      [&] {
        G("ray").attr("get")(network_mgr_actor.attr("call_sim_mgr").attr("remote")("release", sim_id));
        return 0;
      },
      [&](const std::string& text) {
        log_.warning("Could not release simulator %s after a failed environment creation: %s", sim_id,
                     nb::str(text.c_str()));
        return 0;
      });
}

// Validation, the choice of class and the reads of trainer settings come before the allocation, so
// a configuration that fails in them takes no simulator.
nb::object create_env(nb::handle self, nb::handle env_context, nb::handle make_env_wrapper_func) {
  nb::object config = client_config(env_context);
  nb::object skill = config.attr("skill");
  bool has_skill = !skill.is_none() && truthy(skill);
  nb::object env_class = env_class_for(skill);
  nb::object env_type = env_class.attr("__name__");
  nb::object trainer = config.attr("trainer");
  log_.debug("%s", nb::str(("Creating Environment (type='" + py_str(env_type) + "', protocol='" +
                            py_str(trainer.attr("target").attr("protocol")) + "', env_init='" +
                            py_str(trainer.attr("env").attr("init")) + "')")
                               .c_str()));

  nb::object network_mgr_actor = self.attr("network_mgr_actor");
  self.attr("sim_id") = allocate(network_mgr_actor);
  nb::object sim_id = self.attr("sim_id");
  // No id means there is nothing to release, so this check stands outside the try block below.
  if (sim_id.is_none()) raise(PyExc_AssertionError, "");

  nb::dict allocated;
  allocated["sim_id"] = text_of(sim_id);
  allocated["run_id"] = text_of(self.attr("run_id"));
  allocated["env_type"] = env_type;
  allocated["skill_name"] = has_skill ? skill.attr("get_name")() : nb::none();
  allocated["skill_type"] = has_skill ? nb::handle(skill.type()).attr("__name__") : nb::none();
  emit_telemetry(kCategory, "create-env-sim-allocated", allocated);

  nb::object env;
  try {
    // The context is validated a second time, so when its entry is a dictionary the environment
    // receives its own configuration object, not the one read above.
    nb::object fresh = client_config(env_context);
    env = env_class(self.attr("run_id"), network_mgr_actor, sim_id, fresh);
    // The wrapper's return value replaces the environment. It runs inside the try block, so an
    // error in it also releases the simulator.
    if (!make_env_wrapper_func.is_none()) env = make_env_wrapper_func(env);
  } catch (nb::python_error&) {
    release_after_failure(network_mgr_actor, sim_id);
    throw;
  }

  // The returned reference is not waited on: create_env can return before the status has changed,
  // and an error in this remote call does not surface here.
  network_mgr_actor.attr("call_sim_mgr")
      .attr("remote")("sim_set_status", sim_id, G("SimStatus").attr("SIM_CLIENT_CONNECTED"));
  nb::dict complete;
  complete["sim_id"] = text_of(sim_id);
  complete["env_type"] = env_type;
  // This records the status that was requested, not one the manager has confirmed.
  complete["status_set_to"] = G("SimStatus").attr("SIM_CLIENT_CONNECTED").attr("value");
  emit_telemetry(kCategory, "create-env-complete", complete);
  return env;
}

}  // namespace

NB_MODULE(env_steward, m) {
  m.doc() =
      "The environment steward: registers the training environment with RLlib and builds its "
      "instances.";
  G.bind(m);
  log_.bind(m);
  // The attribute names set here are the ones the functions above look up through G, so both sides
  // have to be renamed together.
  m.attr("ray") = import("ray");
  m.attr("registry") = import("ray.tune.registry");
  m.attr("NetworkMgrActor") = late("vexor_train.actor.sim_steward_actor", "NetworkMgrActor");
  m.attr("VexorEnvPluralAgent") = late("vexor_train.env.env_plural_agent", "VexorEnvPluralAgent");
  m.attr("VexorEnv") = late("vexor_train.env.env", "VexorEnv");
  m.attr("ClientConfig") = late("vexor_core.networking.sim.client_config", "ClientConfig");
  m.attr("SimStatus") = late("vexor_core.networking.status_enum", "SimStatus");
  m.attr("SkillCoordinatedSet") =
      late("vexor_core.agent.skill.skill_coordinated.skill_coordinated_set", "SkillCoordinatedSet");
  m.attr("SkillCoordinatedPopulation") = late(
      "vexor_core.agent.skill.skill_coordinated.skill_coordinated_population", "SkillCoordinatedPopulation");

  PyClass cls(m, "EnvSteward");
  cls.doc(
         "Registers the training environment \"zantrel\" with RLlib and creates its\n"
         "instances, each bound to a simulator of its own.\n"
         "\n"
         "EnvSteward(run_id, actor_network_mgr) registers `create_env`, which RLlib's\n"
         "rollout workers call with the environment context: the dictionary under\n"
         "\"zantrel\" is the environment's client configuration. A coordinated skill\n"
         "gets a VexorEnvPluralAgent, any other skill (or none) a VexorEnv.")
      .def("__init__", &construct, nb::arg("run_id"), nb::arg("actor_network_mgr"))
      .def("create_env", &create_env, nb::arg("env_context"), nb::arg("make_env_wrapper_func") = nb::none());
  cls.finish();
  vexor::bind::document(m.attr("EnvSteward"),
                        {{"create_env",
                          "A new training environment for RLlib's environment context, bound to a simulator "
                          "of its own."}});
}
