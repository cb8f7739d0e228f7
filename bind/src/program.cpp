#include "vexor/bind/program.hpp"

#include "vexor/bind/convert.hpp"

namespace vexor::bind {

std::string error_line(const nb::python_error& e) {
  nb::handle kind = e.type();
  std::string module = nb::cast<std::string>(as_str(kind.attr("__module__")));
  std::string name = nb::cast<std::string>(as_str(kind.attr("__qualname__")));
  std::string line = (module == "builtins" || module == "__main__") ? name : module + "." + name;
  std::string message = error_text(e);
  for (char& c : message) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return message.empty() ? line : line + ": " + message;
}

int run_program(nb::handle main) {
  try {
    main();
    return 0;
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) return 130;
    if (!is_exception(e)) throw;
    std::string line = error_line(e) + "\n";
    nb::object stderr_ = import("sys").attr("stderr");
    stderr_.attr("write")(line);
    stderr_.attr("flush")();
    return 1;
  }
}

}  // namespace vexor::bind
