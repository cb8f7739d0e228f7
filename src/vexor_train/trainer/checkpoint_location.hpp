// The checkpoint location of a skill, as the tutors save and export under
// it. A skill given no location reports None; taken as its text form that
// would become a folder named "None" wherever the process runs, so a
// location that is no text is refused before anything is written.
#pragma once

#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"

namespace vexor_trainer {

namespace nb = nanobind;

// skill.get_checkpoint_uri() as text; TypeError naming the skill and what
// the location was needed for otherwise.
inline std::string checkpoint_location(nb::handle skill, const char* needed_for) {
  nb::object location = skill.attr("get_checkpoint_uri")();
  if (!vexor::bind::is_text(location))
    vexor::bind::raise_type_error("The checkpoint location of skill '" +
                                  vexor::bind::py_str(skill.attr("get_name")()) + "' must be str, not " +
                                  vexor::bind::kind_name(location) + ": set one before " + needed_for);
  return vexor::bind::py_str(location);
}

}  // namespace vexor_trainer
