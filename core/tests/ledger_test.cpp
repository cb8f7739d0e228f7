/*
 * Drives three groups of ledger headers with small inputs worked out by hand. The join table pairs
 * two halves stored under one step number: store reports whether the pair is complete, and a
 * separate join call then marks the step. The mask tests build SpaceNode trees, count the slots a
 * tree needs and let patch_walk set the slot of each chosen action while a mask offset and an
 * action offset move along together. The column tests cover row storage and NumPy-style joining of
 * typed runs, and the last test bounds how deep a tree walk may go.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vexor/ledger/action_space.hpp"
#include "vexor/ledger/columns.hpp"
#include "vexor/ledger/join_table.hpp"

using namespace vexor::ledger;
using vexor::DType;

namespace {

// A half counts as set when its text is not empty.
auto is_set = [](const std::string& s) { return !s.empty(); };
using Table = JoinTable<std::string>;

}  // namespace

// ------------------------------------------------------------ join table ----

TEST(JoinTable, JoinsOnceWhateverTheOrderOfHalves) {
  // The table does not join by itself: complete only says that both halves are now set, and the
  // caller follows with join, which returns true the first time a step is joined.
  Table t;
  EXPECT_EQ(t.store(0, Half::sim, "sim0", is_set), StoreOutcome::waiting);
  EXPECT_EQ(t.store(0, Half::skill, "skill0", is_set), StoreOutcome::complete);
  EXPECT_TRUE(t.join(0, 1.5, "s-1", false));
  EXPECT_EQ(t.store(1, Half::skill, "skill1", is_set), StoreOutcome::waiting);
  EXPECT_EQ(t.store(1, Half::sim, "sim1", is_set), StoreOutcome::complete);
  EXPECT_TRUE(t.join(1, 2.5, "", false));

  // Late halves for a joined step are refused and change nothing.
  EXPECT_EQ(t.store(0, Half::sim, "other", is_set), StoreOutcome::refused);
  EXPECT_EQ(t.store(0, Half::skill, "other", is_set), StoreOutcome::refused);
  const Table::Entry* e = t.find(0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->get(Half::sim), "sim0");
  EXPECT_EQ(e->get(Half::skill), "skill0");
  EXPECT_EQ(e->note, "s-1");
  EXPECT_DOUBLE_EQ(e->joined_at, 1.5);
  EXPECT_EQ(t.joined_count(), 2u);
}

TEST(JoinTable, EmptyHalvesWaitAndCanBeReplaced) {
  Table t;
  EXPECT_EQ(t.store(3, Half::sim, "", is_set), StoreOutcome::waiting);
  // The empty sim half is stored but counts as unset, so the skill half still lacks its partner;
  // the later text "first" completes step 3.
  EXPECT_EQ(t.store(3, Half::skill, "skill", is_set), StoreOutcome::waiting);
  EXPECT_FALSE(t.is_joined(3));
  EXPECT_EQ(t.store(3, Half::sim, "first", is_set), StoreOutcome::complete);
  EXPECT_EQ(t.size(Half::sim), 1u);  // replaced, not added
  EXPECT_EQ(t.find(3)->get(Half::sim), "first");
}

TEST(JoinTable, KeepsInsertionOrdersAndSortsJoinedSteps) {
  Table t;
  // Storing 2, 0, 1 makes insertion order differ from numeric order, so joined_keys and
  // joined_sorted cannot pass for one another.
  for (StepNumber s : {2, 0, 1}) {
    t.store(s, Half::sim, "a", is_set);
    t.store(s, Half::skill, "b", is_set);
    t.join(s, 0.0, "", false);
  }
  // Step 7 has one half and is never joined, so it appears among the sim keys but in neither
  // joined list.
  t.store(7, Half::sim, "waiting", is_set);
  EXPECT_EQ(t.joined_keys(), (std::vector<StepNumber>{2, 0, 1}));
  EXPECT_EQ(t.joined_sorted(), (std::vector<StepNumber>{0, 1, 2}));
  EXPECT_EQ(t.keys(Half::sim), (std::vector<StepNumber>{2, 0, 1, 7}));
  EXPECT_EQ(t.keys(Half::skill), (std::vector<StepNumber>{2, 0, 1}));
}

TEST(JoinTable, RejoinKeepsPositionAndDropsTheBuiltRecord) {
  Table t;
  t.store(4, Half::sim, "a", is_set);
  t.store(4, Half::skill, "b", is_set);
  t.join(4, 1.0, "", false);
  t.put_record(4, "record");
  EXPECT_TRUE(t.find(4)->has_record);
  EXPECT_EQ(t.check(4, is_set), StoreOutcome::complete);
  // The second join returns false because step 4 was joined before, yet it takes effect: the built
  // record is dropped and the last argument becomes the processed flag.
  EXPECT_FALSE(t.join(4, 2.0, "", true));
  EXPECT_FALSE(t.find(4)->has_record);
  EXPECT_TRUE(t.find(4)->processed);
  EXPECT_EQ(t.joined_keys(), (std::vector<StepNumber>{4}));
}

TEST(JoinTable, NegativeLargeAndSparseStepNumbers) {
  Table t;
  // Negative, maximal and widely spaced steps rule out a table that assumes small, dense keys. The
  // step number inside each skill text would expose two steps sharing one entry.
  std::vector<StepNumber> steps = {-5, std::numeric_limits<StepNumber>::max(), 1 << 30, 10, 5000, 3};
  for (StepNumber s : steps) {
    t.store(s, Half::skill, "k" + std::to_string(s), is_set);
    EXPECT_EQ(t.store(s, Half::sim, "m", is_set), StoreOutcome::complete);
    t.join(s, 0.0, "", false);
  }
  for (StepNumber s : steps) {
    ASSERT_TRUE(t.is_joined(s)) << s;
    EXPECT_EQ(t.find(s)->get(Half::skill), "k" + std::to_string(s));
  }
  EXPECT_FALSE(t.is_joined(4));
  EXPECT_EQ(t.joined_sorted().front(), -5);
}

TEST(JoinTable, EraseAndUnjoinReleaseEntries) {
  Table t;
  t.store(1, Half::sim, "a", is_set);
  t.store(1, Half::skill, "b", is_set);
  t.join(1, 0.0, "", false);
  // unjoin clears the mark and keeps the halves, so a single new sim half is enough to complete
  // the pair again below.
  EXPECT_TRUE(t.unjoin(1));
  EXPECT_FALSE(t.unjoin(1));
  // No longer joined: a new half is accepted and completes the pair again.
  EXPECT_EQ(t.store(1, Half::sim, "c", is_set), StoreOutcome::complete);
  EXPECT_TRUE(t.erase(1, Half::sim));
  EXPECT_TRUE(t.erase(1, Half::skill));
  // The entry goes once its last half is erased, and find then returns null rather than an empty
  // entry.
  EXPECT_EQ(t.find(1), nullptr);
  EXPECT_EQ(t.size(Half::sim), 0u);
  // The freed slot is reused cleanly.
  t.store(2, Half::sim, "x", is_set);
  EXPECT_FALSE(t.find(2)->holds(Half::skill));
  EXPECT_FALSE(t.find(2)->joined);
}

TEST(JoinTable, PolicyMayAcceptLateHalves) {
  // JoinPolicy{false} lets halves in after the join. The late "c" reports complete, but the step
  // keeps its joined mark, so the second join returns false.
  Table t(JoinPolicy{false});
  t.store(0, Half::sim, "a", is_set);
  t.store(0, Half::skill, "b", is_set);
  EXPECT_TRUE(t.join(0, 0.0, "", false));
  EXPECT_EQ(t.store(0, Half::sim, "c", is_set), StoreOutcome::complete);
  EXPECT_FALSE(t.join(0, 1.0, "", false));
}

TEST(JoinTable, PolicyChosenAfterConstructionGovernsLateHalves) {
  Table t;
  t.store(0, Half::sim, "a", is_set);
  t.store(0, Half::skill, "b", is_set);
  t.join(0, 0.0, "", false);
  EXPECT_EQ(t.store(0, Half::sim, "c", is_set), StoreOutcome::refused);
  EXPECT_EQ(t.find(0)->get(Half::sim), "a");
  // The policy in force at store time decides: step 0 was joined under the refusing default and
  // accepts "c" from here on.
  t.set_policy(JoinPolicy{false});
  // A late half replaces the stored one; an unset one leaves the pair waiting.
  EXPECT_EQ(t.store(0, Half::sim, "c", is_set), StoreOutcome::complete);
  EXPECT_EQ(t.find(0)->get(Half::sim), "c");
  EXPECT_EQ(t.store(0, Half::skill, "", is_set), StoreOutcome::waiting);
  // An unset late half makes the pair incomplete without undoing the join, so is_joined does not
  // prove that both halves are set.
  EXPECT_TRUE(t.is_joined(0));
}

// ---------------------------------------------------------- mask widths ----

namespace {

SpaceNode discrete(std::int64_t n) {
  SpaceNode s;
  s.kind = SpaceKind::discrete;
  s.n = n;
  return s;
}
SpaceNode box(std::int64_t elements) {
  SpaceNode s;
  s.kind = SpaceKind::box;
  s.elements = elements;
  return s;
}
SpaceNode multi_discrete(std::vector<std::int64_t> nvec) {
  SpaceNode s;
  s.kind = SpaceKind::multi_discrete;
  s.nvec = std::move(nvec);
  return s;
}
SpaceNode composite(SpaceKind kind, std::vector<SpaceNode> members) {
  SpaceNode s;
  s.kind = kind;
  s.members = std::move(members);
  return s;
}
SpaceNode other(std::int64_t n, std::int64_t walk) {
  SpaceNode s;
  s.kind = SpaceKind::other;
  s.n = n;
  s.walk_width = walk;
  return s;
}

// Owns the mask values in row-major order. view lends them out by pointer, so patch_walk writes
// straight into data and the Matrix must outlive the view.
struct Matrix {
  std::vector<float> data;
  std::int64_t rows, width;
  DenseMask view() { return DenseMask{data.data(), rows, width}; }
};

}  // namespace

TEST(MaskWidth, SlotsPerKind) {
  EXPECT_EQ(count_mask_slots(discrete(4)), 4);
  // A box takes two slots per element by default, so 6 elements give 12, or 6 with one slot each.
  // Multi-discrete sizes add up (2 + 3 + 4 + 1 = 10), and composites sum their members: 3 + 2 * 2
  // = 7 for the first dict.
  EXPECT_EQ(count_mask_slots(box(6)), 12);
  EXPECT_EQ(count_mask_slots(box(6), 1), 6);
  EXPECT_EQ(count_mask_slots(multi_discrete({2, 3, 4, 1})), 10);
  EXPECT_EQ(count_mask_slots(composite(SpaceKind::dict, {discrete(3), box(2)})), 7);
  EXPECT_EQ(count_mask_slots(composite(SpaceKind::tuple, {discrete(2), multi_discrete({3, 3})})), 8);
  EXPECT_EQ(count_mask_slots(composite(SpaceKind::dict, {})), 0);
  EXPECT_EQ(count_mask_slots(other(5, 5)), 5);
}

TEST(MaskWidth, MessageAndPatchedBlocks) {
  SpaceNode s = composite(SpaceKind::dict, {box(2), discrete(3)});
  // A width of 6 fits neither convention: box(2) and discrete(3) need 2 * 2 + 3 = 7 slots, or 2 +
  // 3 = 5 with one slot per box element. The message offers both counts.
  EXPECT_NE(mask_width_message(s, 6).find("7 (or 5"), std::string::npos);
  EXPECT_TRUE(has_patched_blocks(s));
  EXPECT_FALSE(has_patched_blocks(composite(SpaceKind::tuple, {box(3), other(2, 2)})));
}

TEST(PatchWalk, DiscreteRowsPermitTheirAction) {
  Matrix m{{0, 0, 1, 1, 0, 0}, 2, 3};
  std::vector<std::int64_t> actions = {0, 2};
  DenseMask mask = m.view();
  // The final 0 in DenseActions marks one-dimensional actions, one value per row. Row 0 gains slot
  // 0 and row 1 gains slot 2, while ones already present stay. The returned offsets are per row: 3
  // slots and 1 action consumed.
  Offsets end = patch_walk(discrete(3), mask, DenseActions<std::int64_t>{actions.data(), 2, 0}, {}, 2);
  EXPECT_EQ(m.data, (std::vector<float>{1, 0, 1, 1, 0, 1}));
  EXPECT_EQ(end.mask, 3);
  EXPECT_EQ(end.action, 1);
}

TEST(PatchWalk, OutOfRangeAndFractionalActions) {
  Matrix m{{0, 0, 0, 0, 0, 0, 0, 0, 0}, 3, 3};
  std::vector<double> actions = {3, -1, 1.7};
  DenseMask mask = m.view();
  // With three choices, 3 and -1 name no slot and leave their rows untouched; 1.7 truncates to 1,
  // which is index 2 * 3 + 1 = 7 of the flat data. NaN has no integer value and throws instead.
  patch_walk(discrete(3), mask, DenseActions<double>{actions.data(), 3, 0}, {}, 2);
  EXPECT_EQ(m.data, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 1, 0}));
  std::vector<double> nan = {std::nan("")};
  Matrix one{{0, 0, 0}, 1, 3};
  DenseMask mask1 = one.view();
  EXPECT_THROW(patch_walk(discrete(3), mask1, DenseActions<double>{nan.data(), 1, 0}, {}, 2),
               std::domain_error);
}

TEST(PatchWalk, MultiDiscreteComponents) {
  Matrix m{{0, 0, 0, 0, 0}, 1, 5};
  std::vector<std::int64_t> two_d = {2, 1};
  DenseMask mask = m.view();
  // Each component has its own stretch of slots, 3 from slot 0 and 2 from slot 3. Choice 2 sets
  // slot 2, and choice 1 sets slot 3 + 1 = 4.
  patch_walk(multi_discrete({3, 2}), mask, DenseActions<std::int64_t>{two_d.data(), 1, 2}, {}, 2);
  EXPECT_EQ(m.data, (std::vector<float>{0, 0, 1, 0, 1}));

  // One-dimensional actions: the row's single value serves every component.
  Matrix m2{{0, 0, 0, 0, 0}, 1, 5};
  std::vector<std::int64_t> one_d = {1};
  DenseMask mask2 = m2.view();
  patch_walk(multi_discrete({3, 2}), mask2, DenseActions<std::int64_t>{one_d.data(), 1, 0}, {}, 2);
  EXPECT_EQ(m2.data, (std::vector<float>{0, 1, 0, 0, 1}));
}

TEST(PatchWalk, WorkedLayoutUnderBothConventions) {
  SpaceNode s = composite(SpaceKind::dict, {box(2), discrete(3)});
  std::vector<double> row = {0.3, -0.2, 1};
  Matrix wide{std::vector<float>(7, 0.0f), 1, 7};
  DenseMask w = wide.view();
  // The box takes 4 mask slots but only 2 action values, so the discrete choice 1 sits at action
  // index 2 and lands in slot 4 + 1 = 5. With one slot per element, as in the second walk, it
  // lands in slot 2 + 1 = 3.
  patch_walk(s, w, DenseActions<double>{row.data(), 1, 3}, {}, 2);
  EXPECT_EQ(wide.data[5], 1.0f);
  Matrix narrow{std::vector<float>(5, 0.0f), 1, 5};
  DenseMask n = narrow.view();
  patch_walk(s, n, DenseActions<double>{row.data(), 1, 3}, {}, 1);
  EXPECT_EQ(narrow.data[3], 1.0f);
}

TEST(PatchWalk, NarrowRowsAreAnIndexError) {
  Matrix m{{0, 0}, 1, 2};
  std::vector<std::int64_t> actions = {2};
  DenseMask mask = m.view();
  // Action 2 is valid for three choices, but its slot lies past the row's two. That throws, unlike
  // an action outside the choices, which is skipped.
  EXPECT_THROW(patch_walk(discrete(3), mask, DenseActions<std::int64_t>{actions.data(), 1, 0}, {}, 1),
               std::out_of_range);
}

TEST(PatchWalk, OtherKindsAdvanceByTheirFlatSize) {
  SpaceNode s = composite(SpaceKind::tuple, {other(5, 2), discrete(2)});
  Matrix m{std::vector<float>(4, 0.0f), 1, 4};
  std::vector<std::int64_t> row = {9, 9, 1};
  DenseMask mask = m.view();
  // The other node moves both offsets by its walk_width of 2, not by its n of 5, and writes
  // nothing. The discrete member then reads the 1 at action index 2 and sets slot 2 + 1 = 3.
  Offsets end = patch_walk(s, mask, DenseActions<std::int64_t>{row.data(), 1, 3}, {}, 2);
  EXPECT_EQ(m.data, (std::vector<float>{0, 0, 0, 1}));
  EXPECT_EQ(end.mask, 4);
  EXPECT_EQ(end.action, 3);
}

TEST(Coercion, ClampTruncateClip) {
  EXPECT_EQ(clamp_choice(7, 5), 4);
  EXPECT_EQ(clamp_choice(-2, 5), 0);
  EXPECT_EQ(truncate_index(2.9), 2);
  EXPECT_EQ(truncate_index(-2.9), -2);
  // Infinity throws, while the finite but huge 1e300 saturates at the largest 64-bit value; a
  // plain cast would be undefined for both.
  EXPECT_THROW(truncate_index(INFINITY), std::overflow_error);
  EXPECT_EQ(truncate_index(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(clip(3.0, -1.0, 1.0), 1.0);
  EXPECT_TRUE(std::isnan(clip(std::nan(""), -1.0, 1.0)));
}

// --------------------------------------------------------------- columns ----

TEST(Columns, FloatRowsCheckWidthAndShiftForNextRows) {
  FloatRows rows;
  float a[] = {1, 2}, b[] = {3, 4}, c[] = {5, 6, 7};
  rows.append(a, 2);
  // reserve adds the row and returns where its values go, so the caller must fill both floats
  // before the rows are read.
  float* w = rows.reserve(2);
  w[0] = b[0];
  w[1] = b[1];
  EXPECT_THROW(rows.append(c, 3), ShapeError);
  EXPECT_EQ(rows.rows(), 2u);
  // next_rows shifts the rows up by one and repeats the last, which has no successor: (1, 2), (3,
  // 4) becomes (3, 4), (3, 4).
  EXPECT_EQ(rows.next_rows(), (std::vector<float>{3, 4, 3, 4}));
  FloatRows empty_rows;
  empty_rows.append(nullptr, 0);
  empty_rows.append(nullptr, 0);
  EXPECT_EQ(empty_rows.width(), 0u);
  EXPECT_TRUE(empty_rows.next_rows().empty());
}

TEST(Columns, ConcatPromotesLikeNumPy) {
  std::int64_t idx = 2;
  float box_values[] = {0.5f, 1.0f};
  std::int8_t bits[] = {1, 0};
  TypedRun flat = concat_runs(
      {TypedRun::of(DType::Int64, &idx, 1, {1}), TypedRun::of(DType::Float32, box_values, 2, {2})});
  // This check is fatal because the bytes are read as doubles next. Int64 with Float32 gives
  // Float64, whereas Int8 with Float32 stays Float32, since a float holds every int8 exactly.
  ASSERT_EQ(flat.dtype, DType::Float64);
  const double* v = reinterpret_cast<const double*>(flat.bytes.data());
  EXPECT_EQ(std::vector<double>(v, v + 3), (std::vector<double>{2.0, 0.5, 1.0}));
  TypedRun small = concat_runs(
      {TypedRun::of(DType::Int8, bits, 2, {2}), TypedRun::of(DType::Float32, box_values, 2, {2})});
  EXPECT_EQ(small.dtype, DType::Float32);
  EXPECT_THROW(concat_runs({}), std::invalid_argument);
}

TEST(Columns, StackKeepsShapeAndRefusesRaggedRows) {
  std::int32_t r0[] = {1, 2}, r1[] = {3, 4};
  std::int64_t r2[] = {5, 6};
  TypedRun s = stack_runs({TypedRun::of(DType::Int32, r0, 2, {2}), TypedRun::of(DType::Int32, r1, 2, {2}),
                           TypedRun::of(DType::Int64, r2, 2, {2})});
  // One Int64 row widens the whole stack, and the row count becomes a new leading dimension, so
  // three runs of shape {2} give {3, 2}.
  EXPECT_EQ(s.dtype, DType::Int64);
  EXPECT_EQ(s.shape, (std::vector<std::int64_t>{3, 2}));
  const std::int64_t* v = reinterpret_cast<const std::int64_t*>(s.bytes.data());
  EXPECT_EQ(std::vector<std::int64_t>(v, v + 6), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_THROW(stack_runs({TypedRun::of(DType::Int32, r0, 2, {2}), TypedRun::of(DType::Int32, r1, 1, {1})}),
               ShapeError);
}

namespace {

// A discrete space wrapped in `levels` tuples.
SpaceNode nested_tuples(int levels) {
  SpaceNode s = discrete(3);
  for (int i = 0; i < levels; ++i) s = composite(SpaceKind::tuple, {std::move(s)});
  return s;
}

// Runs walk and returns the text of the recursion error it must throw. If nothing is thrown, it
// records a failure and returns an empty string.
template <class F>
std::string recursion_message(F&& walk) {
  try {
    walk();
  } catch (const vexor::Error& e) {
    EXPECT_EQ(e.kind(), vexor::ErrorKind::recursion);
    return e.what();
  }
  ADD_FAILURE() << "no recursion error";
  return "";
}

}  // namespace

TEST(DepthBudget, WalksStopAtTheirBudget) {
  // Within the budget the walks answer; one level more is a recursion error.
  SpaceNode s = nested_tuples(40);
  // The discrete leaf sits 40 steps below the root, so a budget of 40 just reaches it and 39 does
  // not. The tuples add no slots, which leaves the leaf's 3.
  EXPECT_EQ(count_mask_slots(s, 2, vexor::Depth(40)), 3);
  EXPECT_TRUE(has_patched_blocks(s, vexor::Depth(40)));
  EXPECT_EQ(recursion_message([&] { count_mask_slots(s, 2, vexor::Depth(39)); }),
            "maximum recursion depth exceeded while counting mask slots");
  EXPECT_NE(recursion_message([&] { has_patched_blocks(s, vexor::Depth(39)); }), "");

  Matrix m{{0, 0, 0}, 1, 3};
  std::vector<std::int64_t> actions = {1};
  DenseMask mask = m.view();
  DenseActions<std::int64_t> rows{actions.data(), 1, 0};
  patch_walk(s, mask, rows, {}, 2, vexor::Depth(40));
  EXPECT_EQ(m.data, (std::vector<float>{0, 1, 0}));
  EXPECT_NE(recursion_message([&] { patch_walk(s, mask, rows, {}, 2, vexor::Depth(39)); }), "");

  // The default budget holds a tree of ordinary depth and refuses a deeper one.
  EXPECT_EQ(count_mask_slots(nested_tuples(vexor::kDefaultMaxDepth)), 3);
  EXPECT_NE(recursion_message([&] { count_mask_slots(nested_tuples(vexor::kDefaultMaxDepth + 1)); }), "");
}
