// The multi-agent training environment of coordinated skills: every member
// of a coordinated set or population is one RLlib agent, all driven through
// one simulator and one coordinated runner. Every per-step result is keyed
// by member name, with "__all__" carrying the verdict of the whole group.
// The single-agent environment underneath owns the simulator client, the
// runner, the sensor space, the previous-step fields and the success
// counter; this class replaces its reset and step with their multi-agent
// forms and fixes the agent ids and their spaces.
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

Globals G;
ModuleLogger log_("vexor_train.env.env_plural_agent");
Pinned cls_;

constexpr const char* kAll = "__all__";
constexpr const char* kCommon = "__common__";

// RLlib reads an agent's spaces from dictionary spaces keyed by agent id,
// flagged as being in that form: it builds each policy from the spaces of
// the agents mapped to it, and its environment check samples actions from
// them. Every agent's spaces are its member runner's: the policy
// observation (observation and action mask) and the member's own actions.
// A runner that offers no member runners leaves the spaces the single-agent
// environment set.
void set_agent_spaces(nb::handle self) {
  nb::object member_runners = attr_or_none(self.attr("skill_runner"), "skill_runners");
  if (member_runners.is_none()) return;
  nb::dict observation_spaces, action_spaces;
  for (nb::handle agent_id : G("sorted")(self.attr("_agent_ids"))) {
    nb::object member = get(member_runners, agent_id, nb::none());
    if (member.is_none()) {
      raise(PyExc_ValueError, "Agent " + py_repr(agent_id) + " of skill " +
                                  py_repr(self.attr("skill").attr("get_name")()) +
                                  " has no member runner; the runner's members are " +
                                  py_repr(as_list(member_runners.attr("keys")())));
    }
    observation_spaces[agent_id] = member.attr("get_skill_sensor_space")();
    action_spaces[agent_id] = member.attr("get_action_space")();
  }
  self.attr("observation_space") = G("DictSpace")(observation_spaces);
  self.attr("action_space") = G("DictSpace")(action_spaces);
  self.attr("_obs_space_in_preferred_format") = true;
  self.attr("_action_space_in_preferred_format") = true;
}

void construct(nb::handle self, nb::handle run_id, nb::handle sim_mgr, nb::handle sim_id,
               nb::handle env_setup_vexor) {
  nb::object skill = env_setup_vexor.attr("skill");
  self.attr("skill") = skill;
  self.attr("_agent_ids") = nb::set(skill.attr("get_skill_names")());
  super_(cls_.get(), self).attr("__init__")(run_id, sim_mgr, sim_id, env_setup_vexor);
  set_agent_spaces(self);
}

Task<nb::object> reset(nb::object self, nb::object seed, nb::object options) {
  nb::object result =
      co_await super_(cls_.get(), self).attr("_reset")(nb::arg("seed") = seed, nb::arg("options") = options);
  auto [observations, base_info] = unpack<2>(result);
  nb::dict info;
  for (nb::handle agent_id : self.attr("_agent_ids")) info[agent_id] = nb::dict();
  info[kAll] = nb::dict();
  co_return nb::make_tuple(observations, info);
}

// RLlib's multi-agent API takes infos keyed by agent id, or by "__common__"
// for what concerns the whole group; any other key refuses the step. The
// simulator's info is about the whole simulator, so unless it already comes
// keyed that way it is handed on under "__common__".
nb::object infos_for_agents(nb::handle self, nb::handle info) {
  if (!is_dict(info) || nb::len(info) == 0) return nb::borrow(info);
  nb::object agent_ids = self.attr("_agent_ids");
  bool keyed = true;
  for (nb::handle key : info) {
    if (!contains(agent_ids, key) && !eq(key, nb::str(kCommon))) {
      keyed = false;
      break;
    }
  }
  if (keyed) return nb::borrow(info);
  nb::dict wrapped;
  wrapped[kCommon] = info;
  return wrapped;
}

void count_success(nb::handle self, nb::handle teacher_success, nb::handle teacher_terminated) {
  if (truthy(getitem(teacher_success, kAll))) {
    self.attr("success_counter") = add(self.attr("success_counter"), nb::int_(1));
  } else if (truthy(getitem(teacher_terminated, kAll))) {
    nb::object lowered = add(self.attr("success_counter"), nb::int_(-1));
    self.attr("success_counter") = gt(lowered, nb::int_(0)) ? lowered : nb::object(nb::int_(0));
  }
}

Task<nb::object> step(nb::object self, nb::object action) {
  nb::object runner = self.attr("skill_runner");
  nb::object action_processed = co_await runner.attr("process_action")(self.attr("prev_sim_sensors"),
                                                                       self.attr("prev_vexor_obs"), action);
  self.attr("prev_action") = action_processed;

  nb::object sim_result = co_await self.attr("client").attr("step")(action_processed);
  auto [raw_sensors, sim_reward, sim_terminated, sim_truncated, info] = unpack<5>(sim_result);
  nb::object sim_sensors = self.attr("sim_sensor_space").attr("reshape")(raw_sensors);
  self.attr("check_sim_sensors")(sim_sensors);

  nb::object runner_result = co_await runner.attr("step")(sim_sensors, sim_reward, sim_terminated,
                                                          sim_truncated, info, self.attr("prev_action"));
  auto [vexor_sensors_filtered, unfiltered_obs, teacher_reward, teacher_success, teacher_terminated,
        truncated] = unpack<6>(runner_result);

  count_success(self, teacher_success, teacher_terminated);
  self.attr("prev_vexor_obs") = unfiltered_obs;
  self.attr("prev_sim_sensors") = sim_sensors;

  if (truthy(getitem(teacher_terminated, kAll)) || truthy(getitem(truncated, kAll))) {
    co_await self.attr("get_and_send_frame_to_historian")();
    emit_telemetry("Training", "episode_end", unfiltered_obs);
  }
  co_return nb::make_tuple(vexor_sensors_filtered, teacher_reward, teacher_terminated, truncated,
                           infos_for_agents(self, info));
}

}  // namespace

NB_MODULE(env_plural_agent, m) {
  m.doc() = "The multi-agent training environment of coordinated skills, one RLlib agent per member.";
  G.bind(m);
  log_.bind(m);
  nb::object vexor_env = late("vexor_train.env.env", "VexorEnv");
  nb::object multi_agent_env = late("ray.rllib.env.multi_agent_env", "MultiAgentEnv");
  m.attr("VexorEnv") = vexor_env;
  m.attr("MultiAgentEnv") = multi_agent_env;
  m.attr("DictSpace") = import("gymnasium.spaces").attr("Dict");
  m.attr("sorted") = import("builtins").attr("sorted");
  m.attr("warnings_util") = import("vexor_core.utils.warnings_util");
  G("warnings_util").attr("apply")();

  PyClass cls(m, "VexorEnvPluralAgent", {vexor_env, multi_agent_env});
  cls.doc(
         "RLlib multi-agent environment of a coordinated set or population.\n"
         "\n"
         "VexorEnvPluralAgent(run_id, sim_mgr, sim_id, env_setup_vexor): one agent per\n"
         "member (`skill.get_skill_names()`), one simulator and one coordinated runner.\n"
         "Observations, rewards and verdicts are keyed by member name; \"__all__\"\n"
         "carries the group's termination and truncation. The simulator's info is\n"
         "returned under \"__common__\" unless it is keyed by agent already.\n"
         "`observation_space` and `action_space` are dictionary spaces by agent id:\n"
         "each agent's member runner's policy observation and action spaces.")
      .def("__init__", &construct, nb::arg("run_id"), nb::arg("sim_mgr"), nb::arg("sim_id"),
           nb::arg("env_setup_vexor"))
      .def("get_skill", [](nb::handle self) -> nb::object { return self.attr("skill"); })
      .def_async("_reset", &reset, nb::kw_only(), nb::arg("seed") = nb::none(),
                 nb::arg("options") = nb::none())
      .def_async("_step", &step, nb::arg("action"));
  cls_ = cls.finish();
  vexor::bind::document(m.attr("VexorEnvPluralAgent"),
                        {{"get_skill", "The coordinated skill this environment trains."}});
}
