// Holding a threading lock from C++ for a scope, including across the
// suspensions of a coroutine:
//   LockHold hold(self.attr("episode_lock"));   // acquire() now
//   ...                                         // release() when `hold` ends
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::bind {

namespace nb = nanobind;

// Holds a threading lock (acquire() now, release() when the holder ends).
// Re-entrant locks owned by the event-loop thread may be held across awaits.
class LockHold {
 public:
  explicit LockHold(nb::handle lock);
  ~LockHold();
  void release();
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  nb::object lock_;
  bool held_ = false;
};

}  // namespace vexor::bind
