// The join table of an episode ledger: two halves of every step (the
// simulator's report and the skill's report) arrive separately and in either
// order; once both are present and set, the step is joined.
//
// The table is generic in the payload type: it only moves payloads around and
// never looks inside them. Whether a half counts as set is the holder's
// question (a predicate passed to the operations that may join). The joined
// record itself is built by the holder, when first asked for, and cached here.
//
// Bookkeeping kept for each map (simulator halves, skill halves, joined steps):
// membership and first-insertion order, so that a holder can present each map
// like an insertion-ordered dictionary. Step numbers are signed 64-bit; small
// non-negative ones (the usual case) are indexed directly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexor::ledger {

using StepNumber = std::int64_t;

enum class Half : std::uint8_t { sim = 0, skill = 1 };

inline constexpr Half other(Half h) { return h == Half::sim ? Half::skill : Half::sim; }

// What storing a half led to.
enum class StoreOutcome : std::uint8_t {
  refused,   // the step is already joined and the table refuses late halves
  waiting,   // stored; the pair is not complete (a half missing or not set)
  complete,  // stored; both halves are present and set: the step may be joined
};

struct JoinPolicy {
  // Drop a half that arrives for a step that is already joined.
  bool refuse_after_join = true;
};

template <class Payload>
class JoinTable {
 public:
  struct Entry {
    Payload half[2]{};
    bool has[2] = {false, false};
    bool joined = false;
    // Join-time facts, written by join().
    double joined_at = 0.0;
    bool processed = false;
    Payload note{};  // an annotation the holder chose when joining (e.g. a source id)
    // The record object of the joined step once the holder built it.
    Payload record{};
    bool has_record = false;

    const Payload& get(Half h) const { return half[static_cast<int>(h)]; }
    bool holds(Half h) const { return has[static_cast<int>(h)]; }
  };

  explicit JoinTable(JoinPolicy policy = {}) : policy_(policy) {}

  // A holder may choose the policy once it knows its own kind (a table made
  // before that point holds nothing yet).
  void set_policy(JoinPolicy policy) { policy_ = policy; }
  const JoinPolicy& policy() const { return policy_; }
  JoinTable(const JoinTable&) = delete;
  JoinTable& operator=(const JoinTable&) = delete;
  JoinTable(JoinTable&&) noexcept = default;
  JoinTable& operator=(JoinTable&&) noexcept = default;

  // ---------------------------------------------------------------- lookup

  Entry* find(StepNumber s) {
    std::int32_t i = index_of(s);
    return i < 0 ? nullptr : &slot(i);
  }
  const Entry* find(StepNumber s) const { return const_cast<JoinTable*>(this)->find(s); }

  bool contains(StepNumber s, Half h) const {
    const Entry* e = find(s);
    return e && e->holds(h);
  }
  bool is_joined(StepNumber s) const {
    const Entry* e = find(s);
    return e && e->joined;
  }

  std::size_t size(Half h) const { return order_[static_cast<int>(h)].size(); }
  std::size_t joined_count() const { return order_[2].size(); }

  // Keys of one half map, in first-insertion order.
  const std::vector<StepNumber>& keys(Half h) const { return order_[static_cast<int>(h)]; }
  // Joined step numbers in the order in which they were first joined.
  const std::vector<StepNumber>& joined_keys() const { return order_[2]; }
  // Joined step numbers ascending.
  std::vector<StepNumber> joined_sorted() const {
    std::vector<StepNumber> out = order_[2];
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return out;
  }

  // --------------------------------------------------------------- storing

  // Stores `payload` as half `h` of step `s` (replacing a half stored there
  // before), unless the step is joined and the policy refuses late halves.
  // `is_set(payload)` tells whether a half counts; it is asked for both halves
  // only when both are present, the new one first.
  template <class IsSet>
  StoreOutcome store(StepNumber s, Half h, Payload payload, IsSet&& is_set) {
    Entry* e = find(s);
    if (e && e->joined && policy_.refuse_after_join) return StoreOutcome::refused;
    if (!e) e = create(s);
    put(*e, s, h, std::move(payload));
    return pair_state(*e, h, is_set);
  }

  // The join rule alone: complete when both halves are present and set.
  template <class IsSet>
  StoreOutcome check(StepNumber s, IsSet&& is_set) const {
    const Entry* e = find(s);
    if (!e) return StoreOutcome::waiting;
    return pair_state(*e, Half::sim, is_set);
  }

  // Records the join of step `s` (which must have an entry). Any record built
  // for an earlier join is dropped, so the holder rebuilds it from the halves.
  // Returns true when the step was not joined before.
  bool join(StepNumber s, double at, Payload note, bool processed) {
    Entry* e = find(s);
    if (!e) e = create(s);
    bool first = !e->joined;
    if (first) order_[2].push_back(s);
    e->joined = true;
    e->joined_at = at;
    e->processed = processed;
    e->note = std::move(note);
    e->record = Payload{};
    e->has_record = false;
    return first;
  }

  // Sets the record of a step directly (joining it when it was not joined).
  void put_record(StepNumber s, Payload record) {
    Entry* e = find(s);
    if (!e) e = create(s);
    if (!e->joined) order_[2].push_back(s);
    e->joined = true;
    e->record = std::move(record);
    e->has_record = true;
  }

  // Stores a half without asking about the join (plain map assignment).
  void put_half(StepNumber s, Half h, Payload payload) {
    Entry* e = find(s);
    if (!e) e = create(s);
    put(*e, s, h, std::move(payload));
  }

  // -------------------------------------------------------------- removing

  // Removes half `h` of step `s`; false when there was none.
  bool erase(StepNumber s, Half h) {
    Entry* e = find(s);
    if (!e || !e->holds(h)) return false;
    int k = static_cast<int>(h);
    e->has[k] = false;
    e->half[k] = Payload{};
    drop_from(order_[k], s);
    release_if_empty(s, *e);
    return true;
  }

  // Removes the join of step `s` (its halves stay); false when not joined.
  bool unjoin(StepNumber s) {
    Entry* e = find(s);
    if (!e || !e->joined) return false;
    e->joined = false;
    e->processed = false;
    e->note = Payload{};
    e->record = Payload{};
    e->has_record = false;
    drop_from(order_[2], s);
    release_if_empty(s, *e);
    return true;
  }

  void clear(Half h) {
    std::vector<StepNumber> ks = order_[static_cast<int>(h)];
    for (StepNumber s : ks) erase(s, h);
  }

 private:
  static constexpr StepNumber kDenseLimit = StepNumber(1) << 22;

  template <class IsSet>
  static StoreOutcome pair_state(const Entry& e, Half first, IsSet&& is_set) {
    if (!e.holds(Half::sim) || !e.holds(Half::skill)) return StoreOutcome::waiting;
    if (!is_set(e.get(first))) return StoreOutcome::waiting;
    if (!is_set(e.get(other(first)))) return StoreOutcome::waiting;
    return StoreOutcome::complete;
  }

  void put(Entry& e, StepNumber s, Half h, Payload payload) {
    int k = static_cast<int>(h);
    if (!e.has[k]) order_[k].push_back(s);
    e.has[k] = true;
    e.half[k] = std::move(payload);
  }

  std::int32_t index_of(StepNumber s) const {
    if (s >= 0 && static_cast<std::size_t>(s) < dense_.size()) {
      std::int32_t i = dense_[static_cast<std::size_t>(s)];
      if (i >= 0) return i;
    }
    if (sparse_.empty()) return -1;
    auto it = sparse_.find(s);
    return it == sparse_.end() ? -1 : it->second;
  }

  // Small non-negative step numbers go to the direct index, which grows at
  // most geometrically; any other goes to the hash index.
  bool dense_slot(StepNumber s) {
    if (s < 0 || s >= kDenseLimit) return false;
    auto u = static_cast<std::size_t>(s);
    if (u < dense_.size()) return true;
    std::size_t limit = std::max<std::size_t>(1024, dense_.size() * 2);
    if (u >= limit) return false;
    dense_.resize(std::max(u + 1, std::min(limit, static_cast<std::size_t>(kDenseLimit))), -1);
    return true;
  }

  // Entries live in fixed-size chunks: they never move, and growing the
  // table never copies the entries already held.
  static constexpr std::int32_t kChunkBits = 10;
  static constexpr std::int32_t kChunk = 1 << kChunkBits;

  Entry& slot(std::int32_t i) { return chunks_[static_cast<std::size_t>(i >> kChunkBits)][i & (kChunk - 1)]; }

  Entry* create(StepNumber s) {
    std::int32_t i;
    if (!free_.empty()) {
      i = free_.back();
      free_.pop_back();
      slot(i) = Entry{};
    } else {
      i = used_++;
      if ((i >> kChunkBits) >= static_cast<std::int32_t>(chunks_.size())) {
        chunks_.push_back(std::make_unique<Entry[]>(kChunk));
      }
    }
    if (dense_slot(s)) {
      dense_[static_cast<std::size_t>(s)] = i;
    } else {
      sparse_[s] = i;
    }
    return &slot(i);
  }

  void release_if_empty(StepNumber s, Entry& e) {
    if (e.has[0] || e.has[1] || e.joined) return;
    std::int32_t i = index_of(s);
    e = Entry{};
    free_.push_back(i);
    if (s >= 0 && static_cast<std::size_t>(s) < dense_.size() && dense_[static_cast<std::size_t>(s)] == i) {
      dense_[static_cast<std::size_t>(s)] = -1;
    } else {
      sparse_.erase(s);
    }
  }

  static void drop_from(std::vector<StepNumber>& order, StepNumber s) {
    auto it = std::find(order.begin(), order.end(), s);
    if (it != order.end()) order.erase(it);
  }

  JoinPolicy policy_;
  std::vector<std::unique_ptr<Entry[]>> chunks_;
  std::int32_t used_ = 0;
  std::vector<std::int32_t> free_;
  std::vector<std::int32_t> dense_;
  std::unordered_map<StepNumber, std::int32_t> sparse_;
  // Insertion orders: simulator halves, skill halves, joined steps.
  std::vector<StepNumber> order_[3];
};

}  // namespace vexor::ledger
