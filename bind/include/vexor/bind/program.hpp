// The edge of a console program: what a user sees when the program ends.
//
// A program's main() raises its errors as callers of main() expect them; the console
// command wraps it so that an error that ends the program is one line on
// stderr instead of a traceback:
//   <kind>: <message>    (the kind as Python names it, module included for
//                         errors outside the builtins; a connection error's
//                         message names the address tried)
// with exit status 1. Ctrl-C (KeyboardInterrupt) ends it quietly with 130,
// the shell's status for SIGINT. SystemExit passes unchanged, so the
// parser's --help (0) and usage errors (2) keep their own status.
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::bind {

// Calls main() and gives the exit status for sys.exit: 0 when it returns.
int run_program(nb::handle main);

// The one line run_program prints for an error: "<kind>: <message>", or the
// kind alone for an empty message; line breaks of the message become spaces.
std::string error_line(const nb::python_error& e);

}  // namespace vexor::bind
