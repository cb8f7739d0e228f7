"""ONNX export of policies and the check of the exported file in ONNX Runtime."""
import asyncio
import inspect
import logging
import os
import pathlib
import types

import gymnasium as gym
import numpy as np
import onnx
import onnxruntime
import pytest
import torch
from onnx import TensorProto, helper

from vexor_core import spaces as vexor_spaces
from vexor_core.agent.agent import Agent
from vexor_core.agent.skill.skill import Skill
from vexor_core.utils.async_util import async_to_sync
from vexor_train.utils import onnx_aide
from vexor_train.utils.onnx_aide import export_policy_and_skill_to_onnx, validate_onnx_model

LOGGER = "vexor_train.utils.onnx_aide"


def export(policy, skill, agent=None):
    return asyncio.run(export_policy_and_skill_to_onnx(policy, skill, agent))


def io_of(path):
    """(name, element type, shape) of the inputs and outputs of an ONNX file."""
    model = onnx.load(path)

    def describe(values):
        out = []
        for v in values:
            dims = v.type.tensor_type.shape.dim
            assert all(d.HasField("dim_value") for d in dims), "no dynamic dimension expected"
            out.append((v.name, v.type.tensor_type.elem_type, [d.dim_value for d in dims]))
        return out

    return describe(model.graph.input), describe(model.graph.output), model


# ------------------------------------------------------- a trained policy ---

@pytest.fixture(scope="module")
def trained_policy(ray_session):
    from harness.masked_ppo import single_agent_config

    algo = single_agent_config(n_actions=5).build()
    algo.train()
    algo.train()
    yield algo.get_policy()
    algo.stop()


def test_trained_policy_is_exported_checked_and_matched(trained_policy, tmp_path, caplog):
    skill = Skill("drive", checkpoint_uri=str(tmp_path))
    trained_policy.model.train()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert export(trained_policy, skill, Agent("agent", [skill])) is None
    path = tmp_path / "drive.onnx"
    inputs, outputs, model = io_of(path)
    assert inputs == [("observation", TensorProto.FLOAT, [1, 5]), ("action_mask", TensorProto.DOUBLE, [1, 5])]
    assert [name for name, _, _ in outputs] == ["vf_preds", "action_dist_inputs"]
    assert [(o.domain, o.version) for o in model.opset_import if o.domain in ("", "ai.onnx")] == [("", 15)]
    assert len(model.graph.initializer) > 0  # parameters inside the file
    onnx.checker.check_model(model)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Exported model has been tested with ONNXRuntime, and the result match!"]
    assert trained_policy.model.training is False

    # ONNX Runtime agrees with the module on fresh observations and masks
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    rng = np.random.default_rng(1)
    masks = ([1, 1, 1, 1, 1], [0, 1, 0, 0, 1], [0.5, 1, 0.25, 1, 0], [0, 0, 0, 0, 0],
             # every entry fractional: still a mask that allows something
             [0.81, 0.91, 0.61, 0.73, 0.54], [0, 0.3, 0, 0, 0])
    for mask in masks:
        obs = rng.random((1, 5)).astype(np.float32)
        mask = np.asarray([mask], np.float64)
        vf, logits = session.run(["vf_preds", "action_dist_inputs"], {"observation": obs, "action_mask": mask})
        with torch.no_grad():
            ref = trained_policy.model({"obs": {"observation": torch.from_numpy(obs),
                                                "action_mask": torch.from_numpy(mask)}})
        np.testing.assert_allclose(logits, ref["action_dist_inputs"].numpy(), rtol=1e-3, atol=1e-5)
        np.testing.assert_allclose(vf, ref["vf_preds"].numpy(), rtol=1e-3, atol=1e-5)
        if mask.any():
            assert np.argmax(logits) in np.flatnonzero(mask)
        else:  # nothing allowed: the raw logits, as the module gives them
            assert np.all(logits > -1e30)


def test_sampled_mask_forbidding_every_action_still_gives_a_mask_input(trained_policy, tmp_path):
    # The masked network skips masking when nothing is allowed; traced on such
    # a sample, the file would not read its mask at all.
    space = trained_policy.observation_space
    value = {"observation": space["observation"].sample(), "action_mask": np.zeros(5, np.int8)}
    policy = types.SimpleNamespace(observation_space=FixedDict(dict(space.spaces), value),
                                   model=trained_policy.model)
    export(policy, Skill("drive", checkpoint_uri=tmp_path))
    inputs, _, _ = io_of(tmp_path / "drive.onnx")
    assert inputs == [("observation", TensorProto.FLOAT, [1, 5]), ("action_mask", TensorProto.DOUBLE, [1, 5])]
    session = onnxruntime.InferenceSession(str(tmp_path / "drive.onnx"), providers=["CPUExecutionProvider"])
    mask = np.array([[0, 0, 1, 0, 0]], np.float64)
    _, logits = session.run(["vf_preds", "action_dist_inputs"],
                            {"observation": value["observation"][None].astype(np.float32), "action_mask": mask})
    assert np.argmax(logits) == 2


def test_export_traced_on_a_fractional_mask_checks_equal(trained_policy, tmp_path, caplog):
    # The sample the export traces and checks with holds no entry of 1.
    space = trained_policy.observation_space
    value = {"observation": space["observation"].sample(),
             "action_mask": np.array([0.81, 0.91, 0.61, 0.73, 0.54], np.float32)}
    policy = types.SimpleNamespace(observation_space=FixedDict(dict(space.spaces), value),
                                   model=trained_policy.model)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        export(policy, Skill("drive", checkpoint_uri=tmp_path))
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Exported model has been tested with ONNXRuntime, and the result match!"]


def test_export_through_the_sync_bridge_replaces_the_file(trained_policy, tmp_path):
    path = tmp_path / "drive.onnx"
    path.write_bytes(b"stale")
    async_to_sync(export_policy_and_skill_to_onnx)(trained_policy, Skill("drive", checkpoint_uri=tmp_path), None)
    onnx.checker.check_model(onnx.load(path))


class HalfWritingTorch:
    """torch, whose ONNX export writes the first bytes of the file and then
    finds the disk full."""

    def __init__(self):
        self.onnx = types.SimpleNamespace(export=self.export)

    def __getattr__(self, name):
        return getattr(torch, name)

    @staticmethod
    def export(model, args, path, **kwargs):
        with open(path, "wb") as f:
            f.write(b"\x08\x07partial")
        raise OSError(28, "No space left on device")


def test_an_export_that_fails_half_way_leaves_the_earlier_file(trained_policy, tmp_path, monkeypatch):
    export(trained_policy, Skill("drive", checkpoint_uri=tmp_path))
    earlier = (tmp_path / "drive.onnx").read_bytes()
    monkeypatch.setattr(onnx_aide, "torch", HalfWritingTorch())
    with pytest.raises(OSError, match="No space left on device"):
        export(trained_policy, Skill("drive", checkpoint_uri=tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["drive.onnx"]
    assert (tmp_path / "drive.onnx").read_bytes() == earlier


def test_the_tracing_remarks_of_the_export_are_muted_there_only(trained_policy, tmp_path):
    import warnings

    import torch

    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        export(trained_policy, Skill("drive", checkpoint_uri=str(tmp_path)))
        # the caller's own filters are as they were
        warnings.warn("after the export", torch.jit.TracerWarning)
    assert [str(w.message) for w in seen if issubclass(w.category, torch.jit.TracerWarning)] == ["after the export"]


@pytest.mark.parametrize("name", ["../escape", "a/b", "..", "/abs", "x..y"])
def test_skill_names_that_are_not_plain_file_names_are_refused(trained_policy, tmp_path, name):
    ckpt = tmp_path / "ckpt"
    ckpt.mkdir()
    with pytest.raises(ValueError, match="cannot name the ONNX policy file"):
        export(trained_policy, Skill(name, checkpoint_uri=str(ckpt)))
    assert list(tmp_path.rglob("*.onnx")) == []


# ------------------------------------------- input construction, step by step ---

class TinyNet(torch.nn.Module):
    """A policy network that uses both inputs and records what it was given."""

    def __init__(self, obs_width):
        super().__init__()
        self.lin = torch.nn.Linear(obs_width, 2)
        self.seen = []

    def forward(self, sample_input):
        obs = sample_input["obs"]
        self.seen.append({k: v.clone() for k, v in obs.items()})
        o = obs["observation"].reshape(1, -1).float()
        logits = self.lin(o) + obs["action_mask"].reshape(1, -1).sum(-1, keepdim=True)
        return {"vf_preds": logits.sum(-1), "action_dist_inputs": logits}


class FixedDict(gym.spaces.Dict):
    """A dictionary space whose sample is fixed (for checking the mask values)."""

    def __init__(self, spaces, value):
        super().__init__(spaces)
        self.value = value

    def sample(self, mask=None):
        return {k: v.copy() for k, v in self.value.items()}


class ActionSpace:
    def __init__(self, mask_space=None, fail=False, **attrs):
        self._mask_space, self._fail = mask_space, fail
        for k, v in attrs.items():
            setattr(self, k, v)

    def get_action_mask_space(self):
        if self._fail:
            raise RuntimeError("no mask space here")
        return self._mask_space


class UnreadableShape:
    """A mask space whose shape cannot be read (not merely absent)."""

    @property
    def shape(self):
        raise ValueError("shape not settled")


def fake_policy(observation_space, obs_width=3):
    return types.SimpleNamespace(observation_space=observation_space, model=TinyNet(obs_width))


BOX3 = gym.spaces.Box(-1.0, 1.0, (3,), np.float64)


@pytest.mark.parametrize("action_space, mask_shape, log", [
    (ActionSpace(mask_space=gym.spaces.Box(0, 1, (5,))), [1, 5], (logging.DEBUG, "(5,)")),
    (ActionSpace(mask_space=object(), n=4), [1, 4], (logging.DEBUG, "(4,)")),
    (ActionSpace(mask_space=object(), shape=(2, 3)), [1, 2, 3], (logging.DEBUG, "(2, 3)")),
    (ActionSpace(mask_space=object(), size=6), [1, 6], (logging.DEBUG, "6")),
    (ActionSpace(mask_space=object()), [1, 1], (logging.DEBUG, "(1,)")),
    (None, [1, 1], (logging.WARNING, None)),
    (ActionSpace(fail=True), [1, 1], (logging.WARNING, "no mask space here")),
    # only a missing attribute moves on to the next source; a failing one is an error
    (ActionSpace(mask_space=UnreadableShape(), n=4), [1, 1], (logging.WARNING, "shape not settled")),
], ids=["mask-space", "n", "shape", "size", "nothing", "no-action-space", "mask-space-fails",
        "mask-shape-fails"])
def test_mask_derived_from_the_action_space(tmp_path, caplog, action_space, mask_shape, log):
    policy = fake_policy(BOX3)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        export(policy, Skill("drive", action_space=action_space, checkpoint_uri=tmp_path))
    inputs, _, _ = io_of(tmp_path / "drive.onnx")
    # a non-dictionary sample becomes a 32-bit float observation of a batch of one
    assert inputs == [("observation", TensorProto.FLOAT, [1, 3]), ("action_mask", TensorProto.DOUBLE, mask_shape)]
    seen = policy.model.seen[0]
    assert seen["action_mask"].dtype == torch.float64 and torch.all(seen["action_mask"] == 1)

    level, text = log
    messages = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    if level == logging.DEBUG:
        assert (logging.DEBUG,
                f"Created default action_mask with shape {text} (batch expanded) for ONNX export") in messages
    elif text is None:
        assert (logging.WARNING, "Action space not available, using default action_mask shape (1,)") in messages
    else:
        assert (logging.WARNING,
                f"Could not create default action_mask: {text}. Using shape (1,) as fallback.") in messages


@pytest.mark.parametrize("action_space, width", [
    (vexor_spaces.Discrete(7), 7),
    (vexor_spaces.MultiDiscrete([2, 3]), 5),
    (vexor_spaces.Box(-1.0, 1.0, (2,)), 4),
    (vexor_spaces.Dict({"move": vexor_spaces.Discrete(3), "turn": vexor_spaces.MultiDiscrete([2, 2])}), 7),
])
def test_platform_action_space_gives_the_mask_shape(tmp_path, action_space, width):
    export(fake_policy(BOX3), Skill("drive", action_space=action_space, checkpoint_uri=tmp_path))
    inputs, _, _ = io_of(tmp_path / "drive.onnx")
    assert inputs[1] == ("action_mask", TensorProto.DOUBLE, [1, width])


def test_dictionary_sample_keeps_its_types_and_flattens_its_mask(tmp_path):
    value = {"action_mask": np.array([[1, 0, 1], [0, 1, 1]], np.int8), "observation": np.array([[2, 3]], np.int32)}
    space = FixedDict({"action_mask": gym.spaces.Box(0, 1, (2, 3), np.int8),
                       "observation": gym.spaces.Box(0, 9, (1, 2), np.int32)}, value)
    policy = fake_policy(space, obs_width=2)
    export(policy, Skill("drive", checkpoint_uri=tmp_path))
    inputs, _, _ = io_of(tmp_path / "drive.onnx")
    # names follow the inputs whatever the space's key order: observation first
    assert inputs == [("observation", TensorProto.INT32, [1, 1, 2]), ("action_mask", TensorProto.DOUBLE, [1, 6])]
    seen = policy.model.seen[0]
    assert seen["action_mask"].tolist() == [[1.0, 0.0, 1.0, 0.0, 1.0, 1.0]]
    assert seen["observation"].dtype == torch.int32


def test_dictionary_sample_without_mask_uses_the_action_space(tmp_path):
    space = gym.spaces.Dict({"observation": BOX3})
    export(fake_policy(space), Skill("drive", action_space=ActionSpace(n=2, mask_space=object()),
                                      checkpoint_uri=tmp_path))
    inputs, _, _ = io_of(tmp_path / "drive.onnx")
    assert inputs == [("observation", TensorProto.DOUBLE, [1, 3]), ("action_mask", TensorProto.DOUBLE, [1, 2])]


@pytest.mark.parametrize("location, suffix", [(lambda p: str(p), "/drive.onnx"),
                                              (lambda p: pathlib.Path(p), "/drive.onnx"),
                                              (lambda p: str(p) + "/", "//drive.onnx")])
def test_file_place(tmp_path, monkeypatch, location, suffix):
    paths = []
    real_load = onnx.load
    monkeypatch.setattr(onnx_aide.onnx, "load", lambda p, *a, **k: paths.append(p) or real_load(p, *a, **k))
    export(fake_policy(BOX3), Skill("drive", checkpoint_uri=location(tmp_path)))
    assert paths == [str(tmp_path) + suffix]
    assert os.path.exists(tmp_path / "drive.onnx")


def test_missing_directory_fails_the_export(tmp_path):
    with pytest.raises(Exception):
        export(fake_policy(BOX3), Skill("drive", checkpoint_uri=tmp_path / "absent"))


def test_export_is_a_coroutine_function_checking_its_arguments():
    assert asyncio.iscoroutinefunction(export_policy_and_skill_to_onnx)
    assert inspect.iscoroutinefunction(export_policy_and_skill_to_onnx)
    assert str(inspect.signature(export_policy_and_skill_to_onnx)) == "(policy, skill, agent)"
    with pytest.raises(TypeError):
        export_policy_and_skill_to_onnx(None, None)
    with pytest.raises(TypeError):
        export_policy_and_skill_to_onnx(None, None, None, None)
    coro = export_policy_and_skill_to_onnx(policy=None, skill=None, agent=None)
    with pytest.raises(AttributeError):  # nothing ran before it was awaited
        asyncio.run(coro)


# ------------------------------------------------------------- validation ---

def write_model(path, with_mask=True, obs_type=TensorProto.FLOAT):
    """A file whose outputs both equal its observation input."""
    inputs = [helper.make_tensor_value_info("observation", obs_type, [1, 2])]
    if with_mask:
        inputs.append(helper.make_tensor_value_info("action_mask", TensorProto.DOUBLE, [1, 2]))
    graph = helper.make_graph(
        [helper.make_node("Identity", ["observation"], ["vf_preds"]),
         helper.make_node("Identity", ["observation"], ["action_dist_inputs"])],
        "policy", inputs,
        [helper.make_tensor_value_info("vf_preds", obs_type, [1, 2]),
         helper.make_tensor_value_info("action_dist_inputs", obs_type, [1, 2])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 15)])
    model.ir_version = 8
    onnx.save(model, str(path))
    return model


@pytest.mark.parametrize("reference, runtime, match", [
    (1.0, 1.0, True),
    (1.0, 1.0009, True),
    (1.0, 1.002, False),
    (0.00002, 0.0, False),
    (0.0, 0.00002, False),
    (float("nan"), float("nan"), False),
])
def test_tolerances(tmp_path, caplog, reference, runtime, match):
    path = tmp_path / "m.onnx"
    model = write_model(path, obs_type=TensorProto.DOUBLE)
    data = {"observation": np.array([[runtime, 0.5]]), "action_mask": np.ones((1, 2))}
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert validate_onnx_model(model, str(path), data, torch.tensor([[reference, 0.5]],
                                                                          dtype=torch.float64)) is None
    expected = ((logging.DEBUG, "Exported model has been tested with ONNXRuntime, and the result match!") if match
                else (logging.WARNING, "PyTorch and ONNX Runtime results are not equal!"))
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [expected]


def test_file_without_mask_input_is_run_without_the_mask(tmp_path, caplog):
    path = tmp_path / "m.onnx"
    model = write_model(path, with_mask=False)
    data = {"observation": np.array([[1.0, 2.0]], np.float32), "action_mask": np.ones((1, 2))}
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        validate_onnx_model(model, path, data, torch.tensor([[1.0, 2.0]], requires_grad=True))
    assert list(data) == ["observation"]
    assert [r.levelno for r in caplog.records if r.name == LOGGER] == [logging.DEBUG]


def test_failing_runs(tmp_path):
    path = tmp_path / "m.onnx"
    model = write_model(path)
    wrong = np.array([[1.0, 2.0]], np.float64)  # the file wants 32-bit floats
    data = {"observation": wrong, "action_mask": np.ones((1, 2))}
    with pytest.raises(Exception) as second:
        validate_onnx_model(model, str(path), data, torch.zeros(1, 2))
    assert "action_mask" in str(second.value) and list(data) == ["observation"]
    bare = tmp_path / "bare.onnx"
    write_model(bare, with_mask=False)
    with pytest.raises(Exception) as first:  # no mask to drop: the first error as it was
        validate_onnx_model(onnx_model=model, save_path=str(bare), input_data={"observation": wrong},
                            ground_truth=torch.zeros(1, 2))
    assert "Unexpected input data type" in str(first.value)
    with pytest.raises(Exception):
        validate_onnx_model(model, str(tmp_path / "absent.onnx"), {}, torch.zeros(1))
    with pytest.raises(TypeError):
        validate_onnx_model(model, str(path), {})


@pytest.mark.parametrize("name", ["validate_onnx_model", "torch", "np"])
def test_the_module_names_are_read_at_each_export(tmp_path, monkeypatch, name):
    calls = []
    real = getattr(onnx_aide, name)
    if name in ("torch", "np"):
        class Spy:
            def __getattr__(self, attr):
                calls.append(attr)
                return getattr(real, attr)
        monkeypatch.setattr(onnx_aide, name, Spy())
    else:
        monkeypatch.setattr(onnx_aide, name, lambda *a, **k: calls.append(a) or real(*a, **k))
    space = gym.spaces.Dict({"observation": BOX3})
    export(fake_policy(space), Skill("drive", action_space=ActionSpace(n=2, mask_space=object()),
                                      checkpoint_uri=tmp_path))
    assert calls, name
