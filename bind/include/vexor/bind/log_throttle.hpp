// A time-based throttle for error lines that a failing dependency (a Redis
// server gone or restarting) would otherwise repeat thousands of times a
// second: at most one line per key and interval; the lines held back are
// counted, and the count is told with the next line that is written.
//
//   static LogThrottle throttle;                    // one per module
//   long long held = 0;
//   if (throttle.allow("read " + topic, held)) log().error(...held...);
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

namespace vexor::bind {

class LogThrottle {
 public:
  explicit LogThrottle(double interval_seconds = 1.0) : interval_(interval_seconds) {}

  // Whether a line for `key` may be written now. When it may, `held_back`
  // is the number of lines for that key held back since the last one
  // written (and the count starts again); when it may not, the line is
  // counted. Call with the GIL held (or from one thread).
  bool allow(const std::string& key, long long& held_back);

 private:
  struct Slot {
    std::chrono::steady_clock::time_point last{};
    bool written = false;
    long long held = 0;
  };
  // Keys are call sites and stream names; the table stays small. Should it
  // ever grow past this many keys, it starts afresh.
  static constexpr std::size_t kMaxKeys = 4096;
  double interval_;
  std::unordered_map<std::string, Slot> slots_;
};

}  // namespace vexor::bind
