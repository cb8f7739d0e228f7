// vexor_train.trainer.skill_tutor_coordinated_population: the tutor of a
// coordinated population, training one PPO policy per population; all
// members of a population ("<population>-<n>") share its policy.
#include "coordinated_tutor.hpp"
#include "vexor/bind/docs.hpp"

namespace {
const coordinated::Kind kPopulation{
    vexor::bind::ModuleLogger("vexor_train.trainer.skill_tutor_coordinated_population"), true};
}

NB_MODULE(skill_tutor_coordinated_population, m) {
  m.doc() = "The tutor of a coordinated population of skills.";
  coordinated::define(m, kPopulation, "SkillTutorCoordinatedPopulation",
                      "vexor_core.agent.skill.skill_coordinated.skill_coordinated_population",
                      "SkillCoordinatedPopulation",
                      "Trains a coordinated population: one PPO policy per population.");
  vexor::bind::document(m.attr("SkillTutorCoordinatedPopulation"),
                        {{"export", "Save the algorithm checkpoint under the skill's checkpoint location."}});
}
