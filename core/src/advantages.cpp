/*
 * Computes generalized advantage estimates and value targets over a batch whose rows may hold
 * several segments end to end. Both bootstrap_rows and compute_gae check the column lengths first,
 * because is_segment_end indexes the columns unchecked. The rows that bootstrap_rows lists,
 * segment ends without termination, are exactly those where compute_gae looks for a bootstrap
 * value.
 */
#include "vexor/advantages.hpp"

#include <cmath>
#include <string>

#include "vexor/errors.hpp"

namespace vexor::advantages {

namespace {

void check_length(std::size_t got, std::size_t rows, const char* what, bool optional) {
  // An optional column may be empty, which means absent; a partly filled one is still refused.
  if (got == rows || (optional && got == 0)) return;
  throw_value_error(std::string(what) + " hold " + std::to_string(got) + " entries for a batch of " +
                    std::to_string(rows) + " rows");
}

}  // namespace

void check_batch(const GaeBatch& b) {
  const std::size_t n = b.rows();
  check_length(b.values.size(), n, "value predictions", false);
  check_length(b.terminateds.size(), n, "terminated flags", false);
  check_length(b.truncateds.size(), n, "truncated flags", true);
  check_length(b.episode_ids.size(), n, "episode ids", true);
  check_length(b.bootstrap_values.size(), n, "bootstrap values", true);
}

bool is_segment_end(const GaeBatch& b, std::size_t t) {
  // The last row always ends a segment; testing this first also keeps the t + 1 read below in
  // range.
  if (t + 1 >= b.rows()) return true;
  if (b.terminateds[t] != 0) return true;
  if (!b.truncateds.empty() && b.truncateds[t] != 0) return true;
  if (!b.episode_ids.empty() && b.episode_ids[t + 1] != b.episode_ids[t]) return true;
  return false;
}

std::vector<std::size_t> bootstrap_rows(const GaeBatch& b) {
  check_batch(b);
  std::vector<std::size_t> rows;
  for (std::size_t t = 0; t < b.rows(); ++t) {
    if (b.terminateds[t] == 0 && is_segment_end(b, t)) rows.push_back(t);
  }
  return rows;
}

void compute_gae(const GaeBatch& b, const GaeSettings& s, std::span<float> advantages,
                 std::span<float> value_targets) {
  check_batch(b);
  const std::size_t n = b.rows();
  check_length(advantages.size(), n, "advantage outputs", false);
  check_length(value_targets.size(), n, "value-target outputs", false);
  if (n == 0) return;

  const double discount_trace = s.gamma * s.lambda;
  double running = 0.0;
  // Runs backwards since each advantage builds on the one after it; testing before the decrement
  // lets the unsigned index stop after row 0 without wrapping.
  for (std::size_t i = n; i-- > 0;) {
    const bool terminated = b.terminateds[i] != 0;
    const double done = terminated ? 1.0 : 0.0;
    double next_value;
    if (is_segment_end(b, i)) {
      // Drops the trace of the following segment, which would otherwise leak into this one.
      running = 0.0;
      next_value = 0.0;
      // A missing or NaN bootstrap value counts as 0, as if the segment had terminated.
      if (!terminated && !b.bootstrap_values.empty() && !std::isnan(b.bootstrap_values[i])) {
        next_value = b.bootstrap_values[i];
      }
    } else {
      next_value = b.values[i + 1];
    }
    const double value = b.values[i];
    const double delta = static_cast<double>(b.rewards[i]) + s.gamma * next_value * (1.0 - done) - value;
    // With gamma and lambda 0.5, values 0 and rewards 1, 1 ending in termination, the last row
    // gets 1 and the one before it 1 + 0.25 * 1 = 1.25.
    running = delta + discount_trace * (1.0 - done) * running;
    const float stored = static_cast<float>(running);
    advantages[i] = stored;
    // Taken before normalization, so targets stay on the scale of the rewards.
    value_targets[i] = stored + b.values[i];
  }

  if (!s.normalize) return;
  double sum = 0.0;
  for (float a : advantages) sum += a;
  const double mean = sum / static_cast<double>(n);
  double squares = 0.0;
  for (float a : advantages) {
    const double d = a - mean;
    squares += d * d;
  }
  // When all advantages are equal the deviation is 0 and epsilon alone is the divisor.
  const double divisor = std::sqrt(squares / static_cast<double>(n)) + s.epsilon;
  for (float& a : advantages) a = static_cast<float>((a - mean) / divisor);
}

}  // namespace vexor::advantages
