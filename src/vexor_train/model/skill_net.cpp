// The action-masking PPO policy module of every skill (TorchActionMask), its
// masked forward pass, and the restoring of a skill's policy from checkpoints.
#include <string>
#include <vector>

#include "action_masking.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/bind/trace.hpp"

namespace nb = nanobind;
using namespace vexor::bind;
using vexor::bind::truthy;

namespace {

constexpr const char* kModuleName = "vexor_train.model.skill_net";

ModuleLogger g_log(kModuleName);
Globals G;           // this module's globals, looked up at call time
Pinned g_base_cls;   // ActionMaskRLMBase
Pinned g_torch_cls;  // TorchActionMask
Pinned g_lean_categorical;

constexpr const char* kTorchActionMaskDoc =
    "PPO policy module for PyTorch that masks its action logits.\n"
    "\n"
    "The observation is a dictionary with the entries \"observation\" and\n"
    "\"action_mask\"; the networks are built for the \"observation\" part only,\n"
    "and every forward pass adds log(action_mask), bounded below by FLOAT_MIN,\n"
    "to the action-distribution inputs.\n"
    "\n"
    "How a policy of this class comes to life:\n"
    "1. A trainer's PPO configuration names TorchActionMask as module_class of\n"
    "   a SingleAgentRLModuleSpec, with a model_config_dict (for example\n"
    "   fcnet_hiddens).\n"
    "2. Building the algorithm creates its workers and learners.\n"
    "3. Each of them builds its own module instance from the module config.\n"
    "4. The RLModule constructor calls setup(), where the PPO catalog\n"
    "   (PPOCatalog, from the config) builds the encoder (an\n"
    "   ActorCriticEncoder, shared or separate actor and critic networks), the\n"
    "   policy head pi (action logits) and the value head vf (one value), all\n"
    "   sized from the model config dictionary (fcnet_hiddens,\n"
    "   post_fcnet_hiddens, ...).\n";

// ------------------------------------------------------- policy restoring ---

nb::object from_checkpoint(nb::handle location) { return G("Policy").attr("from_checkpoint")(location); }

// The policy of a coordinated-population member: the member's name is its
// population's policy id, optionally followed by "-" and a suffix. The policy
// whose id equals the name, else the longest id that the name starts with
// followed by "-", is the member's.
nb::object find_member_policy(nb::handle policies, nb::handle skill, nb::handle ckpt_path) {
  nb::object name_obj = skill.attr("get_name")();
  std::string name = py_str(name_obj);
  nb::object best;
  size_t best_len = 0;
  for (nb::handle item : policies.attr("items")()) {
    nb::object pid = item[0];
    std::string id = py_str(pid);
    bool match = name == id ||
                 (name.size() > id.size() && name.compare(0, id.size(), id) == 0 && name[id.size()] == '-');
    if (match && (!best.is_valid() || id.size() > best_len)) {
      best = item[1];
      best_len = id.size();
    }
  }
  if (best.is_valid()) return best;
  raise(nb::handle(PyExc_Exception),
        "Policy " + name + " not found in checkpoint " + py_str(ckpt_path) + ".");
}

nb::object create_model_from_skill(nb::handle skill, nb::handle is_coordinated_population) {
  nb::object ckpt_path = skill.attr("get_checkpoint_uri")();
  if (truthy(is_coordinated_population)) {
    nb::object policies = from_checkpoint(skill.attr("get_checkpoint_uri")());
    return find_member_policy(policies, skill, ckpt_path);
  }
  try {
    nb::object policies = from_checkpoint(ckpt_path);
    return policies[skill.attr("get_name")()];
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
  }
  return from_checkpoint(ckpt_path)["default_policy"];
}

nb::object load_model_weights(nb::handle /*model*/, nb::handle checkpoint_uri) {
  std::string uri = py_str(checkpoint_uri);
  g_log.info("Loading model weights from checkpoint: %s", uri.c_str());
  try {
    nb::object new_policy = from_checkpoint(checkpoint_uri);
    if (isinstance(new_policy, G("Policy"))) {
      std::string cls_name = nb::cast<std::string>(new_policy.type().attr("__name__"));
      g_log.info("Loaded policy directly: %s", cls_name.c_str());
    } else if (is_dict(new_policy)) {
      if (contains(new_policy, "default_policy")) {
        new_policy = new_policy["default_policy"];
      } else {
        nb::object values = nb::module_::import_("builtins").attr("list")(new_policy.attr("values")());
        new_policy = values[0];
      }
    } else {
      g_log.warning("Unexpected policy type: %s", py_str(new_policy.type()).c_str());
    }
    g_log.info("Model weights loaded successfully from %s", uri.c_str());
    return new_policy;
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
    g_log.error("Failed to load model weights from %s: %s", uri.c_str(), error_text(e).c_str());
    print_exception(e);
    throw;
  }
}

// ----------------------------------------------------------------- module ---

void base_init(nb::handle self, nb::handle config) {
  nb::object vexor_dict = G("vexor_spaces").attr("Dict");
  if (is_dict(config.attr("observation_space"))) {
    config.attr("observation_space") = vexor_dict(config.attr("observation_space"));
  }
  if (!isinstance(config.attr("observation_space"), vexor_dict)) {
    nb::dict wrapped;
    wrapped["observation"] = config.attr("observation_space");
    config.attr("observation_space") = vexor_dict(wrapped);
  }
  config.attr("observation_space") = config.attr("observation_space")["observation"];
  super_(g_base_cls.get(), self).attr("__init__")(config);
}

// ------------------------------------------------- action distribution ---

// RLlib's categorical builds two torch distributions per call (the
// categorical and a one-hot twin used only by rsample), each validating its
// logits: for one observation that costs more than the network. This one is
// the same distribution over the same normalised logits, sampled the same
// way; the one-hot twin is made only when rsample asks for it. The logits
// are the module's own outputs, so they are not validated again (a NaN
// fails in the sampling instead).
void lean_categorical_init(nb::handle self, nb::handle logits, nb::handle probs) {
  if (logits.is_none() == probs.is_none()) {
    raise(PyExc_AssertionError, "Exactly one out of `probs` and `logits` must be set!");
  }
  self.attr("probs") = probs;
  self.attr("logits") = logits;
  self.attr("_dist") = G("torch")
                           .attr("distributions")
                           .attr("categorical")
                           .attr("Categorical")(nb::arg("logits") = logits, nb::arg("probs") = probs,
                                                nb::arg("validate_args") = false);
}

nb::object lean_categorical_one_hot(nb::handle self) {
  return G("torch")
      .attr("distributions")
      .attr("one_hot_categorical")
      .attr("OneHotCategorical")(nb::arg("logits") = self.attr("logits"),
                                 nb::arg("probs") = self.attr("probs"), nb::arg("validate_args") = false);
}

void def_lean_categorical(nb::module_& m) {
  nb::object base = late("ray.rllib.models.torch.torch_distributions", "TorchCategorical");
  PyClass cls(m, "_LeanCategorical", {base});
  cls.doc("RLlib's categorical action distribution, built without its validation and its eager one-hot twin.")
      .def("__init__", &lean_categorical_init, nb::arg("logits").none() = nb::none(),
           nb::arg("probs").none() = nb::none())
      .def_property("one_hot", &lean_categorical_one_hot)
      .def_classmethod(
          "from_logits", [](nb::handle cls, nb::handle logits) { return cls(nb::arg("logits") = logits); },
          nb::arg("logits").none());
  g_lean_categorical = cls.finish();
}

void setup(nb::handle self) {
  nb::object catalog = self.attr("config").attr("get_catalog")();
  nb::object framework = self.attr("framework");
  self.attr("encoder") = catalog.attr("build_actor_critic_encoder")(nb::arg("framework") = framework);
  self.attr("pi") = catalog.attr("build_pi_head")(nb::arg("framework") = framework);
  self.attr("vf") = catalog.attr("build_vf_head")(nb::arg("framework") = framework);
  nb::object dist_cls = catalog.attr("get_action_dist_cls")(nb::arg("framework") = framework);
  // Discrete actions get the lean form of the very class the catalog chose.
  if (dist_cls.is(g_lean_categorical.get().attr("__bases__")[0])) dist_cls = g_lean_categorical.obj();
  self.attr("action_dist_cls") = dist_cls;
  self.attr("_ensure_fresh_weights")();
}

void ensure_fresh_weights(nb::handle self) {
  nb::object nn = G("nn");
  nb::object linear = nn.attr("Linear");
  nb::object init = nn.attr("init");
  nb::object gain = G("np").attr("sqrt")(2);
  for (nb::handle sub : self.attr("modules")()) {
    if (!isinstance(sub, linear)) continue;
    init.attr("orthogonal_")(sub.attr("weight"), nb::arg("gain") = gain);
    nb::object bias = sub.attr("bias");
    if (!bias.is_none()) init.attr("zeros_")(bias);
  }
}

// torch's Module.train(mode), which RLlib calls (as eval()) before every
// inference call: the same walk over the children, but a flag already in
// the asked mode is left alone, which spares torch's costly attribute
// setter on every module of the network. A child whose class has a train of
// its own is asked through it, as torch would.
void set_training(nb::handle module, nb::handle mode, nb::handle torch_train) {
  nb::object ns = module.attr("__dict__");
  nb::object current = get(ns, "training");
  if (!current.is(mode)) ns["training"] = mode;
  nb::object children = get(ns, "_modules");
  if (!is_dict(children)) return;
  for (nb::handle child : checked<nb::dict>(children, "_modules").values()) {
    if (child.is_none()) continue;
    if (nb::handle(child.type()).attr("train").is(torch_train)) {
      set_training(child, mode, torch_train);
    } else {
      child.attr("train")(mode);
    }
  }
}

nb::object train(nb::handle self, nb::handle mode) {
  if (!nb::isinstance<nb::bool_>(mode)) raise_value_error("training mode is expected to be boolean");
  set_training(self, mode, G("nn").attr("Module").attr("train"));
  return nb::borrow(self);
}

}  // namespace

NB_MODULE(skill_net, m) {
  m.doc() = "The action-masking PPO policy module of every skill and the restoring of a skill's policy.";
  G.bind(m);
  m.attr("Union") = late("typing", "Union");
  m.attr("vexor_spaces") = import("vexor_core.spaces");
  m.attr("logger_util") = import("vexor_core.utils.logger");
  m.attr("np") = import("numpy");
  m.attr("torch") = import("torch");
  m.attr("nn") = import("torch.nn");
  m.attr("SkillSelector") = late("vexor_core.agent.skill", "SkillSelector");
  m.attr("Skill") = late("vexor_core.agent.skill.skill", "Skill");
  m.attr("PPOTorchRLModule") = late("ray.rllib.algorithms.ppo.torch.ppo_torch_rl_module", "PPOTorchRLModule");
  m.attr("RLModule") = late("ray.rllib.core.rl_module.rl_module", "RLModule");
  m.attr("RLModuleConfig") = late("ray.rllib.core.rl_module.rl_module", "RLModuleConfig");
  m.attr("Policy") = late("ray.rllib.policy.policy", "Policy");
  m.attr("SampleBatch") = late("ray.rllib.policy.sample_batch", "SampleBatch");
  m.attr("NestedDict") = late("ray.rllib.utils.nested_dict", "NestedDict");
  m.attr("FLOAT_MIN") = late("ray.rllib.utils.torch_utils", "FLOAT_MIN");
  m.attr("flatten_object_batch") = late("vexor_train.utils.space_kit", "flatten_object_batch");
  m.attr("mask_all_zero") = late("vexor_train.utils.space_kit", "mask_all_zero");
  g_log.bind(m);

  m.def("create_model_from_skill", &create_model_from_skill, nb::arg("skill").none(),
        nb::arg("is_coordinated_population").none() = nb::bool_(false),
        "Restore the trained policy of a skill from the skill's checkpoint.\n\n"
        "A member of a coordinated population (is_coordinated_population) gets the policy\n"
        "whose id is its name, or else the longest policy id that its name starts with\n"
        "followed by \"-\"; any other skill gets the policy named after it, else\n"
        "\"default_policy\".");
  m.attr("load_model_weights") =
      PyClass::sync_body_async_function(m, "load_model_weights", &load_model_weights, nb::arg("model").none(),
                                        nb::arg("checkpoint_uri").none());

  PyClass base(m, "ActionMaskRLMBase", {m.attr("RLModule")});
  base.def("__init__", &base_init, nb::arg("config").none());
  g_base_cls = base.finish();

  PyClass tam(m, "TorchActionMask", {m.attr("ActionMaskRLMBase"), m.attr("PPOTorchRLModule")});
  tam.doc(kTorchActionMaskDoc)
      .def("setup", &setup)
      .def("_ensure_fresh_weights", &ensure_fresh_weights)
      .def("train", &train, nb::arg("mode").none() = nb::bool_(true));
  vexor::model::def_masked_passes(tam, g_torch_cls, G);
  // No specs for the passes that act: RLlib then skips checking every
  // observation and output against them, which cost more than the pass itself
  // for one observation. The masked pass refuses what it cannot read.
  for (const char* specs : {"input_specs_inference", "output_specs_inference", "input_specs_exploration",
                            "output_specs_exploration"}) {
    tam.def(specs, [](nb::handle) { return nb::none(); });
  }
  g_torch_cls = tam.finish();
  def_lean_categorical(m);

  vexor::model::def_masking_functions(m);
  vexor::bind::document(m, {{"load_model_weights",
                             "Coroutine: load a policy's weights from a checkpoint location into "
                             "`model`."}});
}
