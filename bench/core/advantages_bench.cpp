// The advantage estimation alone: a batch of 100-row episodes, every third
// one cut off and bootstrapped, with and without normalisation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vexor/advantages.hpp"

namespace {

using vexor::advantages::GaeBatch;
using vexor::advantages::GaeSettings;

void BM_Gae(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  // The fixed seed gives every run the same inputs, so timings stay comparable.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  std::vector<float> rewards(rows), values(rows), boot(rows, 0.0f), adv(rows), targets(rows);
  std::vector<std::uint8_t> terminated(rows, 0);
  std::vector<std::int64_t> ids(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    rewards[i] = normal(rng);
    values[i] = normal(rng);
    ids[i] = static_cast<std::int64_t>(i / 100);
    // The last row closes its episode even when rows is not a multiple of 100.
    bool end = i + 1 == rows || (i + 1) % 100 == 0;
    // Of every three episodes the first two terminate and the third is cut off: row 199 (id 1) is
    // marked terminated, while row 299 (id 2) stays 0 and gets a bootstrap value.
    if (end && ids[i] % 3 != 2) terminated[i] = 1;
    if (end && !terminated[i]) boot[i] = normal(rng);
  }
  GaeBatch batch{rewards, values, terminated, {}, ids, boot};
  GaeSettings settings;
  // The second Args value is the switch, so {4000, 0} runs without normalisation.
  settings.normalize = state.range(1) != 0;
  for (auto _ : state) {
    vexor::advantages::compute_gae(batch, settings, adv, targets);
    benchmark::DoNotOptimize(adv.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows));
}
BENCHMARK(BM_Gae)->Args({4000, 1})->Args({4000, 0})->Args({100000, 1});

}  // namespace
