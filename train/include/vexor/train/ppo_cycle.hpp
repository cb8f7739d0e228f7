// One PPO training cycle, as every module that trains from collected
// episodes runs it (the v2 episode steward, the PPO tutor, the legacy
// episode steward): the policy of the algorithm, the episodes' batches, the
// behaviour columns of the forward pass with the bootstrap values of
// cut-off episode ends, the advantage settings, the settings read from the
// algorithm and the status records (the checkpoint is checkpoint_step.hpp's).
//
// Each module's own file keeps its steps in order, its texts and its
// locks, and calls these for the mechanics. Where modules answer
// differently on purpose, the difference is an option here. Every
// function reads the algorithm or the settings it is handed at the call, so
// a module that keeps them in attributes passes what those hold now.
#pragma once

#include <functional>
#include <string>

#include "vexor/advantages.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/train/policy_pass.hpp"

namespace vexor::train {

namespace nb = nanobind;
// The training layer is written on the binding toolkit.
using namespace vexor::bind;

// ------------------------------------------------------------ the policy --

// algorithm.get_policy("default_policy"), else algorithm.get_policy().
nb::object default_policy(nb::handle algorithm);

// The algorithm's configuration entry `key` as an integer (Python's int()):
// config.get(key), else the attribute of that name, else `fallback`.
nb::object algorithm_setting(nb::handle algorithm, const char* key, long fallback);

// gamma and lambda from a settings dictionary ("gamma", "lambda"; 0.99 and
// 0.95 when absent); a value that is not a number is a TypeError.
vexor::advantages::GaeSettings gae_settings(nb::handle ppo_config);

// ----------------------------------------------------------- the batches --

// The episodes' training batches: convert(episode) for each in order, a
// result that is none or has no rows left out; `rows` sums the rows kept.
struct EpisodeBatches {
  nb::list batches;
  long long rows = 0;
};
EpisodeBatches episode_batches(nb::handle episodes, const std::function<nb::object(nb::handle)>& convert);

// len(batch) as an integer.
long long row_count(nb::handle batch);

// ----------------------------------------------------- behaviour columns --

// How a module runs its policy over observations and builds the action
// distribution: its own operations (called through the instance, so a
// subclass's replacement is used) or the shared ones (policy_pass()).
struct PolicyPass {
  // (distribution inputs, values or none) of the model over observations.
  std::function<PolicyOutputs(nb::handle obs)> forward;
  // The action distribution of the inputs; none when the model offers none.
  std::function<nb::object(nb::handle inputs)> distribution;
};

// The shared pass: observations made float32 tensors with `make_tensor`
// and moved to `device`, run_policy_model, policy_action_distribution.
PolicyPass policy_pass(nb::handle policy, nb::handle device, nb::handle make_tensor);

// The observations (an array, or a dict of arrays) as float32 tensors on
// `device`: make_tensor(obs, torch.float32), each member moved.
nb::object observation_tensors(nb::handle obs, nb::handle device, nb::handle make_tensor);

// policy.device when the policy has one, else "cpu".
nb::object policy_device(nb::handle policy);

struct BehaviourOptions {
  // The batch's own "action_logp" and "vf_preds", when it holds both, are
  // kept; the pass then gives only the distribution inputs.
  bool keep_collected = false;
  // The actions reach the distribution as float32; otherwise in the
  // column's own element type.
  bool float_actions = false;
  // A dictionary or tuple action space (of the package or of gymnasium)
  // whose flat actions are unflattened before the distribution reads them;
  // none for none.
  nb::object action_space = nb::none();
  // Told, before the pass, whether the collected columns are kept.
  std::function<void(bool collected)> announce;
};

// Writes "action_dist_inputs", "action_logp" and "vf_preds" (float32, one
// dimension), the pass running once over `obs` with gradients off. Values
// missing from the outputs come from the model's value_function(); a model
// with neither raises AttributeError "<model type> forward pass did not
// return vf_preds". Without a distribution the log-probabilities are
// float32 zeros. The rows that end an episode cut off (bootstrap_rows) get
// the value of their next observation in "values_bootstrapped".
void write_behaviour_columns(nb::handle policy, nb::handle batch, nb::handle obs, const PolicyPass& pass,
                             const BehaviourOptions& options = BehaviourOptions());

// A tensor as a host array; anything else as it is.
nb::object host_array(nb::handle value);

// --------------------------------------------------------------- records --

// {"status": status, "message": message}
nb::dict status_record(const char* status, const std::string& message);

// {"status": "success", "episodes_trained", "samples_trained", "training_info"}
nb::dict success_record(long long episodes_trained, long long samples_trained, nb::handle training_info);

}  // namespace vexor::train
