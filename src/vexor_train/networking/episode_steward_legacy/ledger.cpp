// The steward's own EpisodeLedger: the episode ledger's join and bookkeeping,
// with this steward's conversion of an episode into a single-agent episode.
#include "steward.hpp"

namespace legacy {

using namespace vexor::bind;

namespace {

bool ppo_available() { return truthy(G().names("PPO_AVAILABLE")); }

// The done flag of a step: the simulator half's own "done" when it has one,
// else any of the simulator result's termination flags.
bool done_flag(nb::handle sim, nb::handle sim_result) {
  if (dict_has(sim, "done")) return truthy(get(sim, "done"));
  for (const char* key : {"sim_terminated", "sim_truncated", "truncated"})
    if (is_set(dict_value(sim_result, key))) return true;
  return false;
}

nb::object to_single_agent_episode(nb::object self) {
  if (!ppo_available()) return nb::none();
  nb::object steps = self.attr("steps");
  if (!truthy(steps)) return nb::none();
  nb::object episode_id = self.attr("episode_id");
  nb::object ledger_cls = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
  return guarded(
      [&]() -> nb::object {
        nb::list observations, actions, rewards, infos;
        bool terminated = false;
        nb::object last_sim = nb::dict();
        nb::object keys = import("builtins").attr("sorted")(steps.attr("keys")());
        for (nb::handle n : keys) {
          nb::object record = getitem(steps, n);
          nb::object sim = getitem(record, "sim_data");
          nb::object skill = getitem(record, "skill_data");
          checked<nb::dict>(sim, "sim_data");
          checked<nb::dict>(skill, "skill_data");
          nb::object sim_result = result_of(sim), skill_result = result_of(skill);
          nb::object action = nb::none();
          for (auto [where, key] :
               {std::pair{skill_result.ptr(), "top_selector_action"},
                std::pair{skill.ptr(), "top_selector_action"}, std::pair{skill_result.ptr(), "action"},
                std::pair{skill.ptr(), "action"}}) {
            action = dict_value(nb::handle(where), key);
            if (!action.is_none()) break;
          }
          if (action.is_none()) continue;
          nb::object obs = dict_value(sim, "observation");
          if (!is_set(obs)) {
            obs = dict_value(sim_result, "sim_sensors");
            if (obs.is_none()) obs = nb::list();
          }
          observations.append(obs);
          actions.append(action);
          nb::object reward = dict_has(skill, "teacher_reward") ? get(skill, "teacher_reward")
                                                                : dict_value(skill_result, "teacher_reward");
          rewards.append(ledger_cls.attr("_reward_to_float")(reward));
          nb::object info = dict_value(sim, "info");
          if (!is_set(info)) {
            info = dict_value(sim_result, "info");
            if (info.is_none()) info = nb::dict();
          }
          infos.append(info);
          terminated = done_flag(sim, sim_result);
          last_sim = sim;
        }
        if (nb::len(observations) == 0) return nb::none();
        // RLlib's episode holds one observation (and info) more than it has
        // actions: the observation after the last action. The last step's
        // observation stands in for it, so every step is a step of the
        // episode (with as many observations as actions RLlib refuses it).
        observations.append(observations[nb::len(observations) - 1]);
        infos.append(infos[nb::len(infos) - 1]);
        nb::object cls = G().names("SingleAgentEpisode");
        return cls(nb::arg("observations") = observations, nb::arg("actions") = actions,
                   nb::arg("rewards") = rewards, nb::arg("infos") = infos, nb::arg("terminated") = terminated,
                   nb::arg("truncated") = false, nb::arg("id_") = episode_id,
                   nb::arg("len_lookback_buffer") = 0);
      },
      [&](const std::string& message) -> nb::object {
        log().error("%s",
                    "Error converting episode " + text(episode_id) + " to SingleAgentEpisode: " + message);
        return nb::none();
      });
}

// A reward as one number. Unlike the episode ledger's reading, a list or a
// tuple has no sum here: float() refuses it, so it reads as 0.0.
double reward_to_float(nb::handle reward) {
  if (reward.is_none()) return 0.0;
  if (is_dict(reward)) {
    RecursionGuard level(" while reading a reward");
    double total = 0.0;
    for (nb::handle v : as_list(reward.attr("values")())) total += reward_to_float(v);
    return total;
  }
  static Late np_generic("numpy", "generic");
  if (isinstance(reward, np_generic.get())) return as_float(reward);  // its failure is the caller's
  PyObject* f = PyNumber_Float(reward.ptr());
  if (!f) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
      throw nb::python_error();
    PyErr_Clear();
    return 0.0;
  }
  double v = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return v;
}

void init_ledger(nb::handle self, nb::handle episode_id) {
  checked<nb::str>(episode_id, "episode_id");
  super_(G().ledger_type.obj(), self).attr("__init__")(episode_id);
}

// Step numbers of any numeric kind count by their integer part here (the
// episode ledger itself takes only integral ones); a half is a dict.
template <const char* Name>
nb::object with_int_step(nb::handle self, nb::handle step_number, nb::handle data) {
  nb::object step = int_value(step_number, "step_number");
  return super_(G().ledger_type.obj(), self).attr(Name)(step, checked<nb::dict>(data, "data"));
}
constexpr char kAddSim[] = "add_sim_data";
constexpr char kAddSkill[] = "add_skill_data";

}  // namespace

void bind_ledger(nb::module_& m) {
  nb::object base = import("vexor_train.networking.episode_ledger").attr("EpisodeLedger");
  PyClass cls(m, "EpisodeLedger", {base});
  cls.doc(
      "The store of one episode of the legacy steward: the simulator half and the skill half of every step, "
      "joined by step number.");
  // A second half for a joined step joins the step again (true again).
  cls.attr("_rejoin_late_halves", nb::bool_(true));
  cls.def("__init__", &init_ledger, nb::arg("episode_id"));
  cls.def(kAddSim, &with_int_step<kAddSim>, nb::arg("step_number"), nb::arg("data"));
  cls.def(kAddSkill, &with_int_step<kAddSkill>, nb::arg("step_number"), nb::arg("data"));
  cls.def(
      "_update_combined_step",
      [](nb::handle self, nb::handle step_number) {
        return super_(G().ledger_type.obj(), self)
            .attr("_update_combined_step")(int_value(step_number, "step_number"));
      },
      nb::arg("step_number"));
  cls.def_static(
      "_reward_to_float", [](nb::handle r) { return reward_to_float(r); }, nb::arg("reward"));
  cls.def("to_single_agent_episode", &to_single_agent_episode);
  G().ledger_type = cls.finish();
}

}  // namespace legacy
