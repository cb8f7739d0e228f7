// Errors of the core library. Each carries the kind of Python exception the
// binding raises for it (ValueError, TypeError, ...) and a full-sentence
// message; the core itself knows nothing of Python.
#pragma once

#include <stdexcept>
#include <string>

namespace vexor {

enum class ErrorKind { value, type, key, index, runtime, timeout, not_implemented, overflow, recursion };

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

[[noreturn]] inline void throw_error(ErrorKind kind, const std::string& message) {
  throw Error(kind, message);
}
[[noreturn]] inline void throw_value_error(const std::string& message) {
  throw Error(ErrorKind::value, message);
}
[[noreturn]] inline void throw_runtime_error(const std::string& message) {
  throw Error(ErrorKind::runtime, message);
}

}  // namespace vexor
