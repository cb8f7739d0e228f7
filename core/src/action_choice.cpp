/*
 * Picks the position of the largest value: ties keep the lowest index, the first NaN wins
 * outright, and an empty span gives 0.
 */
#include "vexor/action_choice.hpp"

#include <cmath>

namespace vexor {

std::int64_t argmax_lowest(std::span<const double> values) {
  std::int64_t best = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    double v = values[i];
    if (std::isnan(v)) return static_cast<std::int64_t>(i);
    if (v > values[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(i);
  }
  return best;
}

}  // namespace vexor
