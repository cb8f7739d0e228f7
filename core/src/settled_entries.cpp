#include "vexor/settled_entries.hpp"

#include <algorithm>
#include <charconv>

namespace vexor {

namespace {

// A run of decimal digits making up all of `text`, within 64 bits.
std::optional<std::uint64_t> digits(std::string_view text) noexcept {
  // from_chars takes no sign, space or base prefix for an unsigned number.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<StreamEntryId> StreamEntryId::parse(std::string_view text) noexcept {
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto ms = digits(text.substr(0, dash));
  auto seq = digits(text.substr(dash + 1));
  if (!ms || !seq) return std::nullopt;
  return StreamEntryId{*ms, *seq};
}

void SettledEntries::add(StreamEntryId id, double at) {
  forget_expired(at);
  entries_.push_back({id.ms, id.seq, at});
}

void SettledEntries::forget_expired(double now) {
  while (!entries_.empty() && now - entries_.front().at > keep_seconds_) entries_.pop_front();
}

bool SettledEntries::contains(StreamEntryId id) const noexcept {
  // The latest settled are the likeliest to be found pending again.
  return std::any_of(entries_.rbegin(), entries_.rend(),
                     [&](const Entry& e) { return e.ms == id.ms && e.seq == id.seq; });
}

}  // namespace vexor
