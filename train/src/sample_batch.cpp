/*
 * Packs the columns of one episode into a dict keyed by the batch class's own constants and calls
 * that class on it, with the episode id turned into a number repeated for each row.
 */
#include "vexor/train/sample_batch.hpp"

namespace vexor::train {

std::int64_t episode_number(nb::handle episode_id) {
  Py_hash_t h = PyObject_Hash(episode_id.ptr());
  if (h == -1 && PyErr_Occurred()) throw nb::python_error();
  constexpr std::int64_t modulus = 2147483648LL;
  // C++ remainder keeps the sign of the hash, so the modulus is added and reduced again: -5
  // becomes 2147483643, and results stay within 0 to 2147483647.
  return ((static_cast<std::int64_t>(h) % modulus) + modulus) % modulus;
}

nb::object episode_sample_batch(nb::handle sample_batch_cls, nb::handle episode_id, std::size_t rows,
                                const EpisodeColumns& c) {
  nb::handle sb = sample_batch_cls;
  std::int64_t number = episode_number(episode_id);
  nb::dict obs, next, cols;
  obs["observation"] = c.obs;
  obs["action_mask"] = c.masks;
  next["observation"] = c.next_obs;
  next["action_mask"] = c.next_masks;
  cols[sb.attr("OBS")] = obs;
  cols[sb.attr("ACTIONS")] = c.actions;
  cols[sb.attr("REWARDS")] = c.rewards;
  cols[sb.attr("TERMINATEDS")] = c.terminateds;
  cols[sb.attr("TRUNCATEDS")] = c.truncateds;
  cols[sb.attr("NEXT_OBS")] = next;
  cols[sb.attr("EPS_ID")] = late("numpy", "full")(rows, number, nb::arg("dtype") = late("numpy", "int64"));
  cols[sb.attr("T")] = c.steps;
  cols[sb.attr("INFOS")] = c.infos;
  // An invalid handle means the column was not supplied, so its key is left out.
  if (c.action_logp.is_valid()) cols[sb.attr("ACTION_LOGP")] = c.action_logp;
  if (c.vf_preds.is_valid()) cols[sb.attr("VF_PREDS")] = c.vf_preds;
  return sb(cols);
}

}  // namespace vexor::train
