// Statistics of the steward: episode rewards and lengths per epoch and per
// training cycle, the cycle table, and the snapshots for outside callers.
#include <algorithm>
#include <cmath>
#include <vector>

#include "steward.hpp"
#include "vexor/train/episode_summary.hpp"

namespace episode_steward {

using namespace vexor::bind;

namespace {

// The reward of one joined step: the teacher's reward of the skill half (or
// its result), else its "reward" (or its result's), else 0.0; a reward that
// is present but null adds nothing (none).
nb::object step_reward(nb::handle ledger_cls, nb::handle record) {
  const Keys& k = G().k;
  // A record without a skill half is read as an empty dict, so the lookups below find nothing and
  // the step ends at 0.0. The default is applied only when the key is missing, not when it is
  // present with None.
  nb::object skill = get(record, k.skill_data.get());
  if (skill.is_none() && !contains(record, k.skill_data.get())) skill = nb::dict();
  nb::object inner = skill_result_of(ledger_cls, skill);
  nb::object value = get(skill, k.teacher_reward.get());
  // For the teacher's reward None counts as absent, so the search moves on. The plain reward below
  // is chosen by presence instead: a skill half holding reward None ends the search there, even if
  // its result holds 2.0, and the step yields None.
  if (value.is_none()) value = get(inner, k.teacher_reward.get());
  if (value.is_none()) {
    if (contains(skill, k.reward.get()))
      value = skill[k.reward.get()];
    else if (contains(inner, k.reward.get()))
      value = inner[k.reward.get()];
    else
      value = nb::float_(0.0);
  }
  return value;
}

// Two parallel vectors: index i in both belongs to the same episode. Whoever fills one must fill
// the other, because cycle_summary tests only the rewards for emptiness before it takes the
// extremes of both.
struct Figures {
  std::vector<double> rewards;
  std::vector<long long> lengths;
};

// Sums each episode's joined records through its Python attributes, so a ledger needs only a steps
// mapping and get_step_count. An episode without steps still gets an entry, with a total of 0.0.
Figures episode_figures(nb::handle episodes) {
  nb::object ledger_cls = G().names("EpisodeLedger");
  Figures f;
  for (nb::handle episode : episodes) {
    double total = 0.0;
    for (nb::handle record : episode.attr("steps").attr("values")()) {
      nb::object value = step_reward(ledger_cls, record);
      if (!value.is_none()) total += reward_to_float(ledger_cls, value);
    }
    f.rewards.push_back(total);
    // The length is the ledger's own step count, so a step whose reward was None still counts
    // towards it.
    f.lengths.push_back(as_int(episode.attr("get_step_count")()));
  }
  return f;
}

// Returns 0.0 for an empty vector, where the division would give NaN.
double mean(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

std::vector<double> as_doubles(const std::vector<long long>& v) { return {v.begin(), v.end()}; }

// The figures of a summary without episodes, after its count.
nb::dict zero_figures(nb::dict d, bool with_std) {
  // The dict passed by value is still the caller's Python object, so the count set before the call
  // stays in it. Value types match the full summaries: the mean length is a float, the extremes
  // are integers.
  d["mean_reward"] = 0.0;
  d["min_reward"] = 0.0;
  d["max_reward"] = 0.0;
  if (with_std) d["std_reward"] = 0.0;
  d["mean_episode_length"] = 0.0;
  d["min_episode_length"] = 0;
  d["max_episode_length"] = 0;
  return d;
}

nb::dict cycle_summary(const Figures& f) {
  nb::dict d;
  // The count's key differs from the epoch summary's episodes_completed;
  // print_training_cycle_results uses that difference to find the right count.
  d["episodes_in_cycle"] = f.rewards.size();
  if (f.rewards.empty()) return zero_figures(d, false);
  // Rewards narrowed to 32-bit floats as the summary reports them.
  std::vector<double> narrowed;
  for (double r : f.rewards) narrowed.push_back(static_cast<float>(r));
  // The sum runs in double over the narrowed rewards and its mean is narrowed once more. A single
  // episode with reward 0.1 is therefore reported as 0.10000000149011612 in mean, min and max
  // alike; epoch_summary does no such narrowing.
  d["mean_reward"] = static_cast<double>(static_cast<float>(mean(narrowed)));
  d["min_reward"] = *std::min_element(narrowed.begin(), narrowed.end());
  d["max_reward"] = *std::max_element(narrowed.begin(), narrowed.end());
  d["mean_episode_length"] = mean(as_doubles(f.lengths));
  // Dereferencing the result needs a non-empty vector, which the early return on empty rewards
  // ensures because both vectors have the same size.
  d["min_episode_length"] = *std::min_element(f.lengths.begin(), f.lengths.end());
  d["max_episode_length"] = *std::max_element(f.lengths.begin(), f.lengths.end());
  return d;
}

nb::object compute_episode_stats_for_episodes(nb::handle episodes) {
  // A list or a subclass of it passes; a tuple or a dict's values view is refused, so callers turn
  // the episode table's values into a list first.
  if (!PyList_Check(episodes.ptr())) refuse_kind(episodes, "episodes", "list");
  return cycle_summary(episode_figures(episodes));
}

std::vector<double> floats_of(nb::handle list) {
  std::vector<double> out;
  for (nb::handle v : list) out.push_back(as_float(v));
  return out;
}

// Only reads the open epoch's lists; closing the epoch is left to compute_epoch_stats.
nb::dict epoch_summary(nb::handle self) {
  std::vector<double> rewards = floats_of(attr(self, "current_epoch_rewards"));
  std::vector<double> lengths = floats_of(attr(self, "current_epoch_lengths"));
  nb::dict d;
  d["episodes_completed"] = rewards.size();
  if (rewards.empty()) return zero_figures(d, true);
  double m = mean(rewards), var = 0.0;
  for (double r : rewards) var += (r - m) * (r - m);
  d["mean_reward"] = m;
  d["min_reward"] = *std::min_element(rewards.begin(), rewards.end());
  d["max_reward"] = *std::max_element(rewards.begin(), rewards.end());
  // Population deviation, dividing by n and not n - 1: rewards 1 and 3 have mean 2, squared
  // deviations summing to 2, and so sqrt(2 / 2) = 1.0.
  d["std_reward"] = rewards.size() > 1 ? std::sqrt(var / static_cast<double>(rewards.size())) : 0.0;
  // Lengths come from a list of their own, so they are checked for emptiness separately;
  // min_element on an empty vector would give an end iterator that must not be dereferenced.
  d["mean_episode_length"] = lengths.empty() ? 0.0 : mean(lengths);
  d["min_episode_length"] =
      lengths.empty() ? 0LL : static_cast<long long>(*std::min_element(lengths.begin(), lengths.end()));
  d["max_episode_length"] =
      lengths.empty() ? 0LL : static_cast<long long>(*std::max_element(lengths.begin(), lengths.end()));
  return d;
}

nb::object compute_epoch_stats(nb::handle self) {
  nb::dict summary = epoch_summary(self);
  // An epoch without episodes is neither recorded nor reset, so epoch_stats holds no all-zero
  // entries from here.
  if (as_int(summary["episodes_completed"]) == 0) return summary;
  // The history receives the same dict that is returned, so a caller that changes the result
  // changes the recorded epoch too.
  attr(self, "epoch_stats").attr("append")(summary);
  // Fresh lists replace the old ones once the summary is recorded, which opens the next epoch. A
  // second call straight afterwards finds no rewards and returns the zero figures.
  set_attr(self, "current_epoch_rewards", nb::list());
  set_attr(self, "current_epoch_lengths", nb::list());
  return summary;
}

void log_epoch_stats(nb::handle self, nb::handle epoch_num) {
  nb::object n = int_value(epoch_num, "epoch_num");
  // Logging closes the epoch as a side effect: run after a separate compute_epoch_stats, it would
  // report no completed episodes. The call goes through the Python attribute, so an override is
  // honoured. The epoch number is converted beforehand, so a failure there leaves the epoch open.
  nb::object s = attr(self, "compute_epoch_stats")();
  if (as_int(s["episodes_completed"]) > 0) {
    std::string line = "[Epoch " + py_str(n) + "] Episodes: " + py_str(s["episodes_completed"]) +
                       " | Reward: mean=" + py_fixed(as_float(s["mean_reward"]), 2) +
                       ", min=" + py_fixed(as_float(s["min_reward"]), 2) +
                       ", max=" + py_fixed(as_float(s["max_reward"]), 2) +
                       " | Length: mean=" + py_fixed(as_float(s["mean_episode_length"]), 1);
    log().info("%s", line);
  } else {
    log().debug("%s", "[Epoch " + py_str(n) + "] No completed episodes");
  }
}

// Pads on the left to line up a column: "7" at width 5 gets four spaces. Longer text is returned
// whole, widening its row rather than losing digits.
std::string right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

void print_training_cycle_results(nb::handle self) {
  nb::object results = attr(self, "training_cycle_results");
  if (nb::len(results) == 0) {
    log().info("Training Cycle Summary: no cycles recorded");
    return;
  }
  std::string rule(100, '='), dash(100, '-');
  log().info("%s", rule);
  log().info("Training Cycle Summary");
  log().info("%s", rule);
  log().info("%s", right("Cycle", 5) + " | " + right("Episodes", 8) + " | " + right("Mean Rew", 8) + " | " +
                       right("Mean Len", 8) + " | " + right("Samples", 7));
  log().info("%s", dash);
  for (nb::handle entry : results) {
    if (!is_dict(entry)) refuse_kind(entry, "a training cycle entry", "dict");
    // The cycle's own episodes when it names any, else the epoch closed
    // before it.
    nb::object stats = get(entry, "cycle_episode_stats");
    // Tests for a missing, None or empty value, not for the count: a summary that counts 0
    // episodes is a non-empty dict and is kept.
    if (!truthy(stats)) stats = get(entry, "epoch_stats", nb::dict());
    // The default above covers only a missing key, so an epoch_stats stored as None arrives here
    // and becomes an empty dict; the row then shows 0 episodes, 0.00 and 0.0.
    if (!is_dict(stats)) stats = nb::dict();
    nb::object episodes = contains(stats, "episodes_in_cycle")
                              ? get(stats, "episodes_in_cycle")
                              : get(stats, "episodes_completed", nb::int_(0));
    nb::str unknown("?");
    std::string row = right(py_str(get(entry, "cycle", unknown)), 5) + " | " + right(py_str(episodes), 8) +
                      " | " + right(py_fixed(as_float(get(stats, "mean_reward", nb::float_(0.0))), 2), 8) +
                      " | " +
                      right(py_fixed(as_float(get(stats, "mean_episode_length", nb::float_(0.0))), 1), 8) +
                      " | " + right(py_str(get(entry, "samples_trained", unknown)), 7);
    log().info("%s", row);
  }
  log().info("%s", rule);
}

// A view of the open epoch that leaves it open. Before its first episode the result is an empty
// dict, not zero figures, so readers must check for the keys.
nb::dict current_epoch(nb::handle self) {
  nb::dict d;
  std::vector<double> rewards = floats_of(attr(self, "current_epoch_rewards"));
  std::vector<double> lengths = floats_of(attr(self, "current_epoch_lengths"));
  if (rewards.empty()) return d;
  d["episodes_in_epoch"] = rewards.size();
  d["mean_reward"] = mean(rewards);
  d["min_reward"] = *std::min_element(rewards.begin(), rewards.end());
  d["max_reward"] = *std::max_element(rewards.begin(), rewards.end());
  d["mean_episode_length"] = mean(lengths);
  return d;
}

nb::dict get_training_stats(nb::handle self) {
  nb::dict d;
  d["total_completed_episodes"] = attr(self, "completed_episodes_count");
  d["training_samples_collected"] = attr(self, "training_samples_collected");
  d["total_steps_collected"] = attr(self, "total_steps_collected");
  nb::list epochs = as_list(attr(self, "epoch_stats"));
  d["epochs_completed"] = epochs.size();
  d["training_cycles_completed"] = nb::len(attr(self, "training_cycle_results"));
  d["current_epoch"] = current_epoch(self);
  Py_ssize_t n = static_cast<Py_ssize_t>(epochs.size());
  // Keeps the last ten epochs: with 25 the slice is 15 to 25, with 4 the start is raised from -6
  // to 0 and all four are kept. epochs_completed still counts the whole history. PyList_GetSlice
  // returns a new reference, which steal takes over without another increment.
  d["epoch_history"] = nb::steal(PyList_GetSlice(epochs.ptr(), std::max<Py_ssize_t>(0, n - 10), n));
  d["training_cycle_results"] = attr(self, "training_cycle_results");
  return d;
}

nb::dict get_episode_stats(nb::handle self) {
  // Held until the return, so the count, ids and details describe one state of the table. An
  // outside caller may wait here for a whole training cycle, which runs under this lock.
  LockHold hold(attr(self, "episode_lock"));
  // Wall-clock time can stand still or step back, so the floor keeps the divisor positive: a start
  // of 100.0 and a reading of 99.5 give 1e-6.
  double elapsed = std::max(now() - as_float(attr(self, "_training_started_ts")), 1e-6);
  nb::object episodes = attr(self, "episodes");
  EpisodeSummary summary = summarize_episodes(episodes);
  nb::dict d;
  d["total_episodes"] = nb::len(episodes);
  d["episode_ids"] = summary.ids;
  d["episode_details"] = summary.details;
  nb::dict batch;
  batch["current_batch_steps"] = attr(self, "current_batch_steps");
  batch["batch_size"] = attr(self, "batch_size");
  batch["paused_episodes"] = as_list(attr(self, "paused_episodes"));
  batch["acknowledged_nodes"] = as_list(attr(self, "acknowledged_inference_nodes"));
  d["batch_stats"] = batch;
  nb::dict throughput;
  throughput["total_steps"] = attr(self, "total_steps_collected");
  // An average since the start, not a recent rate: 500 steps over 250 seconds give 2.0.
  throughput["steps_per_second"] = as_float(attr(self, "total_steps_collected")) / elapsed;
  d["throughput"] = throughput;
  nb::dict ppo;
  if (truthy(attr(self, "enable_ppo_training"))) {
    // Taken inside episode_lock, in the module's lock order; reversing the two could deadlock with
    // a thread that follows it.
    LockHold training(attr(self, "training_lock"));
    long long collected = as_int(attr(self, "training_samples_collected"));
    long long threshold = as_int(attr(self, "ppo_training_samples"));
    ppo["enabled"] = true;
    ppo["training_samples_collected"] = collected;
    ppo["ppo_training_samples"] = threshold;
    // Clamped because collection can pass the threshold: 300 of 1000 leaves 700, 1200 of 1000
    // leaves 0.
    ppo["samples_remaining"] = std::max(0LL, threshold - collected);
    ppo["algorithm_initialized"] = !attr(self, "ppo_algorithm").is_none();
    ppo["ppo_updates_completed"] = nb::len(attr(self, "training_cycle_results"));
    ppo["latest_checkpoint_path"] = attr(self, "_latest_checkpoint_path");
  } else {
    // This form has only two keys, so readers must check enabled before they read the counters.
    ppo["enabled"] = false;
    ppo["reason"] = "PPO training disabled or Ray RLlib not available";
  }
  d["ppo_training_stats"] = ppo;
  return d;
}

}  // namespace

void define_stats(PyClass& cls) {
  cls.def("compute_epoch_stats", [](nb::handle self) { return compute_epoch_stats(self); });
  cls.def(
      "log_epoch_stats", [](nb::handle self, nb::handle n) { log_epoch_stats(self, n); },
      nb::arg("epoch_num"));
  cls.def("print_training_cycle_results", [](nb::handle self) { print_training_cycle_results(self); });
  cls.def("get_training_stats", [](nb::handle self) { return get_training_stats(self); });
  cls.def("get_episode_stats", [](nb::handle self) { return get_episode_stats(self); });
}

void finish_stats(nb::handle steward_type) {
  nb::object fn =
      nb::cpp_function([](nb::handle episodes) { return compute_episode_stats_for_episodes(episodes); },
                       nb::arg("episodes"), nb::name("_compute_episode_stats_for_episodes"));
  // The function goes onto the finished type object, hence a step apart from define_stats. The
  // staticmethod wrapper keeps an instance from being passed as episodes when it is called through
  // one.
  nb::setattr(steward_type, "_compute_episode_stats_for_episodes",
              nb::module_::import_("builtins").attr("staticmethod")(fn));
}

}  // namespace episode_steward
