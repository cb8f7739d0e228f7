/*
 * Parses printed numbers into doubles, compares and summarises numeric arrays, and records float
 * writes into a flat buffer. Text goes from read_array_text, which cuts a bracketed list into
 * pieces, to read_plain_number, which takes or declines each piece; false asks for a fuller parser
 * and does not prove the text invalid. Only BoxFill keeps state: base_ holds the current floats,
 * and written_ the accepted value per index, against which later writes are checked.
 */
#include "vexor/replay.hpp"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "vexor/float_sum.hpp"

namespace vexor::replay {

int64_t element_count(std::span<const int64_t> shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Row-major position, folding in one dimension at a time: key {1, 2} in shape {2, 3} goes 0 * 2 +
// 1 = 1, then 1 * 3 + 2 = 5.
std::optional<int64_t> ravel_index(std::span<const int64_t> key, std::span<const int64_t> shape) {
  if (key.size() != shape.size()) return std::nullopt;
  int64_t index = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] < 0 || key[i] >= shape[i]) return std::nullopt;
    index = index * shape[i] + key[i];
  }
  return index;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
         (c >= 0x1c && c <= 0x1f);
}

namespace {

// Comparing lengths first keeps strncasecmp inside the view, which need not end in a null.
bool ieq(std::string_view a, const char* word) {
  size_t n = std::char_traits<char>::length(word);
  return a.size() == n && strncasecmp(a.data(), word, n) == 0;
}

}  // namespace

bool read_plain_number(std::string_view piece, double& out, bool& integral) {
  integral = false;
  if (piece.empty()) return false;
  bool negative = false;
  std::string_view body = piece;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return false;
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (ieq(body, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // digits [. digits] [e [sign] digits], at least one mantissa digit
  size_t i = 0, mantissa_digits = 0, int_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits, ++int_digits;
  bool point = false, exponent = false;
  if (i < body.size() && body[i] == '.') {
    point = true;
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exponent = true;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (i != body.size()) return false;
  double value = 0.0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Out of range (overflow, or underflow to a subnormal or zero) is left to
  // the full parser, which decides those the language's way.
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return false;
  out = negative ? -value : value;
  // Fifteen digits stay below 2^53, so such an integer is exact as a double. "12" is integral;
  // "12." and "1e3" are not.
  integral = !point && !exponent && int_digits <= 15;
  // A negative integer zero reads as -0.0 here but as the integer 0 in the
  // literal reading: its sign depends on the route, so it is left to the
  // full parser.
  if (integral && negative && value == 0.0) return false;
  // An integer of more digits is read as a float here but as an exact
  // integer by the literal reading; let the full parser decide.
  if (!point && !exponent && int_digits > 15) return false;
  return true;
}

// Blanks and commas separate alike, so "[1, 2 3]" gives 1, 2, 3. A nested bracket stays inside a
// piece and is declined. On false, out may hold the values read before the failure.
bool read_array_text(std::string_view text, std::vector<double>& out) {
  out.clear();
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  std::string_view inner = text.substr(1, text.size() - 2);
  size_t i = 0;
  while (i < inner.size()) {
    while (i < inner.size() && (is_blank(inner[i]) || inner[i] == ',')) ++i;
    size_t start = i;
    while (i < inner.size() && !is_blank(inner[i]) && inner[i] != ',') ++i;
    if (i == start) continue;
    double v;
    bool integral;
    if (!read_plain_number(inner.substr(start, i - start), v, integral)) return false;
    out.push_back(v);
  }
  return true;
}

// The tolerance scales with y alone, so order matters: with rtol 0.1 and atol 0, 100 against 111
// passes (11 <= 11.1) but 111 against 100 fails (11 > 10).
bool all_close(std::span<const double> x, std::span<const double> y, double rtol, double atol) {
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    double a = x[i], b = y[i];
    if (std::isnan(a) || std::isnan(b)) return false;
    // With a positive rtol, an infinite b would make the bound below infinite and admit any finite
    // a, so infinities must match exactly, sign included.
    if (std::isinf(a) || std::isinf(b)) {
      if (a != b) return false;
      continue;
    }
    if (!(std::fabs(a - b) <= atol + rtol * std::fabs(b))) return false;
  }
  return true;
}

double max_drift_from_first(std::span<const double> rows, size_t cols) {
  if (cols == 0 || rows.size() <= cols) return 0.0;
  size_t n = rows.size() / cols;
  double drift = -std::numeric_limits<double>::infinity();
  bool nan = false;
  for (size_t r = 1; r < n; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      double d = std::fabs(rows[r * cols + c] - rows[c]);
      // A NaN is remembered apart, because d > drift is false for it and the maximum would
      // silently skip it.
      if (std::isnan(d))
        nan = true;
      else if (d > drift)
        drift = d;
    }
  }
  return nan ? std::numeric_limits<double>::quiet_NaN() : drift;
}

void BoxFill::set_bound(std::span<const float> low) {
  if (low.size() == base_.size()) {
    base_.assign(low.begin(), low.end());
  } else if (low.size() == 1) {
    base_.assign(base_.size(), low[0]);
  }
}

void BoxFill::set_base(std::span<const float> values) {
  if (values.size() == base_.size()) base_.assign(values.begin(), values.end());
}

// Returns the earlier value when it conflicts, leaving both stores unchanged; nullopt means the
// write was taken. Repeating an equal value is accepted, but an index holding NaN refuses even
// another NaN. The index must lie within base_.
std::optional<double> BoxFill::write(int64_t index, float value) {
  double wide = static_cast<double>(value);
  auto it = written_.find(index);
  if (it != written_.end() && !(it->second == wide)) return it->second;
  written_[index] = wide;
  base_[static_cast<size_t>(index)] = value;
  return std::nullopt;
}

// Needs at least one value. The deviation divides by n, not n - 1: {1, 2, 3, 4} has mean and
// median 2.5 and std sqrt(5 / 4), about 1.118.
Summary summarize(std::span<const double> values) {
  const size_t n = values.size();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double v : values) {
    if (std::isnan(v)) return {nan, nan, nan, nan, nan};
  }
  Summary s;
  s.mean = numpy_sum(values.data(), n) / static_cast<double>(n);
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  s.median = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
  std::vector<double> dev(n);
  for (size_t i = 0; i < n; ++i) dev[i] = values[i] - s.mean;
  s.std = std::sqrt(numpy_sum_squares(dev.data(), n) / static_cast<double>(n));
  s.min = sorted.front();
  s.max = sorted.back();
  return s;
}

}  // namespace vexor::replay
