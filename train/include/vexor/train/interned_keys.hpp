// The text keys of the pipeline's payloads and step records, and the few
// attribute names the readers of those payloads look up, interned once per
// process and shared by every module that reads them on a hot path: a lookup
// with an interned key finds its entry without hashing or comparing text.
//
//   const InternedKeys& k = interned_keys();
//   nb::handle v = PyDict_GetItemWithError(half.ptr(), k.sim_id.get().ptr());
#pragma once

#include "vexor/bind/common.hpp"

namespace vexor::train {

namespace nb = nanobind;
// The training layer is written on the binding toolkit.
using namespace vexor::bind;

// Each key once: the field is named as its text ("_processed" is `processed`).
// clang-format off
#define VEXOR_INTERNED_KEYS(X) \
  X(action) X(action_logp) X(action_mask) X(connection_urls) X(data) X(done) X(dtype) X(episode_id) \
  X(episode_step) X(episode_steward_id) X(error) X(error_message) X(filter_keys) \
  X(flat_action_size) X(get_no_action_mask) X(high) X(info) X(item) X(items) X(low) X(n) X(ndim) \
  X(node_id) X(nvec) X(observation) X(observation_space) X(observation_space_info) \
  X(policy_observation) X(request_id) X(result) X(reward) X(sensors_filtered) X(shape) X(sim_data) \
  X(sim_id) X(sim_terminated) X(sim_truncated) X(skill_data) X(skill_id) X(spaces) X(state) \
  X(step_number) X(teacher_reward) X(teacher_success) X(teacher_terminated) X(time) X(timestamp) \
  X(tolist) X(top_selector_action) X(truncated) X(type) X(unflatten_sample) X(vexor_obs) X(vf_pred) \
  X(zantrel_obs)
// clang-format on

struct InternedKeys {
#define VEXOR_INTERNED_KEY_FIELD(name) Pinned name;
  VEXOR_INTERNED_KEYS(VEXOR_INTERNED_KEY_FIELD)
#undef VEXOR_INTERNED_KEY_FIELD
  Pinned processed;  // "_processed"
};

// The table, made on first use (the GIL held).
const InternedKeys& interned_keys();

}  // namespace vexor::train
