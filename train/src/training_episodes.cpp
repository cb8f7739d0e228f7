/*
 * Selects the ledgers to train on in one pass over the table, preferring completed episodes and
 * falling back to everything eligible when none is complete.
 */
#include "vexor/train/training_episodes.hpp"

namespace vexor::train {

TrainingEpisodes training_episodes(nb::handle self, nb::handle table, const ModuleLogger& log,
                                   const std::function<bool(nb::handle)>& trainable) {
  TrainingEpisodes out;
  nb::list any;
  for (nb::handle ledger : table.attr("values")()) {
    if (as_int(ledger.attr("get_step_count")()) <= 0) continue;
    // An empty trainable function accepts every ledger that has steps.
    if (trainable && !trainable(ledger)) continue;
    any.append(ledger);
    if (truthy(ledger.attr("is_complete"))) out.episodes.append(ledger);
  }
  // One completed episode is enough to leave all in-progress ones out of the result.
  if (out.episodes.size() > 0) {
    out.complete = true;
    return out;
  }
  if (any.size() == 0) {
    log.warning("[EpisodeSteward] Sample threshold reached but no trainable episodes are available.");
  } else if (!truthy(self.attr("_logged_in_progress_fallback"))) {
    log.warning(
        "[EpisodeSteward] Sample threshold reached with no completed episodes; training on in-progress "
        "episodes.");
    // The flag lives on the Python object, so the fallback warning is not repeated on later calls
    // while it stays set.
    nb::setattr(self, "_logged_in_progress_fallback", nb::bool_(true));
  }
  out.episodes = any;
  return out;
}

}  // namespace vexor::train
