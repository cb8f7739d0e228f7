// The coordinated (multi-agent) variant of the action-masking policy module,
// and the restoring of a coordinated skill's policy from its checkpoint.
#include <string>

#include "action_masking.hpp"
#include "vexor/bind/common.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

// Binds two Python classes and a restoring function for a policy whose passes mask its actions.
// Module init first publishes the names that G finds at call time, then finishes the base class
// and the policy class derived from it. Both finished classes are pinned, because base_init and
// compute_values start their super calls from them.
constexpr const char* kModuleName = "vexor_train.model.skill_net_coordinated";

ModuleLogger g_log(kModuleName);
Globals G;           // this module's globals, looked up at call time
Pinned g_base_cls;   // ActionMaskRLMBaseCoordinated
Pinned g_torch_cls;  // TorchActionMaskCoordinated

nb::object from_checkpoint(nb::handle location) { return G("Policy").attr("from_checkpoint")(location); }

// The "default_policy" of the skill's checkpoint, or the checkpoint's single
// policy. A checkpoint of several policies without "default_policy" names no
// policy for the skill: that is refused with the ids it does hold.
nb::object create_model_from_skill(nb::handle skill) {
  nb::object ckpt_path = skill.attr("get_checkpoint_uri")();
  nb::object outputs;
  // An accepted exception ends only this attempt, whether the load failed, the key was missing or
  // the result could not be indexed. What is_exception refuses is passed on at once.
  try {
    outputs = from_checkpoint(ckpt_path)["default_policy"];
    return outputs;
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
  }
  // The first load was not kept, since outputs is assigned only after the lookup succeeds. A
  // checkpoint that still cannot be loaded raises here, outside the try.
  outputs = from_checkpoint(ckpt_path);
  if (isinstance(outputs, late("collections.abc", "Mapping"))) {
    std::string ids;
    nb::module_ builtins = nb::module_::import_("builtins");
    // Sorting by str lets ids of mixed types be ordered, and py_repr below keeps 1 and '1' apart
    // in the message.
    nb::object sorted_ids = builtins.attr("sorted")(outputs, nb::arg("key") = builtins.attr("str"));
    for (nb::handle pid : sorted_ids) {
      if (!ids.empty()) ids += ", ";
      ids += py_repr(pid);
    }
    raise_value_error("Checkpoint " + py_str(ckpt_path) +
                      " holds no policy 'default_policy' to restore; its policy ids are: " +
                      (ids.empty() ? std::string("none") : ids) + ".");
  }
  // What is not a mapping is taken to be the policy itself.
  return outputs;
}

void base_init(nb::handle self, nb::handle config) {
  // The super call must start at the pinned class. Starting at the type of self would, for a
  // derived class, find this same __init__ again and recurse without end.
  super_(g_base_cls.get(), self).attr("__init__")(config);
}

nb::object compute_values(nb::handle self, nb::handle batch, nb::handle device) {
  nb::object OBS = vexor::model::obs_key(G.module());
  // The parent reads the plain observation, so the inner entry replaces the dictionary in the
  // batch that was passed in, not in a copy.
  batch[OBS] = batch[OBS]["observation"];
  return super_(g_torch_cls.get(), self).attr("_compute_values")(batch, nb::arg("device") = device);
}

}  // namespace

NB_MODULE(skill_net_coordinated, m) {
  m.doc() = "The coordinated (multi-agent) action-masking policy module and its restoring.";
  G.bind(m);
  m.attr("logger_util") = import("vexor_core.utils.logger");
  m.attr("torch") = import("torch");
  m.attr("SkillSelector") = late("vexor_core.agent.skill", "SkillSelector");
  m.attr("Skill") = late("vexor_core.agent.skill.skill", "Skill");
  m.attr("vexor_spaces") = import("vexor_core.spaces");
  m.attr("PPOTorchRLModule") = late("ray.rllib.algorithms.ppo.torch.ppo_torch_rl_module", "PPOTorchRLModule");
  m.attr("MultiAgentRLModule") = late("ray.rllib.core.rl_module.marl_module", "MultiAgentRLModule");
  m.attr("MultiAgentRLModuleConfig") =
      late("ray.rllib.core.rl_module.marl_module", "MultiAgentRLModuleConfig");
  m.attr("MultiAgentRLModuleSpec") = late("ray.rllib.core.rl_module.marl_module", "MultiAgentRLModuleSpec");
  m.attr("Policy") = late("ray.rllib.policy.policy", "Policy");
  m.attr("SampleBatch") = late("ray.rllib.policy.sample_batch", "SampleBatch");
  m.attr("NestedDict") = late("ray.rllib.utils.nested_dict", "NestedDict");
  m.attr("FLOAT_MIN") = late("ray.rllib.utils.torch_utils", "FLOAT_MIN");
  m.attr("mask_all_zero") = late("vexor_train.utils.space_kit", "mask_all_zero");
  m.attr("flatten_object_batch") = late("vexor_train.utils.space_kit", "flatten_object_batch");
  g_log.bind(m);

  m.def("create_model_from_skill", &create_model_from_skill, nb::arg("skill").none(),
        "Restore the \"default_policy\" of a coordinated skill's checkpoint (or its single policy).");

  PyClass base(m, "ActionMaskRLMBaseCoordinated", {m.attr("MultiAgentRLModule")});
  base.def("__init__", &base_init, nb::arg("config").none());
  g_base_cls = base.finish();

  // The base is read from the module, so it must be finished first. Listing it before
  // PPOTorchRLModule puts its __init__ first in the lookup order.
  PyClass tam(m, "TorchActionMaskCoordinated",
              {m.attr("ActionMaskRLMBaseCoordinated"), m.attr("PPOTorchRLModule")});
  // g_torch_cls is still unset here and is filled by finish below, so the passes may read it only
  // when they are called.
  vexor::model::def_masked_passes(tam, g_torch_cls, G);
  tam.def("_compute_values", &compute_values, nb::arg("batch").none(), nb::arg("device").none() = nb::none());
  g_torch_cls = tam.finish();

  vexor::model::def_masking_functions(m);
}
