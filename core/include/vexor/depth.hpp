// Depth budget of a recursive walk over nested values.
//
// Nested values and trees built from outside input may be arbitrarily deep,
// and a walk of them may run without any interpreter around to stop it; a
// walk that recursed without limit would overflow the native stack. Every
// recursive walk of the core takes a Depth and steps it down once per level:
//
//   std::int64_t count(const Node& n, Depth depth = {}) {
//     Depth below = depth.down(" while counting mask slots");
//     for (const Node& m : n.members) total += count(m, below);
//
// Running out throws Error(ErrorKind::recursion, "maximum recursion depth
// exceeded<where>"), which the binding raises as Python's RecursionError.
// Bindings pass the interpreter's own recursion limit as the budget.
#pragma once

#include "vexor/errors.hpp"

namespace vexor {

inline constexpr int kDefaultMaxDepth = 1000;

class Depth {
 public:
  constexpr Depth() = default;
  constexpr explicit Depth(int levels) : left_(levels) {}

  // The budget of the level below this one.
  Depth down(const char* where = "") const {
    if (left_ <= 0)
      throw_error(ErrorKind::recursion, std::string("maximum recursion depth exceeded") + where);
    return Depth(left_ - 1);
  }
  constexpr int left() const { return left_; }

 private:
  int left_ = kDefaultMaxDepth;
};

}  // namespace vexor
