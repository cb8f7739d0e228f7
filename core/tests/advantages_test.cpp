/*
 * Checks compute_gae and bootstrap_rows on batches small enough to work out by hand. Each test
 * fills a Fixture, whose run resizes and overwrites the two result columns before calling
 * compute_gae, so one Fixture can be run again after its inputs or settings change. Settings from
 * raw turn normalisation off and expose the plain advantages, while default GaeSettings leave it
 * on. reference supplies an independent result per episode where episodes must not affect one
 * another.
 */
#include "vexor/advantages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "vexor/errors.hpp"

using vexor::advantages::bootstrap_rows;
using vexor::advantages::compute_gae;
using vexor::advantages::GaeBatch;
using vexor::advantages::GaeSettings;

namespace {

// A small batch with owned columns; optional columns stay empty unless set.
struct Fixture {
  // Member order fixes the brace initialisers below: rewards, values, bootstrap, terminated, then
  // truncated and ids. batch() hands the same columns to GaeBatch in another order.
  std::vector<float> rewards, values, bootstrap;
  std::vector<std::uint8_t> terminated, truncated;
  std::vector<std::int64_t> ids;
  std::vector<float> adv, targets;

  GaeBatch batch() const { return GaeBatch{rewards, values, terminated, truncated, ids, bootstrap}; }
  void run(GaeSettings s) {
    // The -99 filler makes a row that compute_gae leaves unwritten show up as a wrong result.
    adv.assign(rewards.size(), -99.0f);
    targets.assign(rewards.size(), -99.0f);
    compute_gae(batch(), s, adv, targets);
  }
};

GaeSettings raw(double gamma, double lambda) {
  GaeSettings s;
  s.gamma = gamma;
  s.lambda = lambda;
  s.normalize = false;
  return s;
}

// The textbook recurrence over one episode, for comparison.
std::vector<double> reference(const std::vector<float>& r, const std::vector<float>& v, double gamma,
                              double lambda, double after_last) {
  std::vector<double> out(r.size());
  double running = 0.0;
  // The test comes before the decrement, so the unsigned index runs from the last row down to 0.
  // Going backward, running still holds the next row's advantage when row i reads it.
  for (std::size_t i = r.size(); i-- > 0;) {
    double next = i + 1 < r.size() ? v[i + 1] : after_last;
    running = r[i] + gamma * next - v[i] + gamma * lambda * running;
    out[i] = running;
  }
  return out;
}

}  // namespace

TEST(Gae, OneSequenceWithoutFlags) {
  Fixture f{{1, 1, 1}, {0, 0, 0}, {}, {0, 0, 0}};
  f.run(raw(0.5, 1.0));
  // Backward with gamma 0.5 and zero values: 1, then 1 + 0.5 * 1 = 1.5, then 1 + 0.5 * 1.5 = 1.75.
  EXPECT_EQ(f.adv, (std::vector<float>{1.75f, 1.5f, 1.0f}));
  EXPECT_EQ(f.targets, (std::vector<float>{1.75f, 1.5f, 1.0f}));

  GaeSettings s = raw(0.5, 1.0);
  s.normalize = true;
  f.run(s);
  // The mean is 1.4167 and the deviation, dividing by 3 rather than 2, is 0.3118, so the first row
  // gives 0.3333 / 0.3118 = 1.069.
  EXPECT_NEAR(f.adv[0], 1.069, 1e-3);
  EXPECT_NEAR(f.adv[1], 0.267, 1e-3);
  EXPECT_NEAR(f.adv[2], -1.336, 1e-3);
  EXPECT_EQ(f.targets, (std::vector<float>{1.75f, 1.5f, 1.0f}));  // targets keep the raw advantages
}

TEST(Gae, TerminatedRowRestartsTheSweep) {
  Fixture f{{1, 2, 4}, {0.5f, 0.25f, 1}, {}, {0, 1, 0}};
  f.run(raw(0.9, 0.8));
  EXPECT_FLOAT_EQ(f.adv[1], 2.0f - 0.25f);  // reward - value
  // The first row sees only itself and the terminated middle row.
  double delta0 = 1.0 + 0.9 * 0.25 - 0.5;
  EXPECT_FLOAT_EQ(f.adv[0], static_cast<float>(delta0 + 0.9 * 0.8 * (2.0 - 0.25)));
  EXPECT_FLOAT_EQ(f.adv[2], 4.0f - 1.0f);
}

TEST(Gae, EpisodesCutOffDoNotBorrowFromTheNextEpisode) {
  // Two episodes, the first cut off (no terminated flag). Each episode's
  // advantages must equal those computed on that episode alone.
  std::vector<float> r1{1, 0, 2}, v1{0.5f, 0.1f, 0.7f}, r2{3, 1}, v2{9, -4};
  Fixture f;
  f.rewards = {1, 0, 2, 3, 1};
  f.values = {0.5f, 0.1f, 0.7f, 9, -4};
  f.terminated = {0, 0, 0, 0, 1};
  // Ids, flag or both mark the same boundary after row 2, so every case must give the same
  // numbers.
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
    std::vector<std::uint8_t> truncated;
  };
  for (const Case& c : {Case{"episode ids", {7, 7, 7, 8, 8}, {}}, Case{"truncated flag", {}, {0, 0, 1, 0, 0}},
                        Case{"both", {7, 7, 7, 8, 8}, {0, 0, 1, 0, 0}}}) {
    SCOPED_TRACE(c.name);
    f.ids = c.ids;
    f.truncated = c.truncated;
    // The cases share one Fixture, so the bootstrap column left by the previous case has to go
    // before the run without one.
    f.bootstrap.clear();
    f.run(raw(0.99, 0.95));
    std::vector<double> first = reference(r1, v1, 0.99, 0.95, 0.0);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(f.adv[i], static_cast<float>(first[i]));
    EXPECT_FLOAT_EQ(f.adv[4], 1.0f - -4.0f);

    // With its next value known, the cut-off end is bootstrapped from it.
    f.bootstrap = {100, 100, 0.3f, 100, 100};  // only row 2's entry is read
    f.run(raw(0.99, 0.95));
    first = reference(r1, v1, 0.99, 0.95, 0.3f);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(f.adv[i], static_cast<float>(first[i]));
    std::vector<double> second = reference(r2, v2, 0.99, 0.95, 0.0);
    EXPECT_FLOAT_EQ(f.adv[3], static_cast<float>(second[0]));  // terminated end: bootstrap ignored
  }
}

TEST(Gae, WithoutSeparatorsEpisodesRunTogether) {
  // The sweep of a caller that passes no ids: the first episode's last row
  // takes the next row's value, as one sequence.
  Fixture f{{1, 2}, {0.5f, 3}, {}, {0, 0}};
  f.run(raw(1.0, 1.0));
  // The row's own part is 3.5 and the next row's advantage is -1, giving 2.5; as a separate
  // episode row 0 would give 1 - 0.5 = 0.5.
  EXPECT_FLOAT_EQ(f.adv[0], 1.0f + 3.0f - 0.5f + (2.0f - 3.0f));
}

TEST(Gae, BatchEndIsBootstrappedWhenNotTerminated) {
  Fixture f{{1, 1}, {0, 0}, {0, 2}, {0, 0}};
  f.run(raw(0.5, 1.0));
  EXPECT_FLOAT_EQ(f.adv[1], 1.0f + 0.5f * 2.0f);
  f.terminated = {0, 1};
  f.run(raw(0.5, 1.0));
  EXPECT_FLOAT_EQ(f.adv[1], 1.0f);
  // A NaN bootstrap entry means no next value is known: 0.
  f.terminated = {0, 0};
  f.bootstrap = {0, std::numeric_limits<float>::quiet_NaN()};
  f.run(raw(0.5, 1.0));
  EXPECT_FLOAT_EQ(f.adv[1], 1.0f);
}

TEST(Gae, BootstrapRowsAreTheUnterminatedEnds) {
  Fixture f{{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {}, {0, 1, 0, 0, 0, 0}};
  f.ids = {1, 1, 2, 2, 3, 3};
  f.truncated = {0, 0, 0, 0, 1, 0};
  // Row 1 ends an episode but is terminated, so it needs no next value. Row 3 ends where the id
  // changes, row 4 by its truncated flag and row 5 at the batch end.
  EXPECT_EQ(bootstrap_rows(f.batch()), (std::vector<std::size_t>{3, 4, 5}));
  f.terminated.back() = 1;
  EXPECT_EQ(bootstrap_rows(f.batch()), (std::vector<std::size_t>{3, 4}));
}

TEST(Gae, SingleRowAndEmptyBatch) {
  Fixture f{{2.5f}, {1.0f}, {}, {0}};
  f.run(raw(0.99, 0.95));
  EXPECT_FLOAT_EQ(f.adv[0], 1.5f);
  EXPECT_FLOAT_EQ(f.targets[0], 2.5f);
  f.run(GaeSettings{});
  EXPECT_EQ(f.adv[0], 0.0f);  // zero deviation: 0 / 1e-8
  EXPECT_FLOAT_EQ(f.targets[0], 2.5f);

  Fixture empty;
  empty.run(GaeSettings{});
  EXPECT_TRUE(empty.adv.empty());
}

// Every row is terminated, so each advantage is its reward. The comparison is exact: a mean off by
// rounding would leave a nonzero result.
TEST(Gae, EqualAdvantagesNormaliseToZero) {
  Fixture f{{0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {0, 0, 0, 0, 0}, {}, {1, 1, 1, 1, 1}};
  f.run(GaeSettings{});
  for (float a : f.adv) EXPECT_EQ(a, 0.0f);
}

// Row 1 reads the NaN as its own value and row 0 as its next value, while row 2 comes earlier in
// the backward sweep and stays finite. Normalising then spreads the NaN through the mean to every
// row.
TEST(Gae, NanFlowsThrough) {
  Fixture f{{1, 1, 1}, {0, std::numeric_limits<float>::quiet_NaN(), 0}, {}, {0, 0, 1}};
  f.run(raw(0.9, 0.9));
  EXPECT_TRUE(std::isnan(f.adv[0]));
  EXPECT_TRUE(std::isnan(f.adv[1]));
  EXPECT_FLOAT_EQ(f.adv[2], 1.0f);
  f.run(GaeSettings{});
  for (float a : f.adv) EXPECT_TRUE(std::isnan(a));
}

TEST(Gae, WrongLengthsAreRefused) {
  struct Case {
    Fixture f;
    const char* message;
  };
  std::vector<Case> cases{
      {Fixture{{1, 2, 3}, {std::numeric_limits<float>::quiet_NaN()}, {}, {0, 0, 0}},
       "value predictions hold 1 entries for a batch of 3 rows"},
      {Fixture{{1}, {}, {}, {0}}, "value predictions hold 0 entries for a batch of 1 rows"},
      {Fixture{{1, 2}, {0, 0}, {}, {0}}, "terminated flags hold 1 entries for a batch of 2 rows"},
      {Fixture{{1, 2}, {0, 0}, {1}, {0, 0}}, "bootstrap values hold 1 entries for a batch of 2 rows"},
  };
  // The ids are set afterwards because the braces stop at the terminated flags.
  cases.push_back({Fixture{{1, 2}, {0, 0}, {}, {0, 0}}, "episode ids hold 3 entries for a batch of 2 rows"});
  cases.back().f.ids = {1, 2, 3};
  for (Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.f.run(GaeSettings{});
      // Reached only if compute_gae accepts the wrong length; it records a failure and the loop
      // goes on to the next case.
      ADD_FAILURE() << "no error";
    } catch (const vexor::Error& e) {
      EXPECT_EQ(e.kind(), vexor::ErrorKind::value);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}
