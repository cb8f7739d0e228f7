#include "vexor/float_sum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using vexor::numpy_sum;
using vexor::numpy_sum_squares;

TEST(FloatSum, SmallExactSums) {
  std::vector<double> v{1.0, 2.0, 2.0};
  EXPECT_EQ(numpy_sum(v.data(), v.size()), 5.0);
  EXPECT_EQ(numpy_sum_squares(v.data(), v.size()), 9.0);
  EXPECT_EQ(numpy_sum(v.data(), 0), 0.0);
  EXPECT_EQ(numpy_sum_squares(v.data(), 0), 0.0);
  std::vector<double> big(1000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = double(i);
  EXPECT_EQ(numpy_sum(big.data(), big.size()), 999.0 * 1000.0 / 2.0);
  EXPECT_EQ(numpy_sum(big.data(), big.size(), 7), 999.0 * 1000.0 / 2.0);
}

TEST(FloatSum, EightPartialSumsNotARunningSum) {
  // 1e16 + 1 rounds back to 1e16; a running sum loses every 1, while the
  // eight partial sums keep seven of them apart and add them up first.
  std::vector<double> v(16, 1.0);
  v[0] = 1e16;
  EXPECT_EQ(numpy_sum(v.data(), v.size()) - 1e16, 14.0);
  // Below eight elements the sum runs left to right.
  std::vector<double> w(7, 1.0);
  w[0] = 1e16;
  EXPECT_EQ(numpy_sum(w.data(), w.size()), 1e16);
}

TEST(FloatSum, ChunksAreSummedSeparatelyThenAdded) {
  // With a chunk of 8 the trailing 1 is its own chunk and meets 1e16 + 6 alone.
  std::vector<double> v(9, 1.0);
  v[0] = 1e16;
  EXPECT_EQ(numpy_sum(v.data(), v.size(), 8) - 1e16, 8.0);  // (1e16 + 6) + 1, a tie rounded to even
  EXPECT_EQ(numpy_sum(v.data(), 8) - 1e16, 6.0);
}

TEST(FloatSum, FloatsAreWidenedFirst) {
  std::vector<float> f{0.1f, 0.2f, 16777216.0f, 1.0f};
  double expect = ((double(0.1f) + double(0.2f)) + 16777216.0) + 1.0;
  EXPECT_EQ(numpy_sum(f.data(), f.size()), expect);
  EXPECT_EQ(numpy_sum_squares(f.data(), 1), double(0.1f) * double(0.1f));
}

TEST(FloatSum, NonFiniteValuesPropagate) {
  double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v{1.0, inf};
  EXPECT_EQ(numpy_sum(v.data(), v.size()), inf);
  v.push_back(-inf);
  EXPECT_TRUE(std::isnan(numpy_sum(v.data(), v.size())));
  std::vector<double> n{std::nan(""), 1.0};
  EXPECT_TRUE(std::isnan(numpy_sum_squares(n.data(), n.size())));
}
