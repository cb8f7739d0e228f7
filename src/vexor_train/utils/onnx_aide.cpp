// Export of a trained policy network to an ONNX policy file, and the check of
// that file against the live network in ONNX Runtime.
#include <cstdio>
#include <string>

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/docs.hpp"
#include "vexor/bind/module_logger.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"
#include "vexor/private_dir.hpp"

namespace nb = nanobind;
using namespace vexor::bind;

namespace {

constexpr const char* kModuleName = "vexor_train.utils.onnx_aide";
constexpr int kOpsetVersion = 15;

ModuleLogger g_log(kModuleName);
Globals G;  // this module's globals, looked up at call time

nb::list output_names() {
  nb::list names;
  names.append("vf_preds");
  names.append("action_dist_inputs");
  return names;
}

// -------------------------------------------------------------- validation ---

void validate_onnx_model(nb::handle /*onnx_model*/, nb::handle save_path, nb::handle input_data,
                         nb::handle ground_truth) {
  nb::list providers;
  providers.append("CPUExecutionProvider");
  nb::object session = G("onnxruntime").attr("InferenceSession")(save_path, nb::arg("providers") = providers);
  nb::object outputs;
  try {
    outputs = session.attr("run")(output_names(), input_data);
  } catch (nb::python_error& e) {
    if (!is_exception(e)) throw;
    if (!contains(input_data.attr("keys")(), "action_mask")) throw;
    input_data.attr("pop")("action_mask");
    outputs = session.attr("run")(output_names(), input_data);
  }
  nb::object np = G("np");
  nb::object reference = ground_truth.attr("detach")().attr("numpy")();
  nb::object same =
      np.attr("allclose")(reference, outputs[1], nb::arg("rtol") = 0.001, nb::arg("atol") = 1e-05);
  if (truthy(same)) {
    g_log.debug("Exported model has been tested with ONNXRuntime, and the result match!");
  } else {
    g_log.warning("PyTorch and ONNX Runtime results are not equal!");
  }
}

// ------------------------------------------------------------------ export ---

nb::object batch_of_one(nb::handle array) { return G("np").attr("expand_dims")(array, nb::arg("axis") = 0); }

nb::object fallback_mask() {
  nb::object np = G("np");
  nb::object ones = np.attr("ones")(nb::make_tuple(1), nb::arg("dtype") = np.attr("float64"));
  return G("torch").attr("from_numpy")(batch_of_one(ones)).attr("double")();
}

// A mask of ones shaped like the action space's mask, for a sample that
// carries none.
void default_mask(nb::handle sample_obs, nb::handle action_space) {
  guarded(
      [&] {
        nb::object mask_space = action_space.attr("get_action_mask_space")();
        nb::object mask_shape;
        if (hasattr(mask_space, "shape")) {
          mask_shape = mask_space.attr("shape");
        } else if (hasattr(action_space, "n")) {
          mask_shape = nb::make_tuple(action_space.attr("n"));
        } else if (hasattr(action_space, "shape")) {
          mask_shape = action_space.attr("shape");
        } else if (hasattr(action_space, "size")) {
          mask_shape = action_space.attr("size");
        } else {
          mask_shape = nb::make_tuple(1);
        }
        nb::object np = G("np");
        nb::object ones = np.attr("ones")(mask_shape, nb::arg("dtype") = np.attr("float64"));
        sample_obs["action_mask"] = G("torch").attr("from_numpy")(batch_of_one(ones)).attr("double")();
        g_log.debug("Created default action_mask with shape %s (batch expanded) for ONNX export",
                    py_str(mask_shape).c_str());
      },
      [&](const std::string& text) {
        g_log.warning("Could not create default action_mask: %s. Using shape (1,) as fallback.",
                      text.c_str());
        sample_obs["action_mask"] = fallback_mask();
      });
}

// The file name comes from the agent description: it must name a file inside
// the checkpoint location, never a path leading elsewhere.
void check_file_name(const std::string& name) {
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    raise_value_error("Skill name " + py_repr(nb::str(name.c_str(), name.size())) +
                      " cannot name the ONNX policy file: a skill name used as a file name must not contain "
                      "'/', '..' or NUL characters.");
  }
}

nb::object export_policy_and_skill_to_onnx(nb::handle policy, nb::handle skill, nb::handle /*agent*/) {
  nb::object np = G("np");
  nb::object torch = G("torch");

  // 1-2. The network in evaluation mode and a fresh random observation.
  nb::object obs_space = policy.attr("observation_space");
  nb::object torch_model = policy.attr("model");
  torch_model.attr("eval")();
  nb::object sample_obs = obs_space.attr("sample")();

  // 3. Observation part, batch of one.
  if (is_dict(sample_obs) && contains(sample_obs, "observation")) {
    sample_obs["observation"] = batch_of_one(sample_obs["observation"]);
    sample_obs["observation"] = torch.attr("from_numpy")(sample_obs["observation"]);
    // The exporter names the flattened inputs in the working sample's key
    // order: observation first, then the mask, then anything else.
    nb::dict ordered;
    ordered["observation"] = sample_obs["observation"];
    if (contains(sample_obs, "action_mask")) ordered["action_mask"] = sample_obs["action_mask"];
    for (nb::handle key : sample_obs) {
      if (!ordered.contains(key)) ordered[key] = sample_obs[key];
    }
    sample_obs = ordered;
  } else {
    nb::object flat_obs = batch_of_one(np.attr("asarray")(sample_obs, nb::arg("dtype") = np.attr("float32")));
    nb::dict fresh;
    fresh["observation"] = torch.attr("from_numpy")(flat_obs);
    sample_obs = fresh;
  }

  // 4-8. Action mask, batch of one, 64-bit floats.
  if (contains(sample_obs.attr("keys")(), "action_mask")) {
    nb::object flat = G("flatten_object_numpy")(sample_obs["action_mask"]).attr("astype")(np.attr("float64"));
    // A random sample may forbid every action. The network then takes its
    // "nothing allowed" path, which never reads the mask, and the traced file
    // would lose its action_mask input; such a sample is traced with every
    // action allowed instead.
    if (!truthy(flat.attr("any")())) flat = np.attr("ones_like")(flat);
    sample_obs["action_mask"] = torch.attr("from_numpy")(batch_of_one(flat)).attr("double")();
  } else {
    nb::object action_space = skill.attr("get_action_space")();
    if (action_space.is_none()) {
      g_log.warning("Action space not available, using default action_mask shape (1,)");
      sample_obs["action_mask"] = fallback_mask();
    } else {
      default_mask(sample_obs, action_space);
    }
  }

  // 9. Reference output of the network.
  nb::dict sample_input;
  sample_input["obs"] = sample_obs;
  nb::object torch_out = torch_model(sample_input)["action_dist_inputs"];

  // 10-11. A separate example input, and the file's place.
  nb::dict sample_input_onnx;
  sample_input_onnx["obs"] = sample_obs;
  std::string location = py_str(skill.attr("get_checkpoint_uri")());
  std::string name = py_str(skill.attr("get_name")());
  check_file_name(name);
  std::string save_path = location + "/" + name + ".onnx";

  // 12. Export. The TorchScript-based exporter is used: it binds the input
  // names, in order, to the tensors of the flattened example input and takes
  // the trailing dictionary as the (empty) keyword inputs.
  nb::list input_names;
  input_names.append("observation");
  input_names.append("action_mask");
  // Tracing remarks (TracerWarning) wherever RLlib's input checks compare a
  // tensor's size with a Python number: the traced graph keeps the batch of
  // one this export fixes, which is what is wanted, so the remark is muted
  // here and nowhere else.
  //
  // The file is written under a hidden name beside its place and renamed
  // over it only once whole: an export that fails half way (a full disk)
  // leaves the earlier file of the skill as it was, never a truncated one.
  std::string staged = location + "/." + name + ".onnx.part";
  nb::object warnings = import("warnings");
  try {
    with_context(warnings.attr("catch_warnings")(), [&] {
      warnings.attr("filterwarnings")("ignore",
                                      nb::arg("category") = torch.attr("jit").attr("TracerWarning"));
      torch.attr("onnx").attr("export")(
          torch_model, nb::make_tuple(sample_input_onnx, nb::dict()), nb::str(staged.c_str(), staged.size()),
          nb::arg("export_params") = true, nb::arg("opset_version") = kOpsetVersion,
          nb::arg("do_constant_folding") = true, nb::arg("input_names") = input_names,
          nb::arg("output_names") = output_names(), nb::arg("dynamo") = false);
    });
    vexor::private_dir::replace_file(staged, save_path);
  } catch (...) {
    std::remove(staged.c_str());
    throw;
  }

  // 13-15. Reload, check and compare with the reference.
  nb::object onnx = G("onnx");
  nb::object onnx_model = onnx.attr("load")(save_path);
  onnx.attr("checker").attr("check_model")(onnx_model);
  nb::dict inference_input;
  inference_input["observation"] = sample_obs["observation"].attr("detach")().attr("numpy")();
  inference_input["action_mask"] = sample_obs["action_mask"].attr("detach")().attr("numpy")();
  G("validate_onnx_model")
  (onnx_model, nb::str(save_path.c_str(), save_path.size()), inference_input, torch_out);
  return nb::none();
}

}  // namespace

NB_MODULE(onnx_aide, m) {
  m.doc() = "Export of a trained policy network to an ONNX file, checked in ONNX Runtime.";
  G.bind(m);
  m.attr("logger_util") = import("vexor_core.utils.logger");
  m.attr("np") = import("numpy");
  m.attr("onnx") = import("onnx");
  m.attr("onnxruntime") = import("onnxruntime");
  m.attr("torch") = import("torch");
  import("torch.onnx");
  m.attr("Agent") = late("vexor_core.agent.agent", "Agent");
  m.attr("Skill") = late("vexor_core.agent.skill.skill", "Skill");
  m.attr("flatten_object_numpy") = late("vexor_train.utils.space_kit", "flatten_object_numpy");
  import("onnx.checker");
  g_log.bind(m);

  m.def("validate_onnx_model", &validate_onnx_model, nb::arg("onnx_model").none(),
        nb::arg("save_path").none(), nb::arg("input_data").none(), nb::arg("ground_truth").none(),
        "Run the ONNX policy file in ONNX Runtime (CPU) on input_data and compare its\n"
        "action_dist_inputs with ground_truth (rtol 1e-3, atol 1e-5); a mismatch is logged.");
  m.attr("export_policy_and_skill_to_onnx") = PyClass::sync_body_async_function(
      m, "export_policy_and_skill_to_onnx", &export_policy_and_skill_to_onnx, nb::arg("policy").none(),
      nb::arg("skill").none(), nb::arg("agent").none());
  vexor::bind::document(m, {{"export_policy_and_skill_to_onnx",
                             "Coroutine: export the policy network to "
                             "<checkpoint>/<skill>.onnx, then check the file."}});
}
