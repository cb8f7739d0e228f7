// Advantage estimation on a training batch (an RLlib SampleBatch or any
// mapping of column names to arrays), for every module that trains PPO from
// collected episodes: the PPO tutor and the episode stewards.
//
// The batch's columns are read as NumPy arrays, the estimation runs in
// vexor/advantages.hpp, and "advantages" and "value_targets" are written back
// as float32 arrays. What separates the episodes of a batch is the caller's
// choice (see GaeColumns); the computation is the same for all.
#pragma once

#include <cstddef>
#include <vector>

#include "vexor/advantages.hpp"
#include "vexor/bind/common.hpp"

namespace vexor::train {

namespace nb = nanobind;
// The training layer is written on the binding toolkit.
using namespace vexor::bind;

// Which optional columns take part. A column that is chosen but absent from
// the batch counts as not given.
struct GaeColumns {
  bool episode_ids = true;  // "eps_id": a change of id ends an episode
  bool truncateds = true;   // "truncateds": a truncated row ends an episode
  // Column of next values read at unterminated episode ends (RLlib's
  // "values_bootstrapped"); nullptr for none, so such ends take 0.
  const char* bootstrap = "values_bootstrapped";
};

// Reads "rewards", "terminateds" and "vf_preds" (plus the chosen optional
// columns), computes the advantages and value targets, and writes
// "advantages" (normalised when settings.normalize) then "value_targets".
// A missing required column raises KeyError as batch[key] does; columns of
// the wrong length raise ValueError naming the column.
void write_gae_columns(nb::handle batch, const vexor::advantages::GaeSettings& settings,
                       const GaeColumns& columns = GaeColumns());

// The rows that end an episode without being terminated (by the same
// separators), whose next value a caller may put in the bootstrap column.
// Reads only "terminateds" and the chosen separators.
std::vector<std::size_t> gae_bootstrap_rows(nb::handle batch, const GaeColumns& columns = GaeColumns());

}  // namespace vexor::train
