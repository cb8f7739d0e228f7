// Core routines behind space_kit on observation-shaped data: joining six
// leaves of a nested observation, and adding a mask's logarithm to logits.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vexor/nested.hpp"

namespace {

using vexor::ArrayView;
using vexor::DType;

void BM_ConcatObservation(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  // The widths add up to 45 (3 + 3 + 32 + 2 + 1 + 4). The size of out and the byte count below
  // repeat that sum as a literal, so all three must change together.
  const std::vector<std::int64_t> widths = {3, 3, 32, 2, 1, 4};
  std::vector<std::vector<float>> data;
  std::vector<ArrayView> leaves;
  for (std::int64_t w : widths) data.emplace_back(static_cast<std::size_t>(rows * w), 1.0f);
  for (std::size_t i = 0; i < widths.size(); ++i) {
    std::vector<std::int64_t> shape = {rows, widths[i]};
    leaves.push_back(ArrayView::dense(data[i].data(), DType::Float32, shape));
  }
  std::vector<float> out(static_cast<std::size_t>(rows * 45));
  for (auto _ : state) {
    // Planning sits inside the timed loop, so each iteration pays for the plan as well as the
    // copy.
    auto res = vexor::plan_concat(leaves, vexor::FlattenMode::KeepBatch);
    vexor::concat_into(leaves, res.plan, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts output bytes at 4 per float: 64 rows give 64 * 45 * 4 = 11520 per iteration.
  state.SetBytesProcessed(state.iterations() * rows * 45 * 4);
}
BENCHMARK(BM_ConcatObservation)->Arg(1)->Arg(64)->Arg(4096);

void BM_AddLogMask(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const std::int64_t n = rows * 16;
  std::vector<float> logits(static_cast<std::size_t>(n), 0.5f), out(static_cast<std::size_t>(n));
  std::vector<std::int8_t> mask(static_cast<std::size_t>(n));
  std::mt19937 gen(7);
  // Remainders 3 to 9 give 1 and 0 to 2 give 0, so about 70% of the mask is set, in an irregular
  // pattern that the seed repeats on each run.
  for (auto& m : mask) m = static_cast<std::int8_t>(gen() % 10 > 2);
  std::vector<std::int64_t> shape = {rows, 16};
  ArrayView l = ArrayView::dense(logits.data(), DType::Float32, shape);
  ArrayView m = ArrayView::dense(mask.data(), DType::Int8, shape);
  for (auto _ : state) {
    vexor::add_log_mask(l, m, DType::Float32, DType::Float32, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // An item is one logit, not one row: 64 rows count as 1024 items per iteration.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AddLogMask)->Arg(1)->Arg(64)->Arg(4096);

}  // namespace
