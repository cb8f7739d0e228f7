// vexor_train.trainer.skill_tutor_coordinated_set: the tutor of a coordinated
// set of skills, training one PPO policy per child skill in one multi-agent
// algorithm; every member is trained by the policy of its own name.
#include "coordinated_tutor.hpp"
#include "vexor/bind/docs.hpp"

namespace {
const coordinated::Kind kSet{vexor::bind::ModuleLogger("vexor_train.trainer.skill_tutor_coordinated_set"),
                             false};
}

NB_MODULE(skill_tutor_coordinated_set, m) {
  m.doc() = "The tutor of a coordinated set of skills.";
  coordinated::define(m, kSet, "SkillTutorCoordinatedSet",
                      "vexor_core.agent.skill.skill_coordinated.skill_coordinated_set", "SkillCoordinatedSet",
                      "Trains a coordinated set: one PPO policy per child skill.");
  vexor::bind::document(m.attr("SkillTutorCoordinatedSet"),
                        {{"export", "Save the algorithm checkpoint under the skill's checkpoint location."}});
}
