"""The coordinated action-mask module: class layout, construction from a
multi-agent configuration, masked passes and value computation."""
import inspect

import gymnasium as gym
import numpy as np
import pytest
import torch
from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
from ray.rllib.algorithms.ppo.torch.ppo_torch_rl_module import PPOTorchRLModule
from ray.rllib.core.rl_module.marl_module import MultiAgentRLModule, MultiAgentRLModuleConfig
from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec
from ray.rllib.utils.torch_utils import FLOAT_MIN

from vexor_train.model import skill_net as sn
from vexor_train.model import skill_net_coordinated as snc

OBS = gym.spaces.Box(-1.0, 1.0, (3,), np.float32)
MASK = gym.spaces.Box(0, 1, (4,), np.int8)


@pytest.fixture(scope="module")
def module():
    spec = SingleAgentRLModuleSpec(module_class=sn.TorchActionMask,
                                   observation_space={"observation": OBS, "action_mask": MASK},
                                   action_space=gym.spaces.Discrete(4),
                                   model_config_dict={"fcnet_hiddens": [8]}, catalog_class=PPOCatalog)
    return snc.TorchActionMaskCoordinated(MultiAgentRLModuleConfig(modules={"nav": spec, "nav-fast": spec}))


def test_module_surface_and_class_layout():
    names = [n for n in vars(snc) if not n.startswith("__")]
    assert names == ["logger_util", "torch", "SkillSelector", "Skill", "vexor_spaces", "PPOTorchRLModule",
                     "MultiAgentRLModule", "MultiAgentRLModuleConfig", "MultiAgentRLModuleSpec", "Policy",
                     "SampleBatch", "NestedDict", "FLOAT_MIN", "mask_all_zero", "flatten_object_batch", "logger",
                     "create_model_from_skill", "ActionMaskRLMBaseCoordinated", "TorchActionMaskCoordinated",
                     "mask_forward_fn_torch", "_check_batch"]
    assert snc.logger.name == "vexor_train.model.skill_net_coordinated"
    assert snc.ActionMaskRLMBaseCoordinated.__bases__ == (MultiAgentRLModule,)
    cls = snc.TorchActionMaskCoordinated
    assert cls.__bases__ == (snc.ActionMaskRLMBaseCoordinated, PPOTorchRLModule)
    mro = cls.__mro__
    assert mro.index(MultiAgentRLModule) < mro.index(PPOTorchRLModule)
    assert "setup" not in vars(cls)
    assert str(inspect.signature(cls._compute_values)) == "(self, batch, device=None)"
    # its own copies of the masking functions, not the single-agent module's
    assert snc.mask_forward_fn_torch is not sn.mask_forward_fn_torch


def test_built_from_a_multi_agent_configuration(module):
    assert set(module.keys()) == {"nav", "nav-fast"}
    assert all(type(module[m]) is sn.TorchActionMask for m in module.keys())
    assert module["nav"].config.observation_space == OBS
    assert isinstance(module, torch.nn.Module)


@pytest.fixture
def parent_passes(monkeypatch):
    """The inherited multi-agent passes, replaced by recorders."""
    calls = []

    def make(name):
        def fake(self, batch, **kwargs):
            calls.append((name, self, batch["obs"], kwargs))
            return {"action_dist_inputs": torch.tensor([[1.0, 2.0, 3.0, 4.0]])}
        return fake

    for name in ("_forward_inference", "_forward_exploration", "_forward_train"):
        monkeypatch.setattr(MultiAgentRLModule, name, make(name))
    return calls


@pytest.mark.parametrize("name", ["_forward_inference", "_forward_exploration", "_forward_train"])
def test_passes_mask_what_the_multi_agent_pass_returns(module, parent_passes, name):
    obs = torch.ones(1, 3)
    batch = {"obs": {"observation": obs, "action_mask": torch.tensor([[1, 0, 1, 0]])}}
    out = getattr(module, name)(batch, explore=False)
    assert torch.equal(out["action_dist_inputs"],
                       torch.tensor([[1.0, 2.0, 3.0, 4.0]]) + torch.tensor([[0.0, FLOAT_MIN, 0.0, FLOAT_MIN]]))
    assert parent_passes == [(name, module, obs, {"explore": False})]
    assert batch["obs"] is obs


def test_extra_positional_arguments(module, parent_passes):
    for name in ("_forward_train", "_forward_exploration"):
        getattr(module, name)({"obs": {"observation": 1, "action_mask": torch.ones(1, 4)}}, "extra", 2)
    with pytest.raises(TypeError):
        module._forward_inference({"obs": 1}, "extra")
    assert [c[0] for c in parent_passes] == ["_forward_train", "_forward_exploration"]


def test_value_computation_gets_the_observation_part(module, monkeypatch):
    seen = []

    def fake(self, batch, device=None):
        seen.append((batch["obs"], device))
        return "values"

    monkeypatch.setattr(PPOTorchRLModule, "_compute_values", fake)
    assert module._compute_values({"obs": {"observation": "o", "action_mask": "m"}}) == "values"
    assert module._compute_values({"obs": {"observation": "p"}}, "cpu") == "values"
    assert module._compute_values(batch={"obs": {"observation": "q"}}, device="meta") == "values"
    assert seen == [("o", None), ("p", "cpu"), ("q", "meta")]
    with pytest.raises(TypeError):
        module._compute_values({"obs": {"observation": "o"}}, None, "extra")
    with pytest.raises(IndexError):  # a batch that already holds the bare observation
        module._compute_values({"obs": torch.ones(1, 3)})
