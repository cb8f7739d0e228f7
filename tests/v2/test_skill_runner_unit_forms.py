"""Action coercion, mask flattening, policy input and unbatching of the skill
runner unit: pure operations on their arguments."""
import gymnasium as gym
import numpy as np
import pytest
import torch

import vexor_core.spaces as vs
from vexor_train.v2.skill_runner_unit import SkillRunnerUnit, _safe_keys


@pytest.fixture
def unit():
    # These operations read no state: a bare instance is enough.
    return SkillRunnerUnit.__new__(SkillRunnerUnit)


def same(a, b):
    if isinstance(a, dict):
        return isinstance(b, dict) and list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, tuple):
        return isinstance(b, tuple) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    return type(a) is type(b) and a == b


# ---------------------------------------------------------------- coercion ---

BOX22 = vs.Box(-1.0, 1.0, (2, 2), np.float32)


@pytest.mark.parametrize("space, action, expected", [
    (vs.Discrete(3), np.array([2.7]), 2),
    (vs.Discrete(3), np.array([0.1, 0.7, 0.2]), 1),
    (vs.Discrete(3), [0.5, 0.9, 0.9], 1),                  # ties: lowest index
    (vs.Discrete(3), np.array([0.1, 9.0, 0.7, 0.3, 0.2, 0.5])[::2], 1),  # a strided view of scores
    (vs.Discrete(3), [], 0),
    (vs.Discrete(3), 3.0, 3),                              # no clipping into the space
    (vs.Discrete(3), -1.5, -1),                            # truncation toward zero
    (vs.Discrete(3), True, 1),
    (gym.spaces.Discrete(5), np.array([[0, 4], [1, 2]], np.int64), 1),
    (vs.MultiDiscrete([3, 3]), [1.9, 0.2], np.array([1, 0], np.int64)),
    (vs.MultiDiscrete([3, 3]), [7, -2], np.array([7, -2], np.int64)),
    (vs.MultiBinary(3), [1.0, 0.0, 1.0], np.array([1, 0, 1], np.int8)),
    (BOX22, [0.5, 2.0, -3.0, 0.0], np.array([[0.5, 1.0], [-1.0, 0.0]], np.float32)),
    (vs.Box(0, 5, (2,), np.int64), [0.9, 7.5], np.array([0, 5], np.int64)),
    (vs.Tuple((vs.Discrete(2), vs.Discrete(2))), [0.2, 0.8], (0, 0)),
    (vs.Tuple((vs.Discrete(2), vs.Discrete(2))), (1, 0, 1), (1, 0)),
    (vs.Dict({"a": vs.Discrete(2), "b": vs.Discrete(3)}), {"b": 2.2, "c": 9}, {"b": 2}),
    (vs.Text(4), "abc", "abc"),
    (None, [1, 2], [1, 2]),
])
def test_coercion_into_each_kind_of_space(unit, space, action, expected):
    assert same(unit._coerce_action_to_space(action, space), expected)


def test_flat_action_is_unflattened_by_composite_spaces(unit):
    space = vs.Tuple((vs.Discrete(3), vs.Box(-1.0, 1.0, (2,), np.float32)))
    flat = np.array([2.0, 0.5, 4.0])
    got = unit._coerce_action_to_space(flat, space)
    assert isinstance(got, tuple) and got[0] == 2
    assert same(got[1], np.array([0.5, 1.0], np.float32))

    dspace = vs.Dict({"a": vs.Discrete(3), "b": vs.Box(-1.0, 1.0, (1,), np.float32)})
    got = unit._coerce_action_to_space(np.array([1.0, -5.0]), dspace)
    assert list(got) == ["a", "b"] and got["a"] == 1 and same(got["b"], np.array([-1.0], np.float32))


def test_composite_spaces_that_cannot_unflatten_return_the_action(unit):
    class Raising(vs.Dict):
        def unflatten_sample(self, flat):
            raise ValueError("no layout")

    flat = np.array([1.0, 0.0])
    assert unit._coerce_action_to_space(flat, Raising({"a": vs.Discrete(2)})) is flat
    plain_tuple = gym.spaces.Tuple((gym.spaces.Discrete(2),))
    assert unit._coerce_action_to_space(flat, plain_tuple) is flat
    # A Gymnasium Dict has no unflatten_sample: the numeric action holds no member names.
    assert unit._coerce_action_to_space(flat, gym.spaces.Dict({"a": gym.spaces.Discrete(2)})) == {}


@pytest.mark.parametrize("space, action, error", [
    (vs.Discrete(3), None, TypeError),
    (vs.Discrete(3), float("nan"), ValueError),
    (vs.Discrete(3), [float("nan")], ValueError),
    (vs.Discrete(3), "two", ValueError),
    (BOX22, [0.1, 0.2, 0.3], ValueError),
])
def test_actions_that_cannot_be_coerced_raise(unit, space, action, error):
    with pytest.raises(error):
        unit._coerce_action_to_space(action, space)


# ------------------------------------------------------------ mask flattening ---

@pytest.mark.parametrize("mask, expected", [
    ({"x": np.array([1, 0]), "y": 1}, [1, 0, 1]),
    ({"y": 1, "x": np.array([1, 0])}, [1, 1, 0]),
    ({}, []), ((), []), ([], []),
    (1, [1]),
    (np.arange(6).reshape(2, 3), [0, 1, 2, 3, 4, 5]),
    ([np.array([1, 1]), (0, 1), {"k": [1, 0]}], [1, 1, 0, 1, 1, 0]),
    ([1, 0, 1], [1, 0, 1]),
    (True, [1]),
])
def test_mask_flattening(unit, mask, expected):
    got = unit._flatten_action_mask(mask)
    assert got.dtype == np.float32 and got.ndim == 1
    assert got.tolist() == expected


def test_mask_flattening_of_null_and_bad_values(unit):
    assert np.isnan(unit._flatten_action_mask(None)).tolist() == [True]
    with pytest.raises(ValueError):
        unit._flatten_action_mask(["yes", "no"])
    # Nested lists are walked member by member, so uneven members join end to end.
    assert unit._flatten_action_mask([[1, 0], [1]]).tolist() == [1, 0, 1]


def deep(levels):
    value = [1.0]
    for _ in range(levels):
        value = [value, [1.0]]
    return value


@pytest.mark.parametrize("operation", ["_flatten_action_mask", "_tensorize_nested_sample"])
def test_endless_nesting_is_a_recursion_error(unit, operation):
    with pytest.raises(RecursionError):
        getattr(unit, operation)(deep(100_000))


# -------------------------------------------------------------- tensorizing ---

def test_tensorizing_keeps_the_nesting(unit):
    flat = unit._tensorize_nested_sample([1, 0, 1])
    assert isinstance(flat, torch.Tensor) and flat.dtype == torch.float32 and flat.shape == (3,)
    pair = unit._tensorize_nested_sample([np.ones(2), np.zeros(3)])
    assert isinstance(pair, list) and [t.shape for t in pair] == [(2,), (3,)]
    scalars = unit._tensorize_nested_sample((1, 0))
    assert isinstance(scalars, tuple) and [t.shape for t in scalars] == [(), ()]
    nested = unit._tensorize_nested_sample({"b": [1, 1], "a": {"c": 0}})
    assert list(nested) == ["b", "a"] and nested["a"]["c"].shape == ()
    assert unit._tensorize_nested_sample({}) == {}
    assert unit._tensorize_nested_sample([]).shape == (0,)


# ------------------------------------------------------------- policy input ---

def policy_unit(mask_space=True, no_mask=True):
    u = SkillRunnerUnit.__new__(SkillRunnerUnit)
    members = {"observation": vs.Box(-1.0, 1.0, (3,), np.float32)}
    if mask_space:
        members["action_mask"] = vs.Box(0, 1, (4,), np.int8)
    u.observation_space = vs.Dict(members)
    u.action_mask_space = members.get("action_mask")
    u.no_action_mask = np.ones(4, np.int8) if no_mask else None
    return u


@pytest.mark.parametrize("mask, mask_space, no_mask, expected_mask", [
    ([1, 0, 1, 0], True, True, [[1, 0, 1, 0]]),
    (None, True, True, [[1, 1, 1, 1]]),        # no mask: the all-allowed mask
    (None, True, False, None),                 # nothing to add
    ([1, 0, 1, 0], False, True, None),         # no mask space: the mask is ignored
])
def test_policy_input_dict(mask, mask_space, no_mask, expected_mask):
    u = policy_unit(mask_space, no_mask)
    sensors = {"observation": np.array([0.1, 0.2, 0.3], np.float32)}
    if mask is not None:
        sensors["action_mask"] = mask
    built = u._build_policy_input_dict(sensors)
    assert list(built) == ["obs"]
    inner = built["obs"]
    assert list(inner) == (["observation"] if expected_mask is None else ["observation", "action_mask"])
    assert inner["observation"].shape == (1, 3) and inner["observation"].dtype == torch.float32
    if expected_mask is not None:
        assert inner["action_mask"].tolist() == expected_mask


def test_policy_input_without_observation_is_a_key_error():
    with pytest.raises(KeyError, match="observation"):
        policy_unit()._build_policy_input_dict({"action_mask": [1, 1, 1, 1]})


# ---------------------------------------------------------------- unbatching ---

class NoUnbatch:
    pass


class RaisingUnbatch:
    def unbatch_sample(self, action):
        raise RuntimeError("cannot")


@pytest.mark.parametrize("space", [None, NoUnbatch(), RaisingUnbatch()])
def test_unbatching_by_the_array_rule(space):
    u = SkillRunnerUnit.__new__(SkillRunnerUnit)
    u.action_space = space
    assert u._unbatch_policy_action(np.ones((1, 3))).shape == (3,)
    two = np.ones((2, 3))
    assert u._unbatch_policy_action(two) is two
    assert u._unbatch_policy_action((1, 2)) == (1, 2)
    with pytest.raises(IndexError):
        u._unbatch_policy_action(np.array(3))


def test_unbatching_by_the_action_space():
    u = SkillRunnerUnit.__new__(SkillRunnerUnit)
    u.action_space = vs.Discrete(4)
    assert int(u._unbatch_policy_action(np.array([2]))) == 2


# ---------------------------------------------------------------- safe keys ---

def test_safe_keys():
    class WithKeys:
        def keys(self):
            return iter(["z", "a"])

    assert _safe_keys(None) == []
    assert _safe_keys(3) == ["<int>"]
    assert _safe_keys({"b": 1, "a": 2}) == ["b", "a"]
    assert _safe_keys(WithKeys()) == ["z", "a"]
    assert _safe_keys([1, 2]) == ["<list>"]
