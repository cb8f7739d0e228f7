// The edge of a console program: what a user sees when the program ends.
//
// A program's main() raises its errors as callers of main() expect them; the console
// command wraps it so that an error that ends the program is one line on
// stderr instead of a traceback:
//   <kind>: <message>    (the kind as Python names it, module included for
//                         errors outside the builtins; a connection error's
//                         message names the address tried)
// with exit status 1. Where the program knows which option, variable or
// file a failing value came from, it adds a note to the error (Python's
// add_note: the error's kind and text stay as main()'s callers expect them),
// and the line ends with the notes: "<kind>: <message> (<note>; <note>)".
// Ctrl-C (KeyboardInterrupt) ends it quietly with 130,
// the shell's status for SIGINT. SystemExit passes unchanged, so the
// parser's --help (0) and usage errors (2) keep their own status.
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::bind {

// Calls main() and gives the exit status for sys.exit: 0 when it returns.
int run_program(nb::handle main);

// The one line run_program prints for an error: "<kind>: <message>", or the
// kind alone for an empty message, then its notes in parentheses; line
// breaks become spaces.
std::string error_line(const nb::python_error& e);

// Runs `body`; an error of the ordinary kind that leaves it carries `note`
// for the console line. Nothing else about the error changes.
template <class Body>
auto noting(const std::string& note, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (nb::python_error& e) {
    if (is_exception(e)) e.value().attr("add_note")(nb::str(note.c_str(), note.size()));
    throw;
  }
}

// raise(kind, message) with `note` added when it is not empty.
[[noreturn]] void raise_noted(nb::handle kind, const std::string& message, const std::string& note);

}  // namespace vexor::bind
