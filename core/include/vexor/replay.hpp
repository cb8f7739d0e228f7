// Numeric work of benchmark replay: flat positions in a box observation, the
// rebuilt box vector with its conflict check, the reading of array texts
// that NumPy prints, tolerance comparison and drift of a run of vectors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vexor::replay {

// Row-major position of `key` in a box of extents `shape` (last dimension
// fastest). Empty when the key has another length than the shape or an
// entry outside [0, extent).
std::optional<int64_t> ravel_index(std::span<const int64_t> key, std::span<const int64_t> shape);

// Product of the extents (1 for the empty shape).
int64_t element_count(std::span<const int64_t> shape);

// Reads one piece of an array text as a decimal number: an optional sign,
// digits with at most one point, an optional exponent, or the words inf,
// infinity and nan in any case. Sets `integral` when the piece is a plain
// integer of at most 15 digits (read exactly either way). Returns false for
// anything else, which the caller hands to the full number parser.
bool read_plain_number(std::string_view piece, double& out, bool& integral);

// The numbers of an array text: `text` begins with '[' and ends with ']'.
// The inner text is cut at every run of ASCII blanks and commas; empty pieces
// are dropped. Returns false (and leaves `out` unspecified) when a piece is
// not a plain number, or the text holds a byte outside ASCII.
// On success the numbers are also what reading the text as a literal list
// would give, so the text's numbers do not depend on which reading is used.
bool read_array_text(std::string_view text, std::vector<double>& out);

// White space as the language's text functions see it among ASCII bytes.
bool is_blank(char c);

// True when every element of x is within atol + rtol * |y| of y's element
// (NaN never matches; an infinity only matches the same infinity).
bool all_close(std::span<const double> x, std::span<const double> y, double rtol, double atol);

// Largest absolute difference between any element of rows 1..n-1 and the
// same element of row 0 (rows of `cols` values, row-major). 0.0 for a single
// row; NaN when any compared value is NaN.
double max_drift_from_first(std::span<const double> rows, size_t cols);

// The rebuilt vector of a box observation: the base values, overwritten at
// the flat positions that sensors address; two sensors meeting at one
// position must agree exactly.
class BoxFill {
 public:
  explicit BoxFill(int64_t n) : base_(static_cast<size_t>(n), 0.0f) {}
  // The lower bound: n values copy, one value fills, other counts leave zeros.
  void set_bound(std::span<const float> low);
  // A full vector of n values replaces the base; other counts are ignored.
  void set_base(std::span<const float> values);
  // Writes `value` at `index`. When another, different value was written
  // there before, returns that value and writes nothing.
  std::optional<double> write(int64_t index, float value);
  const std::vector<float>& values() const { return base_; }

 private:
  std::vector<float> base_;
  std::map<int64_t, double> written_;
};

// mean, median, population standard deviation, minimum and maximum of a
// list of numbers, each as NumPy's mean, median, std, min and max give it
// for the same values as a float64 array (pairwise sums in NumPy's order;
// a NaN anywhere makes every statistic NaN). `values` must not be empty.
struct Summary {
  double mean, median, std, min, max;
};
Summary summarize(std::span<const double> values);

}  // namespace vexor::replay
