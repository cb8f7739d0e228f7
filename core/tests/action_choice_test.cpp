/*
 * Checks which source a choice has for zero, one or two elements, and that argmax_lowest returns
 * the first index of the maximum, or 0 for an empty list.
 */
#include "vexor/action_choice.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using vexor::argmax_lowest;
using vexor::choice_source;
using vexor::ChoiceSource;

TEST(ActionChoice, SourceFollowsElementCount) {
  EXPECT_EQ(choice_source(0), ChoiceSource::none);
  EXPECT_EQ(choice_source(1), ChoiceSource::single);
  EXPECT_EQ(choice_source(2), ChoiceSource::argmax);
}

TEST(ActionChoice, ArgmaxTakesLowestIndexOnTies) {
  std::vector<double> scores{0.1, 0.7, 0.2};
  EXPECT_EQ(argmax_lowest(scores), 1);
  std::vector<double> tied{0.5, 0.9, 0.9, 0.1};
  EXPECT_EQ(argmax_lowest(tied), 1);
  std::vector<double> negative{-3.0, -1.0, -2.0};
  EXPECT_EQ(argmax_lowest(negative), 1);
  EXPECT_EQ(argmax_lowest({}), 0);
}

// The first NaN counts as the maximum, so index 1 beats both the 5.0 and the later NaN.
TEST(ActionChoice, NotANumberWinsLikeNumpy) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> v{1.0, nan, 5.0, nan};
  EXPECT_EQ(argmax_lowest(v), 1);
}

}  // namespace
