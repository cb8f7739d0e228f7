/*
 * Runs a Python callable as a program's main and turns its outcome into an exit code, printing an
 * ordinary error to stderr as one line.
 */
#include "vexor/bind/program.hpp"

#include "vexor/bind/convert.hpp"

namespace vexor::bind {

// A ValueError "bad" with the note "row 3" becomes "ValueError: bad (row 3)"; a class outside
// builtins and __main__ keeps its module prefix.
std::string error_line(const nb::python_error& e) {
  nb::handle kind = e.type();
  std::string module = nb::cast<std::string>(as_str(kind.attr("__module__")));
  std::string name = nb::cast<std::string>(as_str(kind.attr("__qualname__")));
  std::string line = (module == "builtins" || module == "__main__") ? name : module + "." + name;
  std::string message = error_text(e);
  if (!message.empty()) line += ": " + message;
  nb::object notes = attr_or_none(e.value(), "__notes__");
  if (is_list(notes) && nb::len(notes) > 0) {
    std::string joined;
    for (nb::handle note : checked<nb::list>(notes, "__notes__")) {
      joined += (joined.empty() ? "" : "; ") + nb::cast<std::string>(as_str(note));
    }
    line += " (" + joined + ")";
  }
  // Messages and notes may span lines; breaks become spaces to keep the single line.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

void raise_noted(nb::handle kind, const std::string& message, const std::string& note) {
  if (note.empty()) raise(kind, message);
  noting(note, [&] { raise(kind, message); });
  throw std::logic_error("raise_noted: no error raised");  // noting rethrows; never reached
}

int run_program(nb::handle main) {
  try {
    main();
    return 0;
  } catch (nb::python_error& e) {
    // 130 is the shell's convention for an interrupt: 128 plus signal 2.
    if (e.matches(PyExc_KeyboardInterrupt)) return 130;
    // SystemExit and its like are not ordinary errors and pass on to the caller.
    if (!is_exception(e)) throw;
    std::string line = error_line(e) + "\n";
    nb::object stderr_ = import("sys").attr("stderr");
    stderr_.attr("write")(line);
    stderr_.attr("flush")();
    return 1;
  }
}

}  // namespace vexor::bind
