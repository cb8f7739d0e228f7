// Package an agent, or one of its skills, for inference: build a trainer from
// a trainer configuration (a local simulator target by default) and let it
// package the agent from its trained checkpoints. Nothing is simulated: the
// trainer is prepared only as far as packaging needs, which is a live network
// manager when the agent has parts that run remotely.
#include <initializer_list>

#include "vexor/bind/args.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/task.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

constexpr const char* kModule = "vexor_train.bundle_agent";
constexpr const char* kDefaultSimAddress = "localhost:1337";

ModuleLogger g_log(kModule);
// Collaborators are read through the module at every call, so callers and
// tests can replace them.
Late g_trainer(kModule, "Trainer");
Late g_target_enum(kModule, "TrainerTargetEnum");
Late g_async_util(kModule, "async_util");
Late g_bootstrap(kModule, "_bootstrap_network_for_packaging");
Late g_requires_network_mgr(kModule, "_agent_requires_network_mgr");
Late g_environ("os", "environ");

bool remote(nb::handle part) { return truthy(part.attr("is_remote")()); }

// The values of a mapping, through its values().
nb::object mapping_values(nb::handle mapping) { return mapping.attr("values")(); }

bool any_remote(nb::handle parts) {
  for (nb::handle part : parts) {
    if (remote(part)) return true;
  }
  return false;
}

// True at the first remote part: skills, selectors, coordinated skills (not
// their members), perceptors, then the skills of each skill group.
bool agent_requires_network_mgr(nb::handle agent) {
  for (const char* mapping : {"skills", "skill_selectors", "skills_coordinated"}) {
    if (any_remote(mapping_values(agent.attr(mapping)))) return true;
  }
  if (any_remote(agent.attr("perceptors"))) return true;
  for (nb::handle group : agent.attr("skill_groups")) {
    if (any_remote(group.attr("get_skills")())) return true;
  }
  return false;
}

Task<void> bootstrap_network_for_packaging(nb::object trainer, nb::object agent) {
  nb::object config = trainer.attr("config");
  if (eq(config.attr("target").attr("type"), g_target_enum.get().attr("V2"))) co_return;
  if (!trainer.attr("network_mgr").is_none()) co_return;
  if (!truthy(g_requires_network_mgr(agent))) co_return;

  co_await trainer.attr("init_system")();
  co_await trainer.attr("init_agent")(agent);
  nb::object loaded_modules = agent.attr("get_remote_loaded_modules")();
  nb::object dependencies = agent.attr("get_remote_dependencies")();
  co_await trainer.attr("init_cluster")(loaded_modules, dependencies);
  nb::setattr(trainer, "network_mgr", trainer.attr("_init_network_mgr")(trainer.attr("config")));
  g_log.info("bundle_agent: NetworkMgr started for inference packaging (no simulator create/validate)");
}

nb::dict default_trainer_config() {
  nb::object environ = g_environ.get();
  nb::object address = environ.attr("get")("VEXOR_V2_SIM_ADDRESS", kDefaultSimAddress);
  nb::dict local, target, env, config;
  local["address"] = address;
  target["local"] = local;
  env["name"] = "zantrel";
  config["target"] = target;
  config["env"] = env;
  return config;
}

nb::tuple bundle_agent(nb::handle agent, nb::handle trainer_config, nb::handle skill) {
  dict_arg(trainer_config, "trainer_config", or_none);
  nb::object config =
      trainer_config.is_none() ? nb::object(default_trainer_config()) : nb::borrow(trainer_config);
  nb::object trainer = g_trainer(config);
  g_async_util.get().attr("async_to_sync")(g_bootstrap.get())(trainer, agent);
  nb::object runner = trainer.attr("package")(agent, skill);
  return nb::make_tuple(runner, trainer);
}

}  // namespace

NB_MODULE(bundle_agent, m) {
  m.doc() = "Package an agent, or one of its skills, for inference from its trained checkpoints.";
  m.attr("Agent") = late("vexor_core.agent", "Agent");
  m.attr("Skill") = late("vexor_core.agent", "Skill");
  m.attr("TrainerTargetEnum") = late("vexor_core.trainer_target_enum", "TrainerTargetEnum");
  m.attr("async_util") = import("vexor_core.utils.async_util");
  m.attr("SkillRunnerBase") = late("vexor_train.skill_runners.skill_runner_base", "SkillRunnerBase");
  m.attr("Trainer") = late("vexor_train.trainer.trainer", "Trainer");
  g_log.bind(m);

  nb::none none;
  def_function(m, "bundle_agent", &bundle_agent, nb::arg("agent"), nb::arg("trainer_config") = none,
               nb::arg("skill") = none);
  vexor::bind::document(
      m, {{"bundle_agent",
           "(runner, trainer): package the agent, or one of its skills, for inference with a trainer built "
           "from trainer_config (a local simulator target at VEXOR_V2_SIM_ADDRESS when none is given). The "
           "caller shuts the trainer down."}});
  def_async_function(m, "_bootstrap_network_for_packaging", &bootstrap_network_for_packaging,
                     nb::arg("trainer"), nb::arg("agent"));
  def_function(m, "_agent_requires_network_mgr", &agent_requires_network_mgr, nb::arg("agent"));
}
