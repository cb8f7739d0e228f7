/*
 * Copies four facts from each episode's ledger into a fresh dict under the episode's id, and lists
 * the ids separately in the order of the input dict.
 */
#include "vexor/train/episode_summary.hpp"

#include "vexor/bind/convert.hpp"

namespace vexor::train {

EpisodeSummary summarize_episodes(nb::handle episodes) {
  EpisodeSummary out;
  for (auto [id, ledger] : checked<nb::dict>(episodes, "episodes")) {
    out.ids.append(id);
    nb::dict d;
    d["step_count"] = ledger.attr("get_step_count")();
    d["created_at"] = ledger.attr("created_at");
    d["last_updated"] = ledger.attr("last_updated");
    d["is_complete"] = ledger.attr("is_complete");
    out.details[id] = d;
  }
  return out;
}

}  // namespace vexor::train
