"""The stand-in space library: JSON form, flat layout, masks, batches."""
import json
import math
import warnings

import gymnasium
import numpy as np
import pytest
import torch

import vexor_core.spaces as z

NESTED = z.Dict([
    ("pos", z.Box(-1.0, 1.0, (2,), np.float32)),
    ("pick", z.Discrete(3)),
    ("combo", z.Tuple([z.MultiDiscrete([2, 3]), z.MultiBinary(2)])),
    ("label", z.Text(8)),
])


def test_json_round_trip_keeps_kinds_bounds_and_member_order():
    text = json.dumps(z.to_json(NESTED))
    back = z.from_json(json.loads(text))
    assert list(back.spaces) == ["pos", "pick", "combo", "label"]
    assert back == NESTED and all(isinstance(s, z.Space) for s in back.spaces.values())
    assert z.from_json(text) == NESTED  # JSON text is accepted too


@pytest.mark.parametrize("obj, expected", [
    ({"type": "Box", "low": 0, "high": 5, "shape": [3]}, z.Box(0.0, 5.0, (3,), np.float32)),
    ({"type": "Box", "low": "-inf", "high": "Infinity", "shape": [2]}, z.Box(-np.inf, np.inf, (2,), np.float32)),
    ({"type": "Box"}, z.Box(0.0, 1.0, (), np.float32)),
    ({"type": "Discrete"}, z.Discrete(2)),
    ({"type": "Discrete", "n": 4, "start": 1}, z.Discrete(4, start=1)),
    ({"type": "MultiDiscrete"}, z.MultiDiscrete([2, 2])),
    ({"type": "MultiBinary", "n": 3}, z.MultiBinary(3)),
])
def test_from_json_defaults_and_scalar_bounds(obj, expected):
    assert z.from_json(obj) == expected


def test_infinite_bounds_survive_python_json():
    space = z.Box(-np.inf, np.inf, (2,), np.float32)
    assert z.from_json(json.loads(json.dumps(space.to_json()))) == space


@pytest.mark.parametrize("obj, where", [
    ({"type": "box"}, "space.type"),
    ({"n": 3}, "space.type"),
    ({"type": "Box", "dtype": "float99"}, "space.dtype"),
    ({"type": "Box", "low": "lots"}, "space.low"),
    ({"type": "Dict", "spaces": {"a": {"type": "Tuple", "spaces": [{"type": "Nope"}]}}}, "space.spaces.a.spaces[0].type"),
    ({"type": "Tuple", "spaces": {"a": 1}}, "space.spaces"),
    ([1, 2], "space"),
])
def test_bad_descriptions_name_the_field(obj, where):
    with pytest.raises(ValueError, match=f"^{where.replace('[', '.').replace(']', '.')}"):
        z.from_json(obj)


def test_flat_layout_of_nested_samples():
    space = z.Dict([("pos", z.Box(-1.0, 1.0, (2,))), ("pick", z.Discrete(3)), ("md", z.MultiDiscrete([2, 3]))])
    flat = space.flatten()
    vec = space.flatten_sample({"md": [1, 2], "pick": 2, "pos": [0.5, -0.5]})
    assert flat.shape == (space.size,) == vec.shape == (10,)
    assert vec.tolist() == [0.5, -0.5, 0, 0, 1, 0, 1, 0, 0, 1]
    assert flat.contains(vec) and (flat.low[:2] == -1).all() and (flat.high == 1).all()
    # A mask space keeps its 0/1 bounds flattened, so samples of it are masks.
    mask = z.Discrete(4).get_action_mask_space().flatten()
    assert (mask.low == 0).all() and (mask.high == 1).all()
    with pytest.raises(ValueError):
        space.flatten_sample({"md": [1, 3], "pick": 2, "pos": [0, 0]})  # 3 is out of range
    with pytest.raises(KeyError):
        space.flatten_sample({"pick": 2, "pos": [0, 0]})


BOX = z.Box(-1.0, 1.0, (2,), np.float32)
OBS = z.Dict([("observation", z.Box(-np.inf, np.inf, (3,), np.float32)),
              ("action_mask", z.Box(0, 1, (2,), np.int8))])
# Per-element bounds over two dimensions, integers at the edge of what a
# double holds, and a box too wide for the element-wise path.
GRID = z.Box(np.array([[0.0, -1.0], [-np.inf, 2.0]], np.float32),
             np.array([[1.0, 0.0], [0.0, np.inf]], np.float32))
BIG_INT = z.Box(2**62, 2**62 + 1, (2,), np.int64)
WIDE = z.Box(-1.0, 1.0, (40,), np.float32)


@pytest.mark.parametrize("space, value", [
    (BOX, np.array([0.5, -1.0], np.float32)),
    (BOX, np.array([0.5, 1.5], np.float32)),       # above the bound
    (BOX, np.array([-1.5, 0.0], np.float32)),      # below the bound
    (BOX, np.array([np.nan, 0.0], np.float32)),    # NaN lies in no interval
    (BOX, np.array([0.5, 0.5], np.float64)),       # float64 does not cast safely to float32
    (BOX, np.array([0, 1], np.int8)),              # int8 does
    (BOX, np.array([[0.5, 0.5]], np.float32)),     # a batch of one is not a sample
    (BOX, [0.5, 0.5]),                             # a list is cast as Gymnasium casts it
    (BOX, "text"),
    (OBS, {"observation": np.zeros(3, np.float32), "action_mask": np.ones(2, np.int8)}),
    (OBS, {"observation": np.full(3, -np.inf, np.float32), "action_mask": np.ones(2, np.int8)}),
    (OBS, {"observation": np.zeros(3, np.float32), "action_mask": np.array([1, 2], np.int8)}),
    (OBS, {"observation": np.zeros(3, np.float32)}),
    (OBS, {"observation": np.zeros(3, np.float32), "action_mask": np.ones(2, np.int8), "extra": 1}),
    (OBS, [np.zeros(3, np.float32), np.ones(2, np.int8)]),
    (GRID, np.array([[1.0, -1.0], [-1e30, 2.0]], np.float32)),
    (GRID, np.array([[0.5, 0.5], [0.0, 3.0]], np.float32)),   # one element past its own bound
    (GRID, np.array([[0.5, -0.0], [-0.0, np.inf]], np.float32)),
    (BIG_INT, np.array([2**62, 2**62 + 1], np.int64)),
    (BIG_INT, np.array([2**62, 2**62 + 2], np.int64)),        # one past: no rounding through doubles
    (WIDE, np.zeros(40, np.float32)),
    (WIDE, np.r_[np.zeros(39), 2.0].astype(np.float32)),
])
def test_contains_answers_as_gymnasium_does(space, value):
    base = gymnasium.spaces.Dict if isinstance(space, z.Dict) else gymnasium.spaces.Box
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert space.contains(value) is base.contains(space, value)


def test_flat_sample_is_a_new_float32_vector():
    sample = {"pos": np.array([0.25, 0.5], np.float32)}
    flat = z.Dict([("pos", z.Box(-1.0, 1.0, (2,)))]).flatten_sample(sample)
    flat[0] = 9.0
    assert flat.dtype == np.float32 and sample["pos"][0] == 0.25
    pair = z.Tuple([z.Discrete(2), z.Box(0.0, 1.0, (1,), np.float64)])
    assert pair.flatten_sample((1, np.array([0.5]))).tolist() == [0.0, 1.0, 0.5]
    assert pair.flatten_sample((1, np.array([0.5]))).dtype == np.float32
    with pytest.raises(ValueError, match="needs 2 members, got 1"):
        pair.flatten_sample((1,))


def test_coerce_sample_makes_valid_samples():
    space = z.Tuple([z.Discrete(3), z.Box(-1.0, 1.0, (2,)), z.MultiBinary(2), z.MultiDiscrete([2, 4])])
    out = space.coerce_sample([7, [3.0, -0.5], [5, 0], [9, -1]])
    assert space.contains(out)
    assert out[0] == 2 and out[1].tolist() == [1.0, -0.5] and out[2].tolist() == [1, 0] and out[3].tolist() == [1, 0]


def test_masks_fit_and_no_action_masks():
    action = z.Dict([("a", z.Discrete(3)), ("b", z.Box(-1.0, 1.0, (1,)))])
    assert action.get_action_mask_space() == z.Box(0, 1, (5,), np.int8)
    assert action.fit_mask({"a": [1, 0, 1], "b": [1, 1]}).tolist() == [1, 0, 1, 1, 1]
    assert action.fit_mask([1, 0, 1, 0, 1]).dtype == np.int8
    with pytest.raises(ValueError, match="width 5"):
        action.fit_mask([1, 0, 1])
    nomask = action.get_no_action_mask()
    assert nomask["a"].tolist() == [1, 1, 1] and nomask["b"].tolist() == [1, 1]
    assert z.Text(4).get_no_action_mask() is None


@pytest.mark.parametrize("space, expected", [
    (z.Dict([("a", z.Discrete(2)), ("b", z.MultiDiscrete([2, 2]))]), True),
    (z.Tuple([z.Discrete(2), z.Box(0.0, 1.0, (1,))]), False),
    (z.Tuple([z.Tuple([z.MultiBinary(2)])]), True),
])
def test_has_only_discrete_subspaces(space, expected):
    assert space.has_only_discrete_subspaces() is expected


def test_batch_dims_and_unflatten():
    space = z.Dict([("a", z.Discrete(3)), ("b", z.Box(-1.0, 1.0, (2,)))])
    batched = space.expand_dims_of_batch({"a": np.array(2), "b": torch.zeros(2)})
    assert batched["a"].shape == (1,) and tuple(batched["b"].shape) == (1, 2)
    back = space.unbatch_sample({"a": np.array([2]), "b": torch.ones(1, 2)})
    assert back["a"] == 2 and back["b"].tolist() == [1.0, 1.0]
    assert space.unflatten_sample([1, 0.5, -0.5])["b"].tolist() == [0.5, -0.5]
    assert z.Box(0.0, 1.0, (2,)).unflatten_sample([0.1, 0.2]).shape == (2,)


def test_unflatten_action_batch_splits_rows_per_member():
    space = z.Tuple([z.Discrete(3), z.Box(-1.0, 1.0, (2,))])
    structured, widths = z.unflatten_action_batch(space, torch.tensor([[2.0, 0.1, 0.2], [0.0, 0.3, 0.4]]))
    assert widths == [1, 2]
    assert structured[0].tolist() == [2.0, 0.0] and tuple(structured[1].shape) == (2, 2)
    single, _ = z.unflatten_action_batch(z.Dict([("k", z.Discrete(2))]), torch.tensor([1.0, 0.0]))
    assert single["k"].tolist() == [1.0, 0.0]
    with pytest.raises(ValueError, match="columns"):
        z.unflatten_action_batch(space, torch.zeros(2, 5))
    # A categorical distribution over the discrete member accepts the column.
    dist = torch.distributions.Categorical(logits=torch.zeros(2, 3))
    assert torch.allclose(dist.log_prob(structured[0]), torch.full((2,), -math.log(3)))


def test_convert_to_vexor_space():
    gym = gymnasium.spaces
    converted = z.convert_to_vexor_space(gym.Dict({"a": gym.Box(0, 1, (2,)), "b": gym.Tuple([gym.Discrete(2)])}))
    assert isinstance(converted, z.Dict) and isinstance(converted["b"][0], z.Discrete)
    assert converted.get_action_mask_space().shape == (6,)
    same = z.Discrete(2)
    assert z.convert_to_vexor_space(same) is same
    with pytest.raises(ValueError):
        z.convert_to_vexor_space(gym.Graph(gym.Box(0, 1, (1,)), None))


def test_contains_reads_bounds_changed_in_place():
    space = z.Dict([("pos", z.Box(0.0, 4.0, (2,), np.float32)), ("grid", z.Box(0, 3, (2, 2), np.int64))])
    sample = {"pos": np.array([3.0, 1.0], np.float32), "grid": np.array([[0, 1], [2, 3]], np.int64)}
    assert space.contains(sample)
    space["pos"].high[0] = 2.0
    assert not space.contains(sample)
    space["pos"].high[0] = 4.0
    space["grid"].low[1, 1] = 4
    assert not space.contains(sample)
    space["grid"].low[...] = -1
    assert space.contains(sample)


@pytest.mark.parametrize("mask", [
    np.array([0, 1, 2, -1], np.int8),
    np.array([0.0, -0.0, np.nan, 0.5], np.float64),
    np.array([True, False, True, False]),
    np.array([0, 1j, 0, 2], np.complex64),
    np.array([[1, 0], [0, 1]], np.uint8),
    np.array([None, 0, "x", 1], dtype=object),
    [1, 0, 0.0, True],
])
def test_fitted_masks_are_the_nonzero_entries_as_int8(mask):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = (np.asarray(mask).reshape(-1) != 0).astype(np.int8)
    fitted = z.Discrete(4).fit_mask(mask)
    assert fitted.dtype == np.int8 and fitted.tolist() == expected.tolist()
    if isinstance(mask, np.ndarray):
        assert not np.shares_memory(fitted, mask)
