#include "vexor/settled_entries.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using vexor::SettledEntries;
using vexor::StreamEntryId;

TEST(StreamEntryId, ParsesRedisIdsOnly) {
  struct Case {
    std::string text;
    std::optional<StreamEntryId> want;
  };
  const std::vector<Case> cases{
      {"0-0", StreamEntryId{0, 0}},
      {"1700000000123-7", StreamEntryId{1700000000123ULL, 7}},
      {"18446744073709551615-18446744073709551615",
       StreamEntryId{18446744073709551615ULL, 18446744073709551615ULL}},
      {"", std::nullopt},
      {"17", std::nullopt},
      {"17-", std::nullopt},
      {"-3", std::nullopt},
      {"17-3-1", std::nullopt},
      {"+17-3", std::nullopt},
      {"17--3", std::nullopt},
      {" 17-3", std::nullopt},
      {"17-3 ", std::nullopt},
      {"0x11-3", std::nullopt},
      {"17-*", std::nullopt},
      {"18446744073709551616-0", std::nullopt},  // one past 64 bits
  };
  for (const Case& c : cases) EXPECT_EQ(StreamEntryId::parse(c.text), c.want) << '"' << c.text << '"';
}

TEST(SettledEntries, RemembersEachEntryForItsWindowThenForgetsItInSettleOrder) {
  SettledEntries settled(120.0);
  settled.add({5, 0}, 1000.0);
  settled.add({3, 1}, 1010.0);  // settled later than a newer id: order is by settle time
  settled.add({5, 1}, 1020.0);
  EXPECT_TRUE(settled.contains({3, 1}));
  EXPECT_FALSE(settled.contains({3, 0}));  // same milliseconds, other sequence
  EXPECT_FALSE(settled.contains({1, 5}));  // the numbers swapped

  settled.forget_expired(1120.0);  // exactly the window: still remembered
  EXPECT_EQ(settled.size(), 3u);
  settled.forget_expired(1120.5);
  EXPECT_EQ(settled.size(), 2u);
  EXPECT_FALSE(settled.contains({5, 0}));
  EXPECT_TRUE(settled.contains({3, 1}) && settled.contains({5, 1}));

  // Settling a new entry forgets the expired ones too.
  settled.add({9, 0}, 1135.0);
  EXPECT_EQ(settled.size(), 2u);
  EXPECT_FALSE(settled.contains({3, 1}));
  settled.forget_expired(2000.0);
  EXPECT_EQ(settled.size(), 0u);
  EXPECT_FALSE(settled.contains({9, 0}));
}

TEST(SettledEntries, EntriesSettledAfterTheClockWentBackWaitBehindTheEarlierOnes) {
  SettledEntries settled(120.0);
  settled.add({1, 0}, 1000.0);
  settled.add({2, 0}, 870.0);  // the clock went back
  settled.add({3, 0}, 1010.0);
  settled.forget_expired(1110.0);  // the second's own window is over, the first's is not
  EXPECT_EQ(settled.size(), 3u);
  settled.forget_expired(1125.0);  // the first goes, and the second with it; the third stays
  EXPECT_FALSE(settled.contains({1, 0}) || settled.contains({2, 0}));
  EXPECT_TRUE(settled.contains({3, 0}));
}

TEST(SettledEntries, StaysBoundedUnderASteadyFlow) {
  // A steady 500 entries a second for ten windows: never more than a
  // window's worth is kept.
  SettledEntries settled(2.0);
  std::size_t most = 0;
  for (std::uint64_t i = 0; i < 10000; ++i) {
    settled.add({1700000000000ULL + i, 0}, double(i) / 500.0);
    most = std::max(most, settled.size());
  }
  EXPECT_LE(most, 1001u);
  EXPECT_TRUE(settled.contains({1700000000000ULL + 9999, 0}));
  EXPECT_FALSE(settled.contains({1700000000000ULL + 8000, 0}));
}
