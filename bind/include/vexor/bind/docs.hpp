// Docstrings for members that are already on a class or a module, the text
// help() shows a user: the one way to give a member made by the toolkit its
// docstring (a PyClass takes its own with doc(); a native nanobind function,
// whose docstring cannot be set later, takes it as the last argument of def).
//
//   document(cls, {{"train", "Train the skill ..."}, {"stop", "Request ..."}});
//
// A wrapper made for a C++ callable that takes only Python objects is a
// direct call with no docstring of its own, so the text is set on the
// finished member: on the function that reading it from the class gives (the
// function inside an async method or a static method, the one a class
// method binds), or on the member itself (a class, a property).
#pragma once

#include <initializer_list>
#include <utility>

#include "vexor/bind/common.hpp"

namespace vexor::bind {

inline void document(nb::handle owner, std::initializer_list<std::pair<const char*, const char*>> docs) {
  for (const auto& [name, text] : docs) {
    nb::object member = nb::getattr(owner, name);
    if (nb::hasattr(member, "__func__")) member = member.attr("__func__");
    nb::setattr(member, "__doc__", nb::str(text));
  }
}

}  // namespace vexor::bind
