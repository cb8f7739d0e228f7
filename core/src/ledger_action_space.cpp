/*
 * Counts the mask slots an action space needs, words the error for a mask of the wrong width, and
 * handles the indices used to fill a dense mask. The space functions recurse through dict and
 * tuple members, handing each level a depth derived from its parent's. Counting takes the slots
 * per box element as a parameter, so one walk serves both accepted layouts.
 */
#include <limits>

#include "vexor/ledger/action_space.hpp"

namespace vexor::ledger {

std::int64_t count_mask_slots(const SpaceNode& space, std::int64_t box_mult, Depth depth) {
  switch (space.kind) {
    case SpaceKind::discrete:
      return space.n;
    case SpaceKind::box:
      return space.elements * box_mult;
    case SpaceKind::multi_discrete: {
      std::int64_t total = 0;
      // The sub-actions lie side by side, so their sizes add up rather than multiply: {3, 2} needs
      // 5 slots, not 6.
      for (std::int64_t n : space.nvec) total += n;
      return total;
    }
    case SpaceKind::dict:
    case SpaceKind::tuple: {
      Depth below = depth.down(" while counting mask slots");
      std::int64_t total = 0;
      for (const SpaceNode& m : space.members) total += count_mask_slots(m, box_mult, below);
      return total;
    }
    case SpaceKind::multi_binary:
    case SpaceKind::other:
      return space.n;
  }
  return 0;
}

bool has_patched_blocks(const SpaceNode& space, Depth depth) {
  switch (space.kind) {
    case SpaceKind::discrete:
    case SpaceKind::multi_discrete:
      return true;
    case SpaceKind::dict:
    case SpaceKind::tuple: {
      Depth below = depth.down(" while looking for patched blocks");
      for (const SpaceNode& m : space.members) {
        if (has_patched_blocks(m, below)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

std::string mask_width_message(const SpaceNode& space, std::int64_t width, Depth depth) {
  // Counts twice, with two slots and with one slot per box element; a discrete space of 4 beside a
  // box of 3 elements gives 10 and 7.
  return mask_width_message(count_mask_slots(space, 2, depth), count_mask_slots(space, 1, depth), width);
}

std::string mask_width_message(std::int64_t two, std::int64_t one, std::int64_t width) {
  std::string expected = std::to_string(two);
  // Without box elements both counts agree, and the alternative is left out.
  if (one != two) expected += " (or " + std::to_string(one) + " with one slot per box element)";
  return "action mask width " + std::to_string(width) + " does not fit the action space, which has " +
         expected + " mask slots";
}

std::int64_t truncate_index(double value) {
  if (std::isnan(value)) throw std::domain_error("cannot convert float NaN to integer");
  if (std::isinf(value)) throw std::overflow_error("cannot convert float infinity to integer");
  double t = std::trunc(value);
  // The bound is 2^63, which a double holds exactly while the largest int64 does not; casting a
  // value at or above it would be undefined.
  if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 itself fits.
  if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

void DenseMask::permit(std::int64_t row, std::int64_t column) {
  if (row < 0 || row >= rows) {
    throw std::out_of_range("index " + std::to_string(row) + " is out of bounds for axis 0 with size " +
                            std::to_string(rows));
  }
  std::int64_t at = column < 0 ? column + width : column;  // negative columns count from the end
  // Only one wrap is allowed: with width 5, column -1 becomes 4, while -6 becomes -1 and is
  // refused. Negative rows are refused outright.
  if (at < 0 || at >= width) {
    throw std::out_of_range("index " + std::to_string(column) + " is out of bounds for axis 1 with size " +
                            std::to_string(width));
  }
  data[row * width + at] = 1.0f;
}

}  // namespace vexor::ledger
