// The choice of the episodes a training cycle takes from an episode steward's
// table, shared by the v2 and the legacy steward, with the warnings both give.
#pragma once

#include <functional>

#include "vexor/bind/common.hpp"
#include "vexor/bind/module_logger.hpp"

namespace vexor::train {

namespace nb = nanobind;
using namespace vexor::bind;

struct TrainingEpisodes {
  nb::list episodes;
  bool complete = false;  // the episodes are the complete ones
};

// From `table` (a dict of episode id -> ledger; the caller holds its lock),
// the ledgers with steps that `trainable` also accepts (all with steps when
// it is empty): the complete ones among them; when none is complete, all of
// them, with a warning written once while the instance's
// `_logged_in_progress_fallback` is false (it is then set); a warning when
// there are none at all. Who clears the note again is the caller's choice.
TrainingEpisodes training_episodes(nb::handle self, nb::handle table, const ModuleLogger& log,
                                   const std::function<bool(nb::handle)>& trainable = {});

}  // namespace vexor::train
