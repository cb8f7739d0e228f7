// Action spaces as the episode ledger sees them, the mask-width rule, the
// coercion rules of single values, and the walk that permits the taken action
// in every row of a stack of action masks.
//
// The mask of an action space has one slot per action-distribution input of
// the policy:
//   discrete (n choices)      n slots, slot k for choice k
//   box (e elements)          e * box_mult slots, never patched
//   multi-discrete (nvec)     sum of nvec, one block per component
//   tuple / dict              the members' blocks one after another
//   any other space           its n (1 without one); the walk advances by its
//                             flat action size (1 without one)
// Actions are laid out flat, one column per discrete member, the element count
// of each box member, one column per multi-discrete component.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "vexor/depth.hpp"

namespace vexor::ledger {

enum class SpaceKind : std::uint8_t { discrete, box, multi_discrete, multi_binary, tuple, dict, other };

struct SpaceNode {
  SpaceKind kind = SpaceKind::other;
  // discrete: number of choices; other / multi-binary: `n` for the slot count.
  std::int64_t n = 1;
  // box: element count (product of the shape).
  std::int64_t elements = 1;
  // multi-discrete: component sizes, row-major.
  std::vector<std::int64_t> nvec;
  // other / multi-binary: flat action width for the walk.
  std::int64_t walk_width = 1;
  // tuple / dict: members in order.
  std::vector<SpaceNode> members;
};

// The walks below recurse once per level of tuple / dict nesting, within the
// depth budget they are given (see vexor/depth.hpp).

// The widest action mask a step may be given without a mask of its own: one
// slot per action-distribution input of a policy, which no policy has a
// million of. A default mask is built this wide for every row of a batch, so
// a mistaken width would otherwise take gigabytes.
inline constexpr std::int64_t kMaxMaskWidth = std::int64_t{1} << 20;

// Mask slots of a space (the mask-width rule).
std::int64_t count_mask_slots(const SpaceNode& space, std::int64_t box_mult = 2, Depth depth = {});

// Whether the walk writes anything for this space (it holds a discrete or
// multi-discrete block somewhere).
bool has_patched_blocks(const SpaceNode& space, Depth depth = {});

// Thrown when mask rows are as wide as neither convention of the space makes them.
struct MaskWidthError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
std::string mask_width_message(const SpaceNode& space, std::int64_t width, Depth depth = {});
// The same message from the two slot counts (two and one slots per box element).
std::string mask_width_message(std::int64_t slots_box2, std::int64_t slots_box1, std::int64_t width);

// A row action as an index: truncation toward zero. Not-a-number is a
// std::domain_error, infinity a std::overflow_error (the errors of Python's
// int()). Values beyond 64 bits come back as INT64_MIN / INT64_MAX, which no
// block holds.
std::int64_t truncate_index(double value);

// The clamped choice of a discrete space: max(0, min(value, n - 1)).
inline std::int64_t clamp_choice(std::int64_t value, std::int64_t n) {
  std::int64_t top = n - 1;
  if (value > top) value = top;
  if (value < 0) value = 0;
  return value;
}

// Box clipping of one value (values that are not a number stay so).
inline double clip(double value, double low, double high) {
  if (std::isnan(value)) return value;
  if (value < low) value = low;
  if (value > high) value = high;
  return value;
}

struct Offsets {
  std::int64_t mask = 0;
  std::int64_t action = 0;
};

// The patch walk. `actions` offers rows() and index(row, column) (the row
// action as an integer; with one-dimensional actions the column is ignored);
// `mask` offers permit(row, column), which writes 1.0 or throws
// std::out_of_range. Returns the offsets just past the space's block.
template <class Mask, class Actions>
Offsets patch_walk(const SpaceNode& space, Mask& mask, const Actions& actions, Offsets at,
                   std::int64_t box_mult, Depth depth = {}) {
  const std::int64_t rows = actions.rows();
  switch (space.kind) {
    case SpaceKind::discrete: {
      for (std::int64_t i = 0; i < rows; ++i) {
        std::int64_t a = actions.index(i, at.action);
        if (a >= 0 && a < space.n) mask.permit(i, at.mask + a);
      }
      return {at.mask + space.n, at.action + 1};
    }
    case SpaceKind::box:
      return {at.mask + space.elements * box_mult, at.action + space.elements};
    case SpaceKind::dict:
    case SpaceKind::tuple: {
      Depth below = depth.down(" while permitting the taken actions");
      for (const SpaceNode& m : space.members) at = patch_walk(m, mask, actions, at, box_mult, below);
      return at;
    }
    case SpaceKind::multi_discrete:
      for (std::int64_t n : space.nvec) {
        for (std::int64_t i = 0; i < rows; ++i) {
          std::int64_t a = actions.index(i, at.action);
          if (a >= 0 && a < n) mask.permit(i, at.mask + a);
        }
        at.mask += n;
        at.action += 1;
      }
      return at;
    case SpaceKind::multi_binary:
    case SpaceKind::other:
      return {at.mask + space.walk_width, at.action + space.walk_width};
  }
  return at;
}

// Mask rows held as a dense row-major float32 matrix.
struct DenseMask {
  float* data;
  std::int64_t rows;
  std::int64_t width;
  void permit(std::int64_t row, std::int64_t column);
};

// Row actions held as a dense row-major matrix of one element type (or a
// vector, when columns == 0).
template <class T>
struct DenseActions {
  const T* data;
  std::int64_t n_rows;
  std::int64_t columns;  // 0: one-dimensional
  std::int64_t rows() const { return n_rows; }
  std::int64_t index(std::int64_t row, std::int64_t column) const {
    if (columns == 0) return as_index(data[row]);
    std::int64_t at = column < 0 ? column + columns : column;  // negative columns count from the end
    if (at < 0 || at >= columns) {
      throw std::out_of_range("index " + std::to_string(column) + " is out of bounds for axis 1 with size " +
                              std::to_string(columns));
    }
    return as_index(data[row * columns + at]);
  }
  static std::int64_t as_index(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      return truncate_index(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::int64_t>(v);
    }
  }
};

}  // namespace vexor::ledger
