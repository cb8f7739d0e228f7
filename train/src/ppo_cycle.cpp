/*
 * Supplies the steps around a PPO update: finding the policy and its settings, converting episodes
 * to batches, and filling in the behaviour columns that the advantage estimation and the loss
 * read. write_behaviour_columns is the centre: under no_grad it runs the model on the batch,
 * obtains log-probabilities and values, bootstraps episodes that were cut off, and then stores the
 * results. It has to run before write_gae_columns, which reads the vf_preds column written here.
 */
#include "vexor/train/ppo_cycle.hpp"

#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/train/advantages.hpp"
#include "vexor/train/ppo_ops.hpp"

namespace vexor::train {

// ------------------------------------------------------------ the policy --

nb::object default_policy(nb::handle algorithm) {
  // The lookup by name comes first; the call without an argument is the fallback when that gives
  // None.
  nb::object policy = algorithm.attr("get_policy")("default_policy");
  if (policy.is_none()) policy = algorithm.attr("get_policy")();
  return policy;
}

// Tries the config as a mapping, then as an object with attributes. None counts as missing in both
// places, so a setting explicitly set to None also ends in the fallback.
nb::object algorithm_setting(nb::handle algorithm, const char* key, long fallback) {
  nb::object config = algorithm.attr("config");
  nb::object value = nb::none();
  guarded([&] { value = config.attr("get")(key); }, [](const std::string&) {});
  if (value.is_none()) value = attr_or_none(config, key);
  return value.is_none() ? nb::object(nb::int_(fallback)) : py_int(value);
}

namespace {

// A number as the estimation's arithmetic takes it: a text is refused, not
// parsed.
double factor(nb::handle ppo_config, const char* key, double fallback) {
  nb::object value = get(ppo_config, key, nb::float_(fallback));
  double v = PyFloat_AsDouble(value.ptr());
  // -1.0 is also a legitimate value, so only a pending Python error marks a failed conversion.
  if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

}  // namespace

vexor::advantages::GaeSettings gae_settings(nb::handle ppo_config) {
  vexor::advantages::GaeSettings s;
  s.gamma = factor(ppo_config, "gamma", 0.99);
  s.lambda = factor(ppo_config, "lambda", 0.95);
  return s;
}

// ----------------------------------------------------------- the batches --

long long row_count(nb::handle batch) {
  Py_ssize_t n = PyObject_Length(batch.ptr());
  if (n < 0) throw nb::python_error();
  return n;
}

// Episodes that convert to None or to zero rows are dropped, so `batches` can be shorter than
// `episodes`. With episodes of 3, 0 and 5 rows, two batches are kept and `rows` is 8.
EpisodeBatches episode_batches(nb::handle episodes, const std::function<nb::object(nb::handle)>& convert) {
  EpisodeBatches out;
  for (nb::handle episode : episodes) {
    nb::object batch = convert(episode);
    if (batch.is_none()) continue;
    long long n = row_count(batch);
    if (n == 0) continue;
    out.batches.append(batch);
    out.rows += n;
  }
  return out;
}

// ----------------------------------------------------- behaviour columns --

nb::object host_array(nb::handle value) {
  // A torch tensor on another device has to be copied to host memory before numpy() accepts it; a
  // value without `cpu` is passed through unchanged.
  if (hasattr(value, "cpu")) return nb::borrow(value).attr("cpu")().attr("numpy")();
  return nb::borrow(value);
}

nb::object policy_device(nb::handle policy) {
  return hasattr(policy, "device") ? nb::object(policy.attr("device")) : nb::object(nb::str("cpu"));
}

nb::object observation_tensors(nb::handle obs, nb::handle device, nb::handle make_tensor) {
  nb::object tensors = nb::borrow(make_tensor)(obs, late("torch", "float32"));
  if (!is_dict(tensors)) return tensors.attr("to")(device);
  nb::dict moved;
  for (auto [key, value] : checked<nb::dict>(tensors, "observations")) moved[key] = value.attr("to")(device);
  return moved;
}

PolicyPass policy_pass(nb::handle policy, nb::handle device, nb::handle make_tensor) {
  nb::object p = nb::borrow(policy), d = nb::borrow(device), make = nb::borrow(make_tensor);
  PolicyPass pass;
  pass.forward = [p, d, make](nb::handle obs) {
    return run_policy_model(p.attr("model"), observation_tensors(obs, d, make));
  };
  pass.distribution = [p](nb::handle inputs) { return policy_action_distribution(p, inputs); };
  return pass;
}

namespace {

// value_function takes no observations, so it has to be called after the forward pass whose values
// are wanted and before the next one.
nb::object values_or_value_function(nb::handle model, nb::object values) {
  if (values.is_none() && hasattr(model, "value_function")) return model.attr("value_function")();
  return values;
}

// Both packages are checked because a space may come from either.
bool structured_space(nb::handle space) {
  for (const char* module : {"vexor_core.spaces", "gymnasium.spaces"}) {
    for (const char* name : {"Dict", "Tuple"}) {
      if (isinstance(space, late(module, name))) return true;
    }
  }
  return false;
}

// Builds the actions in the form that the distribution's logp takes. Structured spaces are stored
// as flat rows, so they are made float and split back into their members.
nb::object actions_tensor(nb::handle batch, nb::handle device, const BehaviourOptions& options) {
  nb::object column = late("numpy", "asarray")(getitem(batch, "actions"));
  nb::object actions = late("torch", "as_tensor")(column, nb::arg("device") = device);
  bool structured = !options.action_space.is_none() && structured_space(options.action_space);
  if (options.float_actions || structured) actions = actions.attr("to")(late("torch", "float32"));
  if (structured) {
    // One number per row arrives as shape (n); it becomes (n, 1), giving each row an axis to
    // split.
    if (nb::cast<long>(actions.attr("dim")()) == 1) actions = actions.attr("unsqueeze")(-1);
    actions = getitem(late("vexor_core.spaces", "unflatten_action_batch")(options.action_space, actions),
                      nb::int_(0));
  }
  return actions;
}

// A cut-off end bootstrapped from its own next state, not from the next
// episode's first row; without next observations or values it takes 0.
void bootstrap_cut_off_ends(nb::handle model, nb::handle batch, const PolicyPass& pass) {
  BootstrapRows rows = bootstrap_rows(batch);
  if (rows.empty()) return;
  // This is a second forward pass, over the next observations of the cut-off rows only.
  nb::object values = values_or_value_function(model, pass.forward(rows.next_obs).values);
  if (!values.is_none()) write_bootstrap_values(batch, rows, host_array(values));
}

}  // namespace

// Fills action_dist_inputs, action_logp and vf_preds. `obs` must have one row for each row of
// `batch`, since the outputs are stored beside the existing columns.
void write_behaviour_columns(nb::handle policy, nb::handle batch, nb::handle obs, const PolicyPass& pass,
                             const BehaviourOptions& options) {
  nb::str logp_key("action_logp"), vf_key("vf_preds");
  // Collected values are kept only when both columns are present; with just one of them, both are
  // computed again.
  bool collected = options.keep_collected && contains(batch, logp_key) && contains(batch, vf_key);
  if (options.announce) options.announce(collected);
  nb::object model = policy.attr("model");
  nb::object inputs, logp, values;
  bool no_values = false;
  with_context(late("torch", "no_grad")(), [&] {
    // Needed even when the columns were collected, because the distribution inputs are always
    // taken from this pass.
    PolicyOutputs o = pass.forward(obs);
    inputs = o.dist_inputs;
    if (collected) {
      logp = getitem(batch, logp_key);
      values = getitem(batch, vf_key);
    } else {
      values = values_or_value_function(model, o.values);
      if (values.is_none()) {
        no_values = true;
        // Leaves only the lambda, before bootstrapping, so a refused batch has had no column
        // written.
        return;
      }
      nb::object dist = pass.distribution(inputs);
      if (dist.is_none()) {
        nb::module_ np = import("numpy");
        // Without a distribution each action gets log-probability 0.
        logp = np.attr("zeros")(row_count(batch), nb::arg("dtype") = np.attr("float32"));
      } else {
        logp = host_array(dist.attr("logp")(actions_tensor(batch, policy_device(policy), options)));
      }
      values = host_array(values);
    }
    inputs = host_array(inputs);
    // Comes last in the block: it runs the model again, and the values of the first pass have
    // already been fetched.
    bootstrap_cut_off_ends(model, batch, pass);
  });
  // Refused for every batch, one row included, whose advantage would
  // otherwise be computed from a missing value.
  if (no_values) raise(PyExc_AttributeError, kind_name(model) + " forward pass did not return vf_preds");
  nb::module_ np = import("numpy");
  batch[nb::str("action_dist_inputs")] = inputs;
  batch[logp_key] = logp;
  // Models may return values as (n, 1); the column is stored flat, one float32 per row.
  batch[vf_key] = np.attr("asarray")(values, nb::arg("dtype") = np.attr("float32")).attr("reshape")(-1);
}

// --------------------------------------------------------------- records --

nb::dict status_record(const char* status, const std::string& message) {
  nb::dict r;
  r["status"] = status;
  // The explicit length keeps a message whole even if it contains a null character.
  r["message"] = nb::str(message.c_str(), message.size());
  return r;
}

// The counts are stored as given; training_info is attached by reference, not copied.
nb::dict success_record(long long episodes_trained, long long samples_trained, nb::handle training_info) {
  nb::dict r;
  r["status"] = "success";
  r["episodes_trained"] = episodes_trained;
  r["samples_trained"] = samples_trained;
  r["training_info"] = training_info;
  return r;
}

}  // namespace vexor::train
