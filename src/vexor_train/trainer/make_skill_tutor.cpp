// The entry point of a framework-pipeline training job: the tutor that fits
// the skill's kind, constructed and untrained.
#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

// Names are looked up through this object when make_skill_tutor runs, so the strings in kKinds
// must match the attributes the module sets below.
Globals G;

// Coordinated kinds first: a coordinated skill whose class also derives from
// a plain skill or a selector still gets its multi-agent tutor.
constexpr const char* kKinds[][2] = {
    {"SkillCoordinatedSet", "SkillTutorCoordinatedSet"},
    {"SkillCoordinatedPopulation", "SkillTutorCoordinatedPopulation"},
    {"SkillSelector", "SkillTutor"},
    {"Skill", "SkillTutor"},
};

// The first row whose class the skill is an instance of decides, and its tutor class is called
// with agent, skill and config in that order. A SkillSelector that is not coordinated fails the
// first two rows, matches the third and returns a SkillTutor. A skill that matches no row ends in
// the raise.
nb::object make_skill_tutor(nb::handle agent, nb::handle skill, nb::handle config) {
  for (const auto& kind : kKinds)
    if (isinstance(skill, G(kind[0]))) return G(kind[1])(agent, skill, config);
  // Py_TYPE gives a borrowed reference, so borrow takes one of its own for as long as cls lives.
  // The message names the class rather than the skill's own text: for the integer 5 it shows
  // <class 'int'>.
  nb::object cls = nb::borrow(nb::handle((PyObject*)Py_TYPE(skill.ptr())));
  raise(PyExc_Exception, "Could not create an algorithm structure, skill type: '" + py_str(cls) +
                             "' is not supported for training.");
}

}  // namespace

NB_MODULE(make_skill_tutor, m) {
  m.doc() = "The entry point of a training job: the untrained tutor that fits the skill's kind.";
  G.bind(m);
  m.attr("Agent") = import("vexor_core.agent.agent").attr("Agent");
  // The skill classes here are the first column of kKinds. The imports run while the module loads,
  // so one that fails stops the load instead of a later call.
  m.attr("Skill") = import("vexor_core.agent.skill.skill").attr("Skill");
  m.attr("SkillSelector") = import("vexor_core.agent.skill.skill_selector").attr("SkillSelector");
  m.attr("SkillCoordinatedSet") =
      import("vexor_core.agent.skill.skill_coordinated.skill_coordinated_set").attr("SkillCoordinatedSet");
  m.attr("SkillCoordinatedPopulation") =
      import("vexor_core.agent.skill.skill_coordinated.skill_coordinated_population")
          .attr("SkillCoordinatedPopulation");
  m.attr("TrainerConfig") = import("vexor_core.config.trainer_config").attr("TrainerConfig");
  // The tutor classes form the second column of kKinds, and renaming one means changing its row
  // too.
  m.attr("SkillTutor") = import("vexor_train.trainer.skill_tutor").attr("SkillTutor");
  m.attr("SkillTutorCoordinatedSet") =
      import("vexor_train.trainer.skill_tutor_coordinated_set").attr("SkillTutorCoordinatedSet");
  m.attr("SkillTutorCoordinatedPopulation") = import("vexor_train.trainer.skill_tutor_coordinated_population")
                                                  .attr("SkillTutorCoordinatedPopulation");
  def_function(m, "make_skill_tutor", &make_skill_tutor, nb::arg("agent"), nb::arg("skill"),
               nb::arg("config"));
  vexor::bind::document(m,
                        {{"make_skill_tutor",
                          "The untrained tutor for the skill's kind: the coordinated tutors for coordinated\n"
                          "sets and populations, SkillTutor for selectors and plain skills."}});
}
