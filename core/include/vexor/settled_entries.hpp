// The stream entries a consumer has settled (handled and acknowledged),
// remembered for a while in case an acknowledgement was lost on its way to
// Redis: the entry then shows up again in the consumer's pending list and
// must be acknowledged again, not handled twice.
//
// A busy consumer settles hundreds of entries a second and keeps each for
// minutes, so the record is compact. Entries are kept in settle order, each
// written as its difference from the one settled before it: the ids of one
// stream grow by a few milliseconds from entry to entry and settle times by
// a few milliseconds too, so an entry takes two or three bytes where the
// plain numbers take 24. The codes fill blocks of a few kilobytes; entries
// are forgotten from the front, a block's memory going back once its last
// entry is forgotten. Settle times are kept to the millisecond, rounded up:
// an entry is remembered at least its whole window, at most a millisecond
// longer. Looking an entry up decodes the blocks whose id range holds it;
// that happens only for entries found pending again, which are rare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

namespace vexor {

// A Redis stream entry id, "<milliseconds>-<sequence>".
struct StreamEntryId {
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;
  bool operator==(const StreamEntryId&) const = default;

  // The id written as `text`; none for any other text (missing or extra
  // parts, signs, spaces, a number past 64 bits).
  static std::optional<StreamEntryId> parse(std::string_view text) noexcept;
};

class SettledEntries {
 public:
  // Entries are remembered while no more than `keep_seconds` have passed
  // since they were settled.
  explicit SettledEntries(double keep_seconds) noexcept : keep_seconds_(keep_seconds) {}

  // Remembers `id` as settled at time `at` (seconds), forgetting those
  // settled too long before it.
  void add(StreamEntryId id, double at);
  // Forgets the entries settled more than keep_seconds before `now`, from
  // the front: after the clock was set back, the entries settled since wait
  // behind the earlier ones and are kept a little longer.
  void forget_expired(double now);
  bool contains(StreamEntryId id) const noexcept;
  std::size_t size() const noexcept { return size_; }
  double keep_seconds() const noexcept { return keep_seconds_; }
  // The bytes the record holds for its entries (codes and block headers).
  std::size_t bytes_held() const noexcept;

 private:
  // An entry as the codes carry it: its id and its settle time in
  // milliseconds.
  struct Entry {
    StreamEntryId id;
    std::int64_t tick = 0;
  };
  // Entries settled one after another, each coded against the one before;
  // `base` is the entry before the first (the previous block's last).
  struct Block {
    Entry base;
    std::uint64_t min_ms = 0;
    std::uint64_t max_ms = 0;
    std::vector<std::uint8_t> codes;
  };
  // The entry coded at `codes[offset]` after `previous`; `offset` moves past it.
  static Entry decode(const std::vector<std::uint8_t>& codes, std::size_t& offset,
                      const Entry& previous) noexcept;
  bool expired(const Entry& e, double now) const noexcept;

  double keep_seconds_;
  std::deque<Block> blocks_;
  Entry last_;                    // the entry added last
  std::size_t front_offset_ = 0;  // where the first remembered entry's code starts
  Entry front_previous_;          // the entry coded before it
  std::size_t size_ = 0;
};

}  // namespace vexor
