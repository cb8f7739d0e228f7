// Masked forward pass and batch check shared by the single-agent and the
// coordinated action-mask policy modules.
//
// Each module exposes its own `mask_forward_fn_torch` and `_check_batch`; the
// collaborators (torch, SampleBatch, NestedDict, FLOAT_MIN, flatten_object_batch,
// mask_all_zero) are looked up on the calling module's globals at call time,
// so either module can have them replaced independently.
#pragma once

#include "vexor/bind/common.hpp"
#include "vexor/bind/convert.hpp"
#include "vexor/bind/py.hpp"
#include "vexor/bind/pyclass.hpp"

namespace vexor::model {

namespace nb = nanobind;
using vexor::bind::add;
using vexor::bind::contains;
using vexor::bind::isinstance;
using vexor::bind::truthy;

// Whether torch is recording a trace (TorchScript or the ONNX exporter).
inline bool traced(nb::handle torch) {
  return truthy(torch.attr("jit").attr("is_tracing")()) ||
         truthy(torch.attr("onnx").attr("is_in_onnx_export")());
}

// The observation column name of a sample batch.
inline nb::object obs_key(nb::handle mod) { return mod.attr("SampleBatch").attr("OBS"); }

// Runs `forward_fn(batch, **kwargs)` on the observation part of a batch whose
// observation entry is {"observation": ..., "action_mask": ...} and adds
// clamp(log(mask), FLOAT_MIN) to the action-distribution inputs. The batch
// keeps the bare observation afterwards; the outputs mapping of `forward_fn`
// is returned with the masked logits written into it.
inline nb::object mask_forward(nb::handle mod, nb::handle forward_fn, nb::handle batch, nb::kwargs kwargs) {
  nb::object OBS = obs_key(mod);
  nb::object nested_dict = mod.attr("NestedDict");

  // The batch is read once: in RLlib's sampling it is a SampleBatch, whose
  // item access costs microseconds each.
  nb::object obs = batch[OBS];
  if (!vexor::bind::is_dict(obs) && !isinstance(obs, nested_dict)) {
    return forward_fn(batch, **kwargs);
  }
  if (!contains(obs, "action_mask")) {
    batch[OBS] = obs["observation"];
    return forward_fn(batch, **kwargs);
  }
  nb::object action_mask = obs["action_mask"];
  batch[OBS] = obs["observation"];
  nb::object outputs = forward_fn(batch, **kwargs);

  nb::object ADI = mod.attr("SampleBatch").attr("ACTION_DIST_INPUTS");
  nb::object logits = outputs[ADI];
  nb::object torch = mod.attr("torch");
  if (nb::isinstance<nb::tuple>(action_mask) || vexor::bind::is_dict(action_mask) ||
      isinstance(action_mask, nested_dict)) {
    nb::object flat_mask = mod.attr("flatten_object_batch")(action_mask);
    action_mask = torch.attr("reshape")(flat_mask, nb::arg("shape") = logits.attr("shape"));
  }
  if (traced(torch) && isinstance(action_mask, torch.attr("Tensor"))) {
    // A trace records one branch only: the "nothing allowed" rule becomes a
    // select in the graph, so an exported file keeps it for every mask. The
    // condition is taken on `mask != 0`: the exporter computes `any` of a
    // float tensor through integers, which would read a mask whose entries
    // are all fractional as allowing nothing.
    nb::object inf_mask =
        torch.attr("clamp")(torch.attr("log")(action_mask), nb::arg("min") = mod.attr("FLOAT_MIN"));
    nb::object allowed = torch.attr("any")(torch.attr("ne")(action_mask, 0));
    outputs[ADI] = torch.attr("where")(allowed, add(logits, inf_mask), logits);
    return outputs;
  }
  if (truthy(mod.attr("mask_all_zero")(action_mask))) return outputs;

  nb::object inf_mask =
      torch.attr("clamp")(torch.attr("log")(action_mask), nb::arg("min") = mod.attr("FLOAT_MIN"));
  outputs[ADI] = add(logits, inf_mask);
  return outputs;
}

inline constexpr const char* kMaskLayout =
    "{'action_mask': Box(0.0, 1.0, shape=(self.action_space.n,)),'observation': <observation_space>}";

// Refuses a batch whose observation entry lacks "action_mask" or "observation".
inline void check_batch(nb::handle mod, nb::handle batch) {
  nb::object OBS = obs_key(mod);
  if (!contains(batch[OBS], "action_mask")) {
    vexor::bind::raise_value_error(
        std::string(
            "Action mask not found in observation. This model requires the environment to provide "
            "observations that include an action mask (i.e. an observation space of the Dict space type "
            "that looks as follows: \n") +
        kMaskLayout);
  }
  if (!contains(batch[OBS], "observation")) {
    vexor::bind::raise_value_error(
        std::string(
            "Observations not found in observation. This model requires the environment to provide "
            "observations that include a  (i.e. an observation space of the Dict space type that looks "
            "as follows: \n") +
        kMaskLayout);
  }
}

// Binds the module's own mask_forward_fn_torch and _check_batch on `m`; both
// read the module's globals (FLOAT_MIN, the space_kit functions) at call time.
inline void def_masking_functions(nb::module_& m) {
  nb::handle mod = m;
  m.def(
      "mask_forward_fn_torch",
      [mod](nb::handle forward_fn, nb::handle batch, nb::kwargs kwargs) {
        return mask_forward(mod, forward_fn, batch, kwargs);
      },
      nb::arg("forward_fn").none(), nb::arg("batch").none(), nb::arg("kwargs"),
      "Run forward_fn(batch, **kwargs) on the observation part of the batch and add\n"
      "log(action_mask), bounded below by FLOAT_MIN, to its action-distribution inputs.");
  m.def(
      "_check_batch", [mod](nb::handle batch) { check_batch(mod, batch); }, nb::arg("batch").none(),
      "Refuse a batch whose observation lacks \"action_mask\" or \"observation\".");
}

// The three forward passes of an action-mask module class: each takes the
// base pass of the same name (the next one after `module_cls` in the
// instance's order) and hands it, the batch and a fresh copy of the keyword
// arguments to the module's own mask_forward_fn_torch, read from `globals`
// at call time.
inline void def_masked_passes(vexor::bind::PyClass& cls, const vexor::bind::Pinned& module_cls,
                              const vexor::bind::Globals& globals) {
  using vexor::bind::Sig;
  struct Pass {
    const char* name;
    bool takes_args;
  };
  static constexpr Pass kPasses[] = {
      {"_forward_inference", false}, {"_forward_train", true}, {"_forward_exploration", true}};
  const vexor::bind::Pinned* owner = &module_cls;
  const vexor::bind::Globals* G = &globals;
  for (const Pass& pass : kPasses) {
    const char* name = pass.name;
    auto run = [owner, G, name](nb::handle self, nb::handle batch, nb::kwargs kwargs) {
      nb::object parent = vexor::bind::super_(owner->get(), self).attr(name);
      return (*G)("mask_forward_fn_torch")(parent, batch, **kwargs);
    };
    if (pass.takes_args) {
      cls.def_sig(
          name, Sig().arg("self").arg("batch").varargs("args").varkw("kwargs"),
          [run](nb::handle self, nb::handle batch, nb::args, nb::kwargs kwargs) {
            return run(self, batch, kwargs);
          },
          nb::arg("batch").none(), nb::arg("args"), nb::arg("kwargs"));
    } else {
      cls.def_sig(name, Sig().arg("self").arg("batch").varkw("kwargs"), run, nb::arg("batch").none(),
                  nb::arg("kwargs"));
    }
  }
}

}  // namespace vexor::model
