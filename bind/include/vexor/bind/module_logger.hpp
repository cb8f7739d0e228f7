// The logger a module binds under its own name `logger`, read at each use.
//
// The one logger of the toolkit: bind() sets the module's `logger` to the
// platform's get_logger(module name), and every line is written to whatever
// the module's `logger` is then, so a caller or test that replaces the name
// is the one written to. Messages keep printf-style placeholders, with the
// arguments passed through to the Python logger:
//   ModuleLogger g_log("vexor_train.v2.auto_grow");   // at namespace scope
//   g_log.bind(m);                                     // in NB_MODULE
//   g_log.info("added %s", name);                      // the module's logger now
#pragma once

#include <utility>

#include "vexor/bind/common.hpp"

namespace vexor::bind {

class ModuleLogger {
 public:
  constexpr explicit ModuleLogger(const char* module_name)
      : module_name_(module_name), logger_(module_name, "logger") {}

  // m.logger = get_logger(module name), from the platform's logging facility.
  void bind(nb::handle m) const {
    nb::setattr(m, "logger", late("vexor_core.utils.logger", "get_logger")(module_name_));
  }
  nb::object py() const { return logger_.get(); }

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
    logger_.get().attr(level)(fmt, std::forward<A>(a)...);
  }
  const char* module_name_;
  Late logger_;
};

}  // namespace vexor::bind
