// The RLlib callbacks of the framework pipeline's tutors. One instance lives
// in the process that owns the algorithm and one in every rollout worker;
// all of them report to the one named step-statistics actor with one-way
// calls nobody waits for, and the algorithm's instance sends every training
// and evaluation result to the telemetry historian.
#include "vexor/bind/common.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

// Names are read from the module at each use, so a method works only after G.bind has run at
// import.
Globals G;

nb::object actor(nb::handle self) { return self.attr("stats_actor"); }

void construct(nb::handle self) {
  // The base initialiser runs first; the actor handle is then stored on the instance, where the
  // hooks read it through actor().
  super_(G("VexorCallbacks"), self).attr("__init__")();
  self.attr("stats_actor") = G("stats_actor").attr("StatsActor").attr("get_or_create")();
}

// How many policies one training cycle feeds: one per member of a
// coordinated skill, else one.
long long models_to_train(nb::handle skill) {
  nb::object coordinated = nb::make_tuple(
      late("vexor_core.agent.skill.skill_coordinated.skill_coordinated_population",
           "SkillCoordinatedPopulation"),
      late("vexor_core.agent.skill.skill_coordinated.skill_coordinated_set", "SkillCoordinatedSet"));
  // No skill, or one of another type, counts as one policy. A coordinated skill with three names
  // counts as three.
  if (!skill.is_none() && isinstance(skill, coordinated))
    return (long long)nb::len(skill.attr("get_skill_names")());
  return 1;
}

void on_algorithm_init(nb::handle self, nb::handle algorithm, nb::kwargs) {
  nb::object config = algorithm.attr("config");
  // Without a "zantrel" entry an empty dict stands in, so a plain environment config is accepted
  // too.
  nb::object client = get(config.attr("env_config"), "zantrel", nb::dict());
  nb::object skill = get(client, "skill");
  nb::object count = nb::int_(models_to_train(skill));
  nb::object stats = actor(self);
  // Ray runs one caller's calls to an actor in the order they were sent, so the reset comes before
  // the new target.
  stats.attr("reset").attr("remote")();
  nb::object batch = config.attr("total_train_batch_size");
  // The target scales with the number of policies: a batch size of 4000 and three skill names ask
  // for 12000 steps.
  stats.attr("set_steps_to_collect").attr("remote")(batch * count);
}

void on_episode_end(nb::handle self, nb::handle episode, nb::handle, nb::handle, nb::handle, nb::handle,
                    nb::handle, nb::handle, nb::handle, nb::kwargs) {
  // Steps are reported when an episode ends, so a running episode adds nothing yet. They are agent
  // steps: two agents acting through 100 environment steps add 200.
  actor(self).attr("add_steps_collected").attr("remote")(episode.attr("total_agent_steps"));
}

// Overrides the base hook with an empty body, so the end of a sample leaves the step counts alone.
void on_sample_end(nb::handle, nb::handle, nb::handle, nb::handle, nb::kwargs) {}

nb::dict wrapped(nb::handle result) {
  nb::dict data;
  data["result"] = result;
  return data;
}

// Leaves the actor alone, so an evaluation does not restart the count of collected steps.
void on_evaluate_end(nb::handle, nb::handle, nb::handle evaluation_metrics, nb::kwargs) {
  emit_telemetry("training_result", "evaluation_metrics", wrapped(evaluation_metrics));
}

void on_train_result(nb::handle self, nb::handle, nb::handle result, nb::kwargs) {
  emit_telemetry("training_result", "training_result", wrapped(result));
  // Passes a name, unlike the bare reset at initialisation. The target is sent once, in
  // on_algorithm_init, and is not sent again here, so it has to outlast this call.
  actor(self).attr("reset").attr("remote")("steps_collected");
}

}  // namespace

NB_MODULE(training_hooks, m) {
  m.doc() = "The RLlib callbacks of the tutors: step statistics, curriculum and training telemetry.";
  G.bind(m);
  nb::object base = import("ray.rllib.algorithms.callbacks").attr("DefaultCallbacks");
  m.attr("DefaultCallbacks") = base;
  // Bound under the name the constructor looks up, so the actor module can be replaced on this
  // module.
  m.attr("stats_actor") = import("vexor_train.actor.stats_actor");
  // RLlib's override decorator raises if the base class has no method of that name, so a hook
  // RLlib has dropped or renamed shows up at import.
  nb::object overrides = import("ray.rllib.utils.annotations").attr("override")(base);
  nb::object none = nb::none();

  PyClass cls(m, "VexorCallbacks", {base});
  cls.doc(
      "RLlib callbacks: step counts go to the named StatsActor (target per training\n"
      "cycle, steps of every finished episode), training and evaluation results to\n"
      "the telemetry historian.");
  cls.def("__init__", &construct);
  cls.def_sig("on_algorithm_init", Sig().arg("self").kw("algorithm").varkw("kwargs"), &on_algorithm_init,
              nb::kw_only(), nb::arg("algorithm"), nb::arg("kwargs"));
  // Everything after self is keyword-only, which lets the required env_index follow optional
  // arguments. Both worker and env_runner default to None, so a caller may pass either.
  Sig episode_end = Sig().arg("self").kw("episode");
  for (const char* name : {"worker", "env_runner", "base_env", "env", "policies", "rl_module"})
    episode_end.kw(name, none);
  episode_end.kw("env_index").varkw("kwargs");
  cls.def_sig("on_episode_end", episode_end, &on_episode_end, nb::kw_only(), nb::arg("episode"),
              nb::arg("worker") = none, nb::arg("env_runner") = none, nb::arg("base_env") = none,
              nb::arg("env") = none, nb::arg("policies") = none, nb::arg("rl_module") = none,
              nb::arg("env_index"), nb::arg("kwargs"));
  cls.def_sig("on_sample_end",
              Sig().arg("self").kw("env_runner", none).kw("samples").kw("worker", none).varkw("kwargs"),
              &on_sample_end, nb::kw_only(), nb::arg("env_runner") = none, nb::arg("samples"),
              nb::arg("worker") = none, nb::arg("kwargs"));
  cls.def_sig("on_evaluate_end", Sig().arg("self").kw("algorithm").kw("evaluation_metrics").varkw("kwargs"),
              &on_evaluate_end, nb::kw_only(), nb::arg("algorithm"), nb::arg("evaluation_metrics"),
              nb::arg("kwargs"));
  cls.def_sig("on_train_result", Sig().arg("self").kw("algorithm").kw("result").varkw("kwargs"),
              &on_train_result, nb::kw_only(), nb::arg("algorithm"), nb::arg("result"), nb::arg("kwargs"));
  // The class must be finished before its methods can be read back and passed through the
  // decorator.
  nb::object hooks = cls.finish();
  for (const char* name :
       {"on_algorithm_init", "on_episode_end", "on_sample_end", "on_evaluate_end", "on_train_result"})
    nb::setattr(hooks, name, overrides(hooks.attr(name)));
}
