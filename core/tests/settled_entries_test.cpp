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
  // window's worth is kept, and the memory of the forgotten ones goes back.
  SettledEntries settled(2.0);
  std::size_t most = 0, most_bytes = 0;
  for (std::uint64_t i = 0; i < 10000; ++i) {
    settled.add({1700000000000ULL + 2 * i, 0}, 1.7e9 + double(i) / 500.0);
    most = std::max(most, settled.size());
    most_bytes = std::max(most_bytes, settled.bytes_held());
  }
  EXPECT_LE(most, 1001u);
  EXPECT_LE(most_bytes, 2 * 4096 + 1024u);
  EXPECT_TRUE(settled.contains({1700000000000ULL + 2 * 9999, 0}));
  EXPECT_FALSE(settled.contains({1700000000000ULL + 2 * 8000, 0}));
  settled.forget_expired(1.7e9 + 100.0);
  EXPECT_EQ(settled.size(), 0u);
  EXPECT_EQ(settled.bytes_held(), 0u);
}

// What a busy consumer's record holds: ids a few milliseconds apart, now
// and then several in one millisecond, settled mostly but not always in id
// order (a claimed or retried entry comes late), over several blocks.
std::vector<StreamEntryId> busy_stream(std::size_t n) {
  std::vector<StreamEntryId> ids;
  std::uint64_t ms = 1765000000000ULL;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 7 == 3) {
      ids.push_back({ms, ids.back().seq + 1});  // same millisecond
    } else {
      ms += 1 + i % 5;
      ids.push_back({ms, 0});
    }
  }
  for (std::size_t i = 50; i + 40 < n; i += 97) std::swap(ids[i], ids[i + 40]);  // settled out of order
  return ids;
}

TEST(SettledEntries, FindsEveryRememberedEntryAndNoOtherInACompactRecord) {
  SettledEntries settled(120.0);
  std::vector<StreamEntryId> ids = busy_stream(20000);
  double t = 1765000000.0;
  for (std::size_t i = 0; i < ids.size(); ++i) settled.add(ids[i], t + double(i) * 0.0023);
  ASSERT_EQ(settled.size(), ids.size());
  // Two to three bytes an entry, where the plain numbers take 24.
  EXPECT_LT(settled.bytes_held(), ids.size() * 4);
  for (const StreamEntryId& id : ids) ASSERT_TRUE(settled.contains(id)) << id.ms << '-' << id.seq;
  for (const StreamEntryId& id : {StreamEntryId{ids[5].ms, 9}, StreamEntryId{ids[5].ms + 1, 0},
                                  StreamEntryId{ids.back().ms + 1, 0}, StreamEntryId{0, 0}})
    EXPECT_FALSE(settled.contains(id)) << id.ms << '-' << id.seq;

  // Forgetting part way into a block: the rest of that block and the later
  // blocks are still found, the forgotten ones no longer.
  const std::size_t forgotten = 3001;
  settled.forget_expired(t + double(forgotten - 1) * 0.0023 + 120.0015);
  EXPECT_EQ(settled.size(), ids.size() - forgotten);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(settled.contains(ids[i]), i >= forgotten) << i;
  }
}

TEST(SettledEntries, KeepsIdsAndTimesAtTheEndsOfTheirRanges) {
  SettledEntries settled(120.0);
  const std::uint64_t top = 18446744073709551615ULL;
  settled.add({1, top}, 1e300);  // a time past any clock
  settled.add({top, top}, 5.0);
  settled.add({0, 0}, 5.0);     // a change of -top
  settled.add({top, 1}, -3.0);  // the clock set back before 1970
  for (const StreamEntryId& id :
       {StreamEntryId{top, top}, StreamEntryId{0, 0}, StreamEntryId{top, 1}, StreamEntryId{1, top}})
    EXPECT_TRUE(settled.contains(id)) << id.ms << '-' << id.seq;
  EXPECT_FALSE(settled.contains({top, 0}));
  settled.forget_expired(1e12);
  EXPECT_EQ(settled.size(), 4u);  // all wait behind the first
}

TEST(SettledEntries, ASettleTimeBetweenMillisecondsIsKeptItsWholeWindow) {
  SettledEntries settled(120.0);
  settled.add({1, 0}, 1765000000.0004);
  settled.forget_expired(1765000120.0004);
  EXPECT_EQ(settled.size(), 1u);
  settled.forget_expired(1765000120.0015);  // at most a millisecond longer
  EXPECT_EQ(settled.size(), 0u);
}
