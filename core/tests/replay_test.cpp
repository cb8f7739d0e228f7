/*
 * Pins the edge behaviour of the replay helpers: flat indexing, parsing of printed numbers and
 * arrays, tolerance comparison, drift, box filling and summary statistics. The tests share no
 * state, so they can run in any order. The two parsers report success through their return value
 * and deliver results through reference arguments that the tests reuse from call to call. NaN is
 * checked with isnan, since it never compares equal to itself.
 */
#include "vexor/replay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace vexor::replay;

TEST(RavelIndex, RowMajorAndRejectsOutOfRange) {
  std::vector<int64_t> s23{2, 3}, s234{2, 3, 4}, s4{4};
  // The last axis varies fastest: 1 * 3 + 2 = 5 here, and (0 * 3 + 1) * 4 + 2 = 6 below.
  EXPECT_EQ(ravel_index(std::vector<int64_t>{1, 2}, s23), 5);
  EXPECT_EQ(ravel_index(std::vector<int64_t>{0, 1, 2}, s234), 6);
  // Offset 0 is a valid result and has to stay distinct from the empty result that marks a
  // refusal.
  EXPECT_EQ(ravel_index(std::vector<int64_t>{0}, s4), 0);
  EXPECT_FALSE(ravel_index(std::vector<int64_t>{0, 3}, s23));
  EXPECT_FALSE(ravel_index(std::vector<int64_t>{-1, 0}, s23));
  // An index with fewer axes than the shape is refused, not padded.
  EXPECT_FALSE(ravel_index(std::vector<int64_t>{0}, s23));
  // A shape with no axes is a scalar: the empty product gives one element.
  EXPECT_EQ(element_count(std::vector<int64_t>{}), 1);
}

TEST(ReadPlainNumber, FormsAndRefusals) {
  double v;
  bool integral;
  ASSERT_TRUE(read_plain_number("-1e-3", v, integral));
  EXPECT_EQ(v, -0.001);
  EXPECT_FALSE(integral);
  ASSERT_TRUE(read_plain_number("+12", v, integral));
  EXPECT_EQ(v, 12.0);
  EXPECT_TRUE(integral);
  ASSERT_TRUE(read_plain_number("1.", v, integral));
  EXPECT_EQ(v, 1.0);
  ASSERT_TRUE(read_plain_number(".5", v, integral));
  EXPECT_EQ(v, 0.5);
  ASSERT_TRUE(read_plain_number("NaN", v, integral));
  EXPECT_TRUE(std::isnan(v));
  ASSERT_TRUE(read_plain_number("-Infinity", v, integral));
  EXPECT_EQ(v, -std::numeric_limits<double>::infinity());
  // Left to the full parser: underscores, hex, bare signs and points,
  // overflow, long integers.
  for (const char* piece :
       {"1_0", "0x10", "-", ".", "1e", "e5", "1e400", "1234567890123456", "[1", "nan(1)", "-0", "-000"}) {
    // A bare strtod would take 0x10, nan(1) and -0, so these refusals need checks of their own.
    // The 16-digit integer is refused although it lies below 2^53 and a double could hold it
    // exactly.
    EXPECT_FALSE(read_plain_number(piece, v, integral)) << piece;
  }
}

TEST(ReadArrayText, SplitsOnBlanksAndCommas) {
  std::vector<double> out;
  ASSERT_TRUE(read_array_text("[1.2 3.4]", out));
  EXPECT_EQ(out, (std::vector<double>{1.2, 3.4}));
  // Stray commas add no elements, and the two values left over from the previous call are
  // replaced, not appended to.
  ASSERT_TRUE(read_array_text("[,1,2,]", out));
  EXPECT_EQ(out, (std::vector<double>{1, 2}));
  ASSERT_TRUE(read_array_text("[  ]", out));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(read_array_text("[nan 1.]", out));
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_FALSE(read_array_text("[[1 2]\n [3 4]]", out));
  EXPECT_FALSE(read_array_text("[1 ... 3]", out));
  // A UTF-8 no-break space does not count as a blank. The literal is split because the hex escape
  // would otherwise swallow the following 2 as another digit.
  EXPECT_FALSE(
      read_array_text("[1\xc2\xa0"
                      "2]",
                      out));
}

TEST(AllClose, ToleranceIsScaledByTheReference) {
  auto close = [](double a, double b) {
    return all_close(std::vector<double>{a}, std::vector<double>{b}, 1e-5, 1e-8);
  };
  // The difference of 1e-5 fits only because both tolerances add up: 1e-8 + 1e-5 * 1 is about
  // 1.001e-5.
  EXPECT_TRUE(close(1.0, 1.00001));
  EXPECT_FALSE(close(1.0, 1.0001));
  EXPECT_TRUE(close(0.0, 1e-9));
  EXPECT_FALSE(close(0.0, 1e-7));
  double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(close(nan, nan));
  // inf - inf is NaN, so equal infinities pass only if equality is tested apart from the
  // difference.
  EXPECT_TRUE(close(inf, inf));
  EXPECT_FALSE(close(inf, -inf));
  EXPECT_FALSE(close(inf, 1.0));
  EXPECT_TRUE(all_close({}, {}, 1e-5, 1e-8));
  EXPECT_FALSE(all_close(std::vector<double>{1}, std::vector<double>{1, 2}, 1e-5, 1e-8));
}

TEST(MaxDrift, FromFirstRowNanPropagates) {
  // The rows are (1, 2), (1, 2.5) and (0, 2); the largest distance from the first is |0 - 1| = 1.
  EXPECT_EQ(max_drift_from_first(std::vector<double>{1, 2, 1, 2.5, 0, 2}, 2), 1.0);
  EXPECT_EQ(max_drift_from_first(std::vector<double>{1, 2}, 2), 0.0);
  double nan = std::numeric_limits<double>::quiet_NaN();
  // The finite last row must not displace the NaN found before it, as a plain maximum could.
  EXPECT_TRUE(std::isnan(max_drift_from_first(std::vector<double>{1, 2, nan, 2, 5, 5}, 2)));
}

TEST(BoxFill, BoundBaseAndConflicts) {
  BoxFill one(3);
  one.set_bound(std::vector<float>{-1.0f});
  EXPECT_EQ(one.values(), (std::vector<float>{-1, -1, -1}));
  BoxFill odd(3);
  // Two values fit neither one-for-all nor one-per-element for three elements, so the bound is
  // ignored and the zeros stay.
  odd.set_bound(std::vector<float>{1, 2});
  EXPECT_EQ(odd.values(), (std::vector<float>{0, 0, 0}));
  odd.set_base(std::vector<float>{4, 5, 6});
  // Unlike a bound, a single base value is not spread over the elements; the earlier base stays.
  odd.set_base(std::vector<float>{9});
  EXPECT_EQ(odd.values(), (std::vector<float>{4, 5, 6}));
  EXPECT_FALSE(odd.write(1, 0.5f));
  EXPECT_FALSE(odd.write(1, 0.5f));
  // A differing second write returns the value already written and leaves it in place; repeating
  // the same value is no conflict.
  auto conflict = odd.write(1, 0.25f);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(*conflict, 0.5);
  EXPECT_EQ(odd.values()[1], 0.5f);
  float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(odd.write(2, nan));
  // NaN differs from itself, so even an identical second write reports a conflict.
  EXPECT_TRUE(odd.write(2, nan));
}

TEST(Summarize, OddEvenAndNan) {
  Summary odd = summarize(std::vector<double>{3, 1, 2});
  EXPECT_EQ(odd.mean, 2.0);
  EXPECT_EQ(odd.median, 2.0);
  EXPECT_EQ(odd.min, 1.0);
  EXPECT_EQ(odd.max, 3.0);
  // The squared deviations 1, 1 and 0 are divided by n = 3, not n - 1.
  EXPECT_DOUBLE_EQ(odd.std, std::sqrt(2.0 / 3.0));
  Summary even = summarize(std::vector<double>{4, 1, 2, 3});
  EXPECT_EQ(even.median, 2.5);
  Summary with_nan = summarize(std::vector<double>{1, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_TRUE(std::isnan(with_nan.mean) && std::isnan(with_nan.median) && std::isnan(with_nan.max));
}
