// The stream entries a consumer has settled (handled and acknowledged),
// remembered for a while in case an acknowledgement was lost on its way to
// Redis: the entry then shows up again in the consumer's pending list and
// must be acknowledged again, not handled twice.
//
// A busy consumer settles hundreds of entries a second and keeps each for
// minutes, so the record is compact: an entry's id parsed into its two
// numbers and its settle time, 24 bytes, kept in settle order and forgotten
// from the front. Looking an entry up scans the record; that happens only
// for entries found pending again, which are rare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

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
  std::size_t size() const noexcept { return entries_.size(); }
  double keep_seconds() const noexcept { return keep_seconds_; }

 private:
  struct Entry {
    std::uint64_t ms;
    std::uint64_t seq;
    double at;
  };
  double keep_seconds_;
  std::deque<Entry> entries_;
};

}  // namespace vexor
