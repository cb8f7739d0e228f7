// The runner of a coordinated set (SkillCoordinatedSetRunner): one member
// runner per child skill of the set, keyed by the child's skill name, driven
// together under the set's coach. Every operation reports a start and a
// complete record under "coordinated-set-processor".
#include "coordinated_runner.hpp"

namespace nb = nanobind;
namespace co = vexor::runners::coordinated;

namespace {

co::Module M{co::Kind{"SkillCoordinatedSetRunner", "SkillCoordinatedSet",
                      "SkillCoordinatedProcessor must be used with a SkillCoordinated, ", "unsquash_actions",
                      /*is_set=*/true}};

constexpr const char* kClassDoc =
    "Runner of a coordinated set of skills.\n"
    "\n"
    "`init` builds one member runner per child skill (make_skill_runner),\n"
    "keyed by the child's name. Sensors, actions and verdicts travel as\n"
    "mappings by member name: `_execute` runs every member and lets the coach\n"
    "transform the joint action; `step` steps every member and lets the coach\n"
    "add the group reward and decide success and termination under \"__all__\".\n"
    "`reset` installs a fresh coach and resets the members.";

}  // namespace

NB_MODULE(skill_coordinated_set_runner, m) {
  m.doc() = "The runner of a coordinated set: one member runner per child skill.";
  co::define(m, M, kClassDoc);
}
