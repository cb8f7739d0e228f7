// Generalised advantage estimation (GAE) over a flat training batch.
//
// A training batch holds the rows of one or more episodes back to back, each
// episode's rows in step order. The estimation makes one backward sweep:
//
//   delta[t]     = r[t] + gamma * next_value[t] * (1 - term[t]) - v[t]
//   running[t]   = delta[t] + gamma * lambda * (1 - term[t]) * running[t+1]
//   advantage[t] = running[t]
//   target[t]    = advantage[t] + v[t]           (before normalisation)
//
// Within a segment next_value[t] is v[t+1]. A segment ends at a row that
// - is the batch's last row,
// - is terminated (the episode is over: next value 0),
// - is truncated (when truncation flags are given), or
// - is followed by a row of another episode (when episode ids are given).
// At a segment end the running term restarts, and a row that is not
// terminated takes its own next value from `bootstrap_values` (the value of
// the observation after it), or 0 when none is given or the entry is NaN. So
// an episode that was cut off never borrows the first value or the running
// term of the episode after it.
//
// Callers choose what separates their rows by the columns they pass: with
// neither episode ids nor truncation flags nor bootstrap values, only
// terminated rows and the batch's end cut the sweep.
//
// Arithmetic: the recurrence runs in double; the advantage is stored as
// float and the target is float(advantage) + float(value) in float, as the
// single-precision columns of a training batch hold them. Normalisation
// subtracts the mean and divides by the population standard deviation plus
// epsilon (both over all rows, computed in double). NaN in rewards or values
// is not repaired: it flows through the recurrence and, when normalising,
// into every row, as the arithmetic gives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexor::advantages {

struct GaeSettings {
  double gamma = 0.99;
  double lambda = 0.95;
  // Normalise the advantages to zero mean and unit (population) deviation.
  bool normalize = true;
  double epsilon = 1e-8;
};

// The columns the estimation reads, n rows each. Optional columns are empty
// spans when the caller has none.
struct GaeBatch {
  std::span<const float> rewards;             // required
  std::span<const float> values;              // required: value prediction of each row
  std::span<const std::uint8_t> terminateds;  // required: non-zero = terminated
  std::span<const std::uint8_t> truncateds;   // optional: non-zero = cut off, an episode end
  std::span<const std::int64_t> episode_ids;  // optional: a change of id is an episode end
  std::span<const float> bootstrap_values;    // optional: value after each row, read at ends only

  std::size_t rows() const { return rewards.size(); }
};

// Checks the column lengths: required columns hold rows() entries, optional
// ones none or rows(). Throws vexor::Error (value) naming the column.
void check_batch(const GaeBatch& batch);

// True when row t ends a segment (see above). Requires t < rows().
bool is_segment_end(const GaeBatch& batch, std::size_t t);

// The rows that end a segment without being terminated, in order: the rows
// whose next value a caller supplies through `bootstrap_values` (only these
// entries are read).
std::vector<std::size_t> bootstrap_rows(const GaeBatch& batch);

// Writes the advantages (normalised when settings.normalize) and the value
// targets, rows() entries each. Throws vexor::Error (value) when a column or
// an output has the wrong length. An empty batch writes nothing.
void compute_gae(const GaeBatch& batch, const GaeSettings& settings, std::span<float> advantages,
                 std::span<float> value_targets);

}  // namespace vexor::advantages
