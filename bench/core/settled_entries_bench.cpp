// The steward's record of settled stream entries at a busy consumer's pace
// (one entry every 2 ms, a two-minute window: 60,000 entries remembered),
// beside the plain form it replaced (a deque of the two id numbers and the
// settle time, 24 bytes an entry): the cost of settling one entry, of
// looking one up, and the bytes held per entry remembered.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <deque>

#include "vexor/settled_entries.hpp"

namespace {

using vexor::SettledEntries;
using vexor::StreamEntryId;

constexpr double kWindow = 120.0;
constexpr double kEvery = 0.002;
constexpr std::uint64_t kFirstMs = 1765000000000ULL;

// The obvious form: every entry's numbers as they are.
class PlainRecord {
 public:
  void add(StreamEntryId id, double at) {
    while (!entries_.empty() && at - entries_.front().at > kWindow) entries_.pop_front();
    entries_.push_back({id.ms, id.seq, at});
  }
  bool contains(StreamEntryId id) const {
    return std::any_of(entries_.rbegin(), entries_.rend(),
                       [&](const Entry& e) { return e.ms == id.ms && e.seq == id.seq; });
  }
  std::size_t size() const { return entries_.size(); }
  std::size_t bytes_held() const { return entries_.size() * sizeof(Entry); }

 private:
  struct Entry {
    std::uint64_t ms, seq;
    double at;
  };
  std::deque<Entry> entries_;
};

StreamEntryId id_of(std::uint64_t i) { return {kFirstMs + 2 * i + (i % 3 == 0), i % 11 == 0 ? 1u : 0u}; }
double time_of(std::uint64_t i) { return 1765000000.0 + double(i) * kEvery; }

// A record holding a full window.
template <class Record>
Record filled(Record record, std::uint64_t& next) {
  const std::uint64_t window = static_cast<std::uint64_t>(kWindow / kEvery);
  for (next = 0; next < window; ++next) record.add(id_of(next), time_of(next));
  return record;
}

template <class Record>
void settle(benchmark::State& state, Record record) {
  std::uint64_t next = 0;
  record = filled(std::move(record), next);
  for (auto _ : state) {
    record.add(id_of(next), time_of(next));
    ++next;
  }
  state.counters["entries"] = double(record.size());
  state.counters["bytes_per_entry"] = double(record.bytes_held()) / double(record.size());
}

// An entry settled a second ago, found pending again.
template <class Record>
void look_up(benchmark::State& state, Record record) {
  std::uint64_t next = 0;
  record = filled(std::move(record), next);
  StreamEntryId recent = id_of(next - 500);
  for (auto _ : state) benchmark::DoNotOptimize(record.contains(recent));
}

void BM_SettleCompact(benchmark::State& state) { settle(state, SettledEntries(kWindow)); }
void BM_SettlePlain(benchmark::State& state) { settle(state, PlainRecord()); }
void BM_LookUpCompact(benchmark::State& state) { look_up(state, SettledEntries(kWindow)); }
void BM_LookUpPlain(benchmark::State& state) { look_up(state, PlainRecord()); }
BENCHMARK(BM_SettleCompact);
BENCHMARK(BM_SettlePlain);
BENCHMARK(BM_LookUpCompact);
BENCHMARK(BM_LookUpPlain);

}  // namespace
