#include "vexor/settled_entries.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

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

// ------------------------------------------------------------- the codes --
//
// An entry's code, against the entry settled before it: the change of its
// id's milliseconds (zigzag, so a smaller id costs as little as a larger
// one); the change of its settle time in milliseconds, zigzag, shifted left
// by one with the low bit telling whether a sequence number follows; the
// sequence number when it is not 0. Each number is a base-128 varint.

namespace {

// The three numbers of one code at their longest.
constexpr std::size_t kLongestCode = 30;
// The codes of one block: a few thousand entries, a small allocation each
// time a block fills or empties.
constexpr std::size_t kBlockBytes = 4096;
// Settle times are kept within +-2^60 ms (36 million years around 1970), so
// the change between two fits the shifted zigzag number.
constexpr double kTickLimit = 1152921504606846976.0;

std::uint64_t zigzag(std::uint64_t change) noexcept {
  return (change << 1) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(change) >> 63);
}

std::uint64_t unzigzag(std::uint64_t code) noexcept { return (code >> 1) ^ (~(code & 1) + 1); }

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint64_t get_varint(const std::vector<std::uint8_t>& in, std::size_t& offset) noexcept {
  std::uint64_t v = 0;
  for (int shift = 0; offset < in.size() && shift < 64; shift += 7) {
    std::uint8_t byte = in[offset++];
    v |= std::uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) break;
  }
  return v;
}

// A settle time in whole milliseconds, rounded up so that no entry is
// forgotten before its window is over.
std::int64_t tick_of(double seconds) noexcept {
  // fmax takes the limit for a NaN.
  return static_cast<std::int64_t>(
      std::fmin(std::fmax(std::ceil(seconds * 1000.0), -kTickLimit), kTickLimit));
}

}  // namespace

SettledEntries::Entry SettledEntries::decode(const std::vector<std::uint8_t>& codes, std::size_t& offset,
                                             const Entry& previous) noexcept {
  Entry e;
  e.id.ms = previous.id.ms + unzigzag(get_varint(codes, offset));
  std::uint64_t time = get_varint(codes, offset);
  e.tick = previous.tick + static_cast<std::int64_t>(unzigzag(time >> 1));
  e.id.seq = (time & 1) ? get_varint(codes, offset) : 0;
  return e;
}

bool SettledEntries::expired(const Entry& e, double now) const noexcept {
  return now - static_cast<double>(e.tick) / 1000.0 > keep_seconds_;
}

// ----------------------------------------------------------- the record --

void SettledEntries::add(StreamEntryId id, double at) {
  forget_expired(at);
  Entry e{id, tick_of(at)};
  if (blocks_.empty() || blocks_.back().codes.size() + kLongestCode > kBlockBytes) {
    if (blocks_.empty()) {
      front_offset_ = 0;
      front_previous_ = last_;
    }
    Block& b = blocks_.emplace_back();
    b.base = last_;
    b.min_ms = b.max_ms = id.ms;
    b.codes.reserve(kBlockBytes);
  }
  Block& b = blocks_.back();
  put_varint(b.codes, zigzag(id.ms - last_.id.ms));
  std::uint64_t time = zigzag(static_cast<std::uint64_t>(e.tick - last_.tick));
  put_varint(b.codes, (time << 1) | (id.seq != 0 ? 1 : 0));
  if (id.seq != 0) put_varint(b.codes, id.seq);
  b.min_ms = std::min(b.min_ms, id.ms);
  b.max_ms = std::max(b.max_ms, id.ms);
  last_ = e;
  ++size_;
}

void SettledEntries::forget_expired(double now) {
  while (size_ > 0) {
    Block& front = blocks_.front();
    std::size_t offset = front_offset_;
    Entry e = decode(front.codes, offset, front_previous_);
    if (!expired(e, now)) return;
    --size_;
    front_offset_ = offset;
    front_previous_ = e;
    if (offset < front.codes.size()) continue;
    blocks_.pop_front();
    front_offset_ = 0;
    if (!blocks_.empty()) front_previous_ = blocks_.front().base;
  }
}

bool SettledEntries::contains(StreamEntryId id) const noexcept {
  if (size_ == 0) return false;
  // The latest settled are the likeliest to be found pending again.
  for (std::size_t i = blocks_.size(); i-- > 0;) {
    const Block& b = blocks_[i];
    if (id.ms < b.min_ms || id.ms > b.max_ms) continue;
    std::size_t offset = i == 0 ? front_offset_ : 0;
    Entry e = i == 0 ? front_previous_ : b.base;
    while (offset < b.codes.size()) {
      e = decode(b.codes, offset, e);
      if (e.id == id) return true;
    }
  }
  return false;
}

std::size_t SettledEntries::bytes_held() const noexcept {
  std::size_t bytes = 0;
  for (const Block& b : blocks_) bytes += sizeof(Block) + b.codes.capacity();
  return bytes;
}

}  // namespace vexor
