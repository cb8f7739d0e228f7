/*
 * Lets one message per key through in each interval; the next allowed call reports how many were
 * held back.
 */
#include "vexor/bind/log_throttle.hpp"

namespace vexor::bind {

bool LogThrottle::allow(const std::string& key, long long& held_back) {
  // A new key at the limit forgets all slots, counts included.
  if (slots_.size() >= kMaxKeys && !slots_.count(key)) slots_.clear();
  Slot& slot = slots_[key];
  auto now = std::chrono::steady_clock::now();
  std::chrono::duration<double> since = now - slot.last;
  if (slot.written && since.count() < interval_) {
    ++slot.held;
    return false;
  }
  held_back = slot.held;
  slot.held = 0;
  slot.last = now;
  slot.written = true;
  return true;
}

}  // namespace vexor::bind
