// The logger a module binds under its own name `logger`, read at each use.
//
// The one logger of the toolkit: bind() sets the module's `logger` to the
// platform's get_logger(module name), and every line is written to whatever
// the module's `logger` is then, so a caller or test that replaces the name
// is the one written to; a module whose `logger` was deleted raises
// NameError, as a Python function of the module would. Messages keep
// printf-style placeholders, with the arguments passed through to the Python
// logger; a line composed beforehand is passed as the one value:
//   ModuleLogger g_log("vexor_train.v2.auto_grow");   // at namespace scope
//   g_log.bind(m);                                     // in NB_MODULE
//   g_log.info("added %s", name);                      // the module's logger now
//   g_log.line("warning", text);                       // logger.warning(text)
#pragma once

#include <string_view>
#include <utility>

#include "vexor/bind/common.hpp"
#include "vexor/bind/py.hpp"

namespace vexor::bind {

class ModuleLogger {
 public:
  constexpr explicit ModuleLogger(const char* module_name) : module_name_(module_name) {}

  // m.logger = get_logger(module name), from the platform's logging facility.
  void bind(nb::handle m) const {
    globals_.bind(m);
    nb::setattr(m, "logger", late("vexor_core.utils.logger", "get_logger")(module_name_));
  }
  // The module's `logger` now.
  nb::object py() const {
    if (!globals_.dict()) globals_.bind(import(module_name_));
    return globals_("logger");
  }

  // logger.<level>(text): one line composed beforehand, passed as it is.
  void line(const char* level, std::string_view text) const {
    line(level, nb::str(text.data(), text.size()));
  }
  void line(const char* level, nb::handle text) const { py().attr(level)(text); }

  template <class... A>
  void debug(const char* fmt, A&&... a) const {
    log("debug", fmt, std::forward<A>(a)...);
  }
  template <class... A>
  void info(const char* fmt, A&&... a) const {
    log("info", fmt, std::forward<A>(a)...);
  }
  template <class... A>
  void warning(const char* fmt, A&&... a) const {
    log("warning", fmt, std::forward<A>(a)...);
  }
  template <class... A>
  void error(const char* fmt, A&&... a) const {
    log("error", fmt, std::forward<A>(a)...);
  }
  template <class... A>
  void exception(const char* fmt, A&&... a) const {
    log("exception", fmt, std::forward<A>(a)...);
  }

 private:
  template <class... A>
  void log(const char* level, const char* fmt, A&&... a) const {
    py().attr(level)(fmt, std::forward<A>(a)...);
  }
  const char* module_name_;
  mutable Globals globals_;
};

}  // namespace vexor::bind
