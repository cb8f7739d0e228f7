"""The action-mask policy module: construction, weights, masked forward passes,
and training inside a real RLlib PPO."""
import inspect
import math
import pickle

import cloudpickle

import gymnasium as gym
import numpy as np
import pytest
import torch
from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
from ray.rllib.algorithms.ppo.torch.ppo_torch_rl_module import PPOTorchRLModule
from ray.rllib.core.rl_module.rl_module import RLModule, RLModuleConfig
from ray.rllib.utils.nested_dict import NestedDict
from ray.rllib.utils.torch_utils import FLOAT_MIN

from vexor_core import spaces as vexor_spaces
from vexor_train.model import skill_net as sn
from vexor_train.model import skill_net_coordinated as snc

OBS = gym.spaces.Box(-1.0, 1.0, (3,), np.float32)
MASK = gym.spaces.Box(0, 1, (4,), np.int8)
ACTIONS = gym.spaces.Discrete(4)


def make_config(observation_space, action_space=ACTIONS, hiddens=(8,)):
    return RLModuleConfig(observation_space=observation_space, action_space=action_space,
                          model_config_dict={"fcnet_hiddens": list(hiddens)}, catalog_class=PPOCatalog)


@pytest.fixture(scope="module")
def module():
    torch.manual_seed(0)
    return sn.TorchActionMask(make_config({"observation": OBS, "action_mask": MASK}))


def base_logits(module, pass_name, obs):
    """The unmasked PPO pass on the bare observation."""
    return getattr(PPOTorchRLModule, pass_name)(module, {"obs": obs})["action_dist_inputs"]


# ------------------------------------------------------------- the classes ---

def test_module_surface_and_class_layout():
    names = [n for n in vars(sn) if not n.startswith("__")]
    expected = ["Union", "vexor_spaces", "logger_util", "np", "torch", "nn", "SkillSelector", "Skill",
                "PPOTorchRLModule", "RLModule", "RLModuleConfig", "Policy", "SampleBatch", "NestedDict",
                "FLOAT_MIN", "flatten_object_batch", "mask_all_zero", "logger", "create_model_from_skill",
                "load_model_weights", "ActionMaskRLMBase", "TorchActionMask", "_LeanCategorical",
                "mask_forward_fn_torch", "_check_batch"]
    assert names == expected
    assert sn.logger.name == "vexor_train.model.skill_net"
    assert sn.ActionMaskRLMBase.__bases__ == (RLModule,)
    assert sn.TorchActionMask.__bases__ == (sn.ActionMaskRLMBase, PPOTorchRLModule)
    mro = sn.TorchActionMask.__mro__
    assert mro.index(sn.ActionMaskRLMBase) < mro.index(PPOTorchRLModule) < mro.index(RLModule)
    assert sn.TorchActionMask.__module__ == "vexor_train.model.skill_net"
    assert "fcnet_hiddens" in sn.TorchActionMask.__doc__
    assert sn.ActionMaskRLMBase.__doc__ is None
    assert str(inspect.signature(sn.TorchActionMask._forward_inference)) == "(self, batch, **kwargs)"
    assert str(inspect.signature(sn.TorchActionMask._forward_train)) == "(self, batch, *args, **kwargs)"
    for dumps in (pickle.dumps, cloudpickle.dumps):  # Ray ships module classes by reference
        assert pickle.loads(dumps(sn.TorchActionMask)) is sn.TorchActionMask


@pytest.mark.parametrize("observation_space", [
    {"observation": OBS, "action_mask": MASK},
    vexor_spaces.Dict({"observation": OBS, "action_mask": MASK}),
    OBS,
], ids=["plain-dict", "vexor-dict", "bare-box"])
def test_network_is_built_on_the_observation_part(observation_space):
    config = make_config(observation_space)
    mod = sn.TorchActionMask(config)
    assert mod.config is config and config.observation_space == OBS
    first = next(m for m in mod.modules() if isinstance(m, torch.nn.Linear))
    assert first.in_features == 3
    assert set(dict(mod.named_children())) == {"encoder", "pi", "vf"}
    assert mod.action_dist_cls is not None


def test_dict_without_observation_fails_before_any_network():
    config = make_config(vexor_spaces.Dict({"obs": OBS, "action_mask": MASK}))
    with pytest.raises(KeyError):
        sn.TorchActionMask(config)


class Probe(sn.ActionMaskRLMBase):
    """The base constructor alone, on a module that builds no network."""

    def _forward_inference(self, batch, **kwargs):
        return {}

    _forward_exploration = _forward_train = _forward_inference


def test_reusing_a_configuration_unwraps_once_more():
    config = make_config(OBS)
    sn.TorchActionMask(config)
    sn.TorchActionMask(config)  # a box stays the same box
    assert config.observation_space == OBS

    inner = vexor_spaces.Dict({"observation": OBS, "action_mask": MASK})
    config = make_config({"observation": inner, "action_mask": MASK})
    Probe(config)
    assert config.observation_space is inner
    Probe(config)  # the part was itself a Dict: its own "observation" is taken
    assert config.observation_space == OBS

    config = make_config({"observation": vexor_spaces.Dict({"x": OBS})})
    Probe(config)
    with pytest.raises(KeyError):  # a part without "observation" of its own
        Probe(config)


def test_every_linear_layer_is_orthogonal_with_gain_sqrt2_and_zero_bias(module):
    linears = [m for m in module.modules() if isinstance(m, torch.nn.Linear)]
    assert len(linears) == 3  # encoder layer, pi output, vf output
    for layer in linears:
        w = layer.weight.detach().double()
        gram = w @ w.T if w.shape[0] <= w.shape[1] else w.T @ w
        assert torch.allclose(gram, 2.0 * torch.eye(gram.shape[0], dtype=torch.float64), atol=1e-5)
        assert torch.count_nonzero(layer.bias) == 0


def test_fresh_weights_leave_bias_free_layers_alone():
    mod = sn.TorchActionMask(make_config(OBS))
    mod.extra = torch.nn.Linear(3, 2, bias=False)
    mod._ensure_fresh_weights()
    w = mod.extra.weight.detach().double()
    assert mod.extra.bias is None
    assert torch.allclose(w @ w.T, 2.0 * torch.eye(2, dtype=torch.float64), atol=1e-5)


# ------------------------------------------------- forward passes, masking ---

PASSES = ["_forward_inference", "_forward_exploration", "_forward_train"]


@pytest.mark.parametrize("pass_name", PASSES)
def test_partial_and_batched_masks(module, pass_name):
    obs = torch.randn(3, 3)
    mask = torch.tensor([[1, 1, 1, 1], [1, 0, 1, 0], [0, 0, 0, 0]], dtype=torch.int8)
    expected = base_logits(module, pass_name, obs)
    batch = {"obs": {"observation": obs, "action_mask": mask}}
    out = getattr(module, pass_name)(batch)
    got = out["action_dist_inputs"]
    assert batch["obs"] is obs  # the batch keeps the bare observation
    assert torch.equal(got[0], expected[0])
    assert torch.equal(got[1, [0, 2]], expected[1, [0, 2]])
    assert torch.equal(got[1, [1, 3]], expected[1, [1, 3]] + FLOAT_MIN)
    # a row that forbids everything gets FLOAT_MIN everywhere: only an all-zero
    # mask over the whole batch is left unapplied
    assert torch.equal(got[2], expected[2] + FLOAT_MIN)
    if pass_name != "_forward_inference":
        assert "vf_preds" in out


@pytest.mark.parametrize("pass_name", PASSES)
def test_all_zero_mask_is_not_applied(module, pass_name):
    obs = torch.randn(2, 3)
    out = getattr(module, pass_name)({"obs": {"observation": obs, "action_mask": torch.zeros(2, 4)}})
    assert torch.equal(out["action_dist_inputs"], base_logits(module, pass_name, obs))


def test_fractional_mask_adds_its_logarithm(module):
    obs = torch.randn(1, 3)
    mask = torch.tensor([[0.5, 1.0, 1.0, 0.25]])
    got = module._forward_inference({"obs": {"observation": obs, "action_mask": mask}})["action_dist_inputs"]
    assert torch.allclose(got - base_logits(module, "_forward_inference", obs),
                          torch.log(mask), atol=1e-6)


def test_nested_masks_are_flattened_to_the_logits(module):
    obs = torch.randn(2, 3)
    nested = {"a": torch.tensor([[1, 0], [0, 1]]), "b": (torch.tensor([[1], [1]]), torch.tensor([[0], [1]]))}
    got = module._forward_inference({"obs": {"observation": obs, "action_mask": nested}})["action_dist_inputs"]
    flat = torch.tensor([[1, 0, 1, 0], [0, 1, 1, 1]])
    expected = base_logits(module, "_forward_inference", obs) + torch.clamp(torch.log(flat), min=FLOAT_MIN)
    assert torch.equal(got, expected)
    with pytest.raises(RuntimeError):  # 3 mask elements per row for 4 logits
        module._forward_inference({"obs": {"observation": obs, "action_mask": {"a": torch.ones(2, 3)}}})


def test_list_masks_are_not_flattened(module):
    batch = {"obs": {"observation": torch.randn(1, 3), "action_mask": [torch.ones(1, 4)]}}
    with pytest.raises(TypeError):
        module._forward_inference(batch)


def test_nested_dict_batches(module):
    obs = torch.randn(2, 3)
    batch = NestedDict({"obs": {"observation": obs, "action_mask": torch.tensor([[0, 1, 1, 1]] * 2)}})
    got = module._forward_exploration(batch)["action_dist_inputs"]
    expected = base_logits(module, "_forward_exploration", obs)
    assert torch.equal(got[:, 0], expected[:, 0] + FLOAT_MIN) and torch.equal(got[:, 1:], expected[:, 1:])


def test_observations_without_mask_or_dictionary_run_unmasked(module):
    obs = torch.randn(2, 3)
    expected = base_logits(module, "_forward_inference", obs)
    bare = {"obs": obs}
    assert torch.equal(module._forward_inference(bare)["action_dist_inputs"], expected)
    assert bare["obs"] is obs
    no_mask = {"obs": {"observation": obs}}
    assert torch.equal(module._forward_inference(no_mask)["action_dist_inputs"], expected)
    assert no_mask["obs"] is obs
    # a batch that already went through a pass holds the bare observation: unmasked
    batch = {"obs": {"observation": obs, "action_mask": torch.zeros(2, 4).index_fill_(1, torch.tensor([0]), 1)}}
    module._forward_inference(batch)
    assert torch.equal(module._forward_inference(batch)["action_dist_inputs"], expected)


def test_extra_positional_arguments(module):
    obs = torch.randn(2, 3)
    mask = torch.tensor([[1, 0, 1, 1]] * 2)
    for name in ("_forward_train", "_forward_exploration"):
        plain = getattr(module, name)({"obs": {"observation": obs, "action_mask": mask}})
        extra = getattr(module, name)({"obs": {"observation": obs, "action_mask": mask}}, "extra", 3)
        assert torch.equal(plain["action_dist_inputs"], extra["action_dist_inputs"])
    with pytest.raises(TypeError):
        module._forward_inference({"obs": obs}, "extra")


# ---------------------------------------- the masking function on its own ---

@pytest.fixture(params=[sn, snc], ids=["skill_net", "skill_net_coordinated"])
def mod(request):
    return request.param


class Recorder:
    """A forward pass that returns fixed logits and records what it was given."""

    def __init__(self, logits):
        self.logits = logits
        self.calls = []

    def __call__(self, batch, **kwargs):
        self.calls.append((batch["obs"], kwargs))
        return {"action_dist_inputs": self.logits, "vf_preds": torch.zeros(len(self.logits))}


def test_mask_function_exact_values_and_identity(mod):
    fwd = Recorder(torch.tensor([[2.0, 5.0, -1.0]]))
    obs = torch.ones(1, 2)
    out = mod.mask_forward_fn_torch(fwd, {"obs": {"observation": obs, "action_mask": torch.tensor([[1, 0, 1]])}},
                                    explore=True)
    expected = torch.tensor([[2.0, 5.0, -1.0]]) + torch.tensor([[0.0, FLOAT_MIN, 0.0]])
    assert torch.equal(out["action_dist_inputs"], expected)
    assert fwd.calls == [(obs, {"explore": True})]
    assert list(out) == ["action_dist_inputs", "vf_preds"]


@pytest.mark.parametrize("obs_entry", [
    torch.ones(1, 2),
    {"observation": torch.ones(1, 2)},
    {"observation": torch.ones(1, 2), "action_mask": torch.zeros(1, 3)},
], ids=["bare", "no-mask", "all-zero"])
def test_mask_function_passes_keywords_and_returns_outputs_untouched(mod, obs_entry):
    logits = torch.tensor([[0.5, 1.5, 2.5]])
    fwd = Recorder(logits)
    out = mod.mask_forward_fn_torch(forward_fn=fwd, batch={"obs": obs_entry}, flag=1, other="x")
    assert out["action_dist_inputs"] is logits
    assert fwd.calls[0][1] == {"flag": 1, "other": "x"}


def test_mask_function_argument_errors(mod):
    with pytest.raises(TypeError):
        mod.mask_forward_fn_torch(Recorder(torch.ones(1, 1)))
    with pytest.raises(TypeError):
        mod.mask_forward_fn_torch(Recorder(torch.ones(1, 1)), {"obs": torch.ones(1)}, "extra")


LINE2 = "{'action_mask': Box(0.0, 1.0, shape=(self.action_space.n,)),'observation': <observation_space>}"


@pytest.mark.parametrize("obs_entry, message", [
    ({"observation": 1}, "Action mask not found in observation. This model requires the environment to provide "
                         "observations that include an action mask (i.e. an observation space of the Dict space "
                         "type that looks as follows: \n" + LINE2),
    ({}, "Action mask not found in observation."),
    ({"action_mask": 1}, "Observations not found in observation. This model requires the environment to provide "
                         "observations that include a  (i.e. an observation space of the Dict space type that "
                         "looks as follows: \n" + LINE2),
])
def test_check_batch_refuses_missing_entries(mod, obs_entry, message):
    with pytest.raises(ValueError) as err:
        mod._check_batch({"obs": obs_entry})
    assert str(err.value).startswith(message)


def test_check_batch_accepts_a_full_observation(mod):
    batch = {"obs": {"observation": 1, "action_mask": 2}}
    assert mod._check_batch(batch=batch) is None
    assert batch == {"obs": {"observation": 1, "action_mask": 2}}


# ------------------------------------------------------- inside RLlib PPO ---

@pytest.fixture(scope="module")
def trained(ray_session):
    from harness.masked_ppo import single_agent_config

    algo = single_agent_config(n_actions=5).build()
    results = [algo.train() for _ in range(3)]
    yield algo, results
    algo.stop()


def test_ppo_trains_and_never_samples_a_masked_action(trained):
    algo, results = trained
    env = algo.workers.local_worker().env
    # the environment raises on a forbidden action; it saw several hundred allowed ones
    assert env.masked_actions == 0 and env.actions_taken >= 600
    assert all(math.isfinite(r["episode_reward_mean"]) for r in results)
    assert type(algo.get_policy().model) is sn.TorchActionMask

    batch = algo.workers.local_worker().sample().policy_batches["default_policy"]
    masks = np.asarray(batch["obs"]["action_mask"])
    actions = np.asarray(batch["actions"])
    assert len(actions) >= 100
    assert masks[np.arange(len(actions)), actions].all()


def test_trained_policy_respects_masks_when_computing_actions(trained):
    algo, _ = trained
    rng = np.random.default_rng(0)
    for _ in range(50):
        mask = (rng.random(5) < 0.4).astype(np.int8)
        mask[rng.integers(5)] = 1
        obs = {"observation": rng.random(5).astype(np.float32), "action_mask": mask}
        for explore in (True, False):
            action = algo.compute_single_action(obs, explore=explore)
            assert mask[action] == 1


def test_ppo_with_a_rollout_worker_process(ray_session):
    from harness.masked_ppo import single_agent_config

    algo = single_agent_config(n_actions=4).rollouts(num_rollout_workers=1).build()
    try:
        algo.train()
        remote = algo.workers.foreach_worker(
            lambda w: (type(w.get_policy().model).__qualname__, w.env.masked_actions, w.env.actions_taken),
            local_worker=False)
    finally:
        algo.stop()
    [(module_class, masked, taken)] = remote
    assert module_class == "TorchActionMask" and masked == 0 and taken >= 200


# ------------------------------------------- the module's action distribution ---

def test_discrete_actions_get_the_same_distribution_built_lean(module):
    from ray.rllib.models.torch.torch_distributions import TorchCategorical

    assert module.get_exploration_action_dist_cls() is sn._LeanCategorical
    assert issubclass(sn._LeanCategorical, TorchCategorical)
    logits = torch.tensor([[0.3, -1.2, FLOAT_MIN, 2.0], [1.0, 1.0, 1.0, 1.0]])
    lean, full = sn._LeanCategorical.from_logits(logits), TorchCategorical.from_logits(logits)
    other = TorchCategorical.from_logits(torch.zeros(2, 4))
    actions = torch.tensor([0, 3])
    assert torch.equal(lean.logp(actions), full.logp(actions))
    assert torch.equal(lean.entropy(), full.entropy())
    assert torch.equal(lean.kl(other), full.kl(other))
    torch.manual_seed(5)
    drawn = lean.sample(sample_shape=(200,))
    torch.manual_seed(5)
    assert torch.equal(drawn, full.sample(sample_shape=(200,)))  # same draws from the same generator
    assert not (drawn[:, 0] == 2).any()  # the masked action is never drawn
    assert torch.equal(lean.one_hot.probs, full.one_hot.probs)  # made when asked for
    assert torch.equal(lean.to_deterministic().sample(), torch.tensor([3, 0]))
    with pytest.raises(AssertionError, match="Exactly one"):
        sn._LeanCategorical()


def test_box_actions_keep_the_catalogs_distribution():
    mod = sn.TorchActionMask(make_config(OBS, action_space=gym.spaces.Box(-1.0, 1.0, (2,), np.float32)))
    assert mod.action_dist_cls is PPOCatalog.get_action_dist_cls(mod.config.get_catalog(), framework="torch")


def test_train_and_eval_reach_every_submodule():
    class OwnTrain(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.inner = torch.nn.Linear(1, 1)
            self.modes = []

        def train(self, mode=True):
            self.modes.append(mode)
            return super().train(mode)

    mod = sn.TorchActionMask(make_config({"observation": OBS, "action_mask": MASK}))
    mod.extra = OwnTrain()
    mod.gap = None  # an empty slot, as torch allows
    assert mod.eval() is mod
    assert not any(m.training for m in mod.modules()) and mod.extra.modes == [False]
    mod.encoder.train()  # one branch flipped from outside
    mod.eval()
    assert not any(m.training for m in mod.modules()) and mod.extra.modes == [False, False]
    mod.train()
    assert all(m.training for m in mod.modules()) and mod.extra.modes[-1] is True
    with pytest.raises(ValueError, match="boolean"):
        mod.train(1)


def test_inference_call_skips_spec_checks_but_not_the_mask(trained):
    algo, _ = trained
    policy = algo.get_policy()
    module = policy.model
    assert module.input_specs_exploration() is None and module.output_specs_inference() is None
    mask = np.zeros((64, 5), np.int8)
    mask[:, 2] = 1
    mask[::2, 4] = 1
    obs = {"observation": np.random.default_rng(0).uniform(-1, 1, (64,) + module.config.observation_space.shape)
           .astype(np.float32), "action_mask": mask}
    for explore in (True, False):
        actions, _, fetches = policy.compute_actions_from_input_dict(input_dict={"obs": obs}, explore=explore)
        assert mask[np.arange(64), actions].all()
    assert (fetches["action_dist_inputs"][mask == 0] <= FLOAT_MIN / 2).all()
