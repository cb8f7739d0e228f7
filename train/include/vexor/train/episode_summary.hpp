// The per-episode part of an episode steward's statistics: the ids of its
// episode table (a dict of episode id -> ledger) in table order, and for each
// ledger {"step_count": get_step_count(), "created_at", "last_updated",
// "is_complete"}. The caller holds the table's lock.
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::train {

namespace nb = nanobind;
// The training layer is written on the binding toolkit.
using namespace vexor::bind;

struct EpisodeSummary {
  nb::list ids;
  nb::dict details;
};

// TypeError "episodes must be dict, not K" when the table is no dict.
EpisodeSummary summarize_episodes(nb::handle episodes);

}  // namespace vexor::train
