// The runner of a coordinated population (SkillCoordinatedPopulationRunner):
// `get_amount()` members per population, each running the population's
// skill under the name "<population>-<n>", driven together under the coach.
// Its only telemetry is one "base-skill-env" record per step.
#include "coordinated_runner.hpp"

namespace nb = nanobind;
namespace co = vexor::runners::coordinated;

namespace {

co::Module M{co::Kind{"SkillCoordinatedPopulationRunner", "SkillCoordinatedPopulation",
                      "SkillCoordinatedPopulationRunner must be used with a SkillCoordinatedPopulation, ",
                      "unsquash_action", /*is_set=*/false}};

constexpr const char* kClassDoc =
    "Runner of a coordinated population of skills.\n"
    "\n"
    "`init` builds get_amount() member runners per population, named\n"
    "\"<population>-<n>\" from 1 and keyed by that name, each loading its\n"
    "population's policy. Sensors, actions and verdicts travel as mappings by\n"
    "member name: `_execute` runs every member and lets the coach transform the\n"
    "joint action; `step` steps every member and lets the coach add the group\n"
    "reward and decide success and termination under \"__all__\".\n"
    "`get_action_space` is the dictionary space of the members' action spaces.";

}  // namespace

NB_MODULE(skill_coordinated_population_runner, m) {
  m.doc() = "The runner of a coordinated population: its members driven together under the coach.";
  co::define(m, M, kClassDoc);
}
