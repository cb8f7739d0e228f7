// The training batch of one episode as RLlib's SampleBatch, shared by the
// episode ledger, the v2 steward and the legacy steward: the layout of the
// columns (observations and next observations as {"observation",
// "action_mask"}) and the episode number every row of the episode carries.
// Each module gathers its rows its own way and hands over the columns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexor/bind/common.hpp"

namespace vexor::train {

namespace nb = nanobind;
using namespace vexor::bind;

// The number RLlib's EPS_ID column holds for an episode: Python's
// hash(episode_id) modulo 2**31, never negative.
std::int64_t episode_number(nb::handle episode_id);

// The columns of one episode, one row per step that carries an action.
struct EpisodeColumns {
  nb::object obs, masks;            // float32 matrices
  nb::object next_obs, next_masks;  // the same of the next row (the last row repeats its own)
  nb::object actions, rewards, terminateds, truncateds;
  nb::object steps;  // int32 step numbers (SampleBatch.T)
  nb::object infos;
  // Written only when set: behaviour values collected with the actions.
  nb::object action_logp, vf_preds;
};

// sample_batch_cls({OBS, ACTIONS, REWARDS, TERMINATEDS, TRUNCATEDS, NEXT_OBS,
// EPS_ID, T, INFOS[, ACTION_LOGP, VF_PREDS]}) for `rows` rows of the episode
// `episode_id`. The caller passes its SampleBatch as it reads it at the call.
nb::object episode_sample_batch(nb::handle sample_batch_cls, nb::handle episode_id, std::size_t rows,
                                const EpisodeColumns& columns);

}  // namespace vexor::train
