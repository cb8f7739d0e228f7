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

// The folder a plain skill's checkpoint is saved in: the location itself
// when its last component is the skill's name, else the location, "/" and
// the name. A name that merely occurs in the root ("vex" in /tmp/vexor) does
// not make the root the skill's folder.
inline std::string skill_folder(const std::string& location, const std::string& name) {
  std::string trimmed = location;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  return last == name ? location : location + "/" + name;
}

// What a restore that found nothing says after the line's own text: the
// folder it looked in and the one a checkpoint of the skill is saved in.
inline std::string restore_note(const std::string& looked_in, const std::string& folder,
                                const std::string& name) {
  if (looked_in == folder)
    return " Looked in '" + looked_in + "', the folder a checkpoint of skill '" + name + "' is saved in.";
  return " Looked in '" + looked_in + "'; a checkpoint of skill '" + name + "' is saved in '" + folder + "'.";
}

}  // namespace vexor_trainer
