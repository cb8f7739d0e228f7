// How a policy's output becomes one choice of a discrete action space.
//
// The inference units read a discrete action in whatever form a policy or a
// programmed controller hands it over: one number, a one-element vector, or a
// vector of scores (one per choice). The rule is shared by every caller that
// turns such a value into a choice index.
#pragma once

#include <cstdint>
#include <span>

namespace vexor {

// Where the choice of a flat value comes from.
enum class ChoiceSource : std::uint8_t {
  none,    // no elements: the choice is 0
  single,  // one element: that element, truncated toward zero
  argmax,  // several elements: the index of the largest (lowest index on ties)
};

inline ChoiceSource choice_source(std::size_t elements) {
  if (elements == 0) return ChoiceSource::none;
  if (elements == 1) return ChoiceSource::single;
  return ChoiceSource::argmax;
}

// Index of the largest value; ties go to the lowest index. Not-a-number
// values count as larger than any number and the first of them wins, as
// NumPy's argmax has it. Empty input gives 0.
std::int64_t argmax_lowest(std::span<const double> values);

}  // namespace vexor
