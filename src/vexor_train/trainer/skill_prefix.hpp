// The skill prefix that opens the tutors' log lines about a skill:
// "[" + the class name of the skill object + "][" + its name + "]".
#pragma once

#include <string>

#include "vexor/bind/common.hpp"

namespace vexor_trainer {

namespace nb = nanobind;

// The name of the object's class, as type(obj).__name__ gives it.
inline std::string class_name(nb::handle obj) { return vexor::bind::kind_name(obj); }
inline std::string skill_name_of(nb::handle skill) { return vexor::bind::py_str(skill.attr("get_name")()); }
inline std::string prefix(nb::handle skill) {
  return "[" + class_name(skill) + "][" + skill_name_of(skill) + "]";
}

}  // namespace vexor_trainer
