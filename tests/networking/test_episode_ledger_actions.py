"""Choosing, coercing and flattening the training action of a step."""
import gymnasium.spaces as gym
import numpy as np
import pytest
import vexor_core.spaces as z

from vexor_train.networking import episode_ledger as el
from vexor_train.networking.episode_ledger import EpisodeLedger

extract = EpisodeLedger._extract_action
coerce = EpisodeLedger._coerce_action_to_space
flatten = EpisodeLedger._flatten_action_for_rllib


@pytest.fixture(params=["outside", "gymnasium"])
def lib(request):
    return z if request.param == "outside" else gym


@pytest.mark.parametrize("skill, expected", [
    ({"top_selector_action": 2, "action": [0.3, 0.7]}, 2),
    ({"top_selector_action": None, "action": 4, "result": {"top_selector_action": 1}}, 4),
    ({"result": {"action": 3}}, 3),
    ({"action": None, "result": {"action": 3}}, None),
    ({"result": {"top_selector_action": 0, "action": 5}}, 0),
    ({"result": 7}, None),
    ({}, None),
])
def test_choosing_the_action(skill, expected):
    assert extract(skill) == expected


@pytest.mark.parametrize("action, expected", [
    (np.float32(0.25), 0.25),
    ([1, 2], [1, 2]),
    ("left", "left"),
    ({"a": 1}, {"a": 1}),
])
def test_shaping_without_a_space(action, expected):
    result = extract({"action": action})
    assert result == expected and type(result) is type(expected)


def test_array_without_a_space_is_returned_as_is():
    a = np.array([1, 2])
    assert extract({"action": a}) is a


@pytest.mark.parametrize("action, expected", [
    (7, 4), (-2, 0), (2.9, 2), ([3], 3), ([[1]], 1), (True, 1), (np.float64(3.5), 3), ("2", 2),
])
def test_discrete_coercion(lib, action, expected):
    result = coerce(action, lib.Discrete(5))
    assert result == expected and type(result) is int
    extracted = extract({"action": action}, lib.Discrete(5))
    assert isinstance(extracted, np.ndarray) and extracted.shape == () and extracted.dtype == np.int64
    assert int(extracted) == expected


@pytest.mark.parametrize("action, error", [
    ([0, 1, 0, 0, 0], ValueError), ([], ValueError), (float("nan"), ValueError), ("x", ValueError),
])
def test_discrete_coercion_failures(lib, action, error):
    with pytest.raises(error):
        coerce(action, lib.Discrete(5))


def test_box_coercion(lib):
    space = lib.Box(-1.0, 1.0, (2,), np.float32)
    for action in ([3, -0.5], [[3, -0.5]], np.array([3.0, -0.5])):
        result = coerce(action, space)
        assert result.dtype == np.float32 and result.tolist() == [1.0, -0.5]
    assert np.isnan(coerce([float("nan"), 0], space)[0])
    with pytest.raises(ValueError):
        coerce([1, 2, 3], space)
    int_box = lib.Box(0, 10, (2,), np.int64)
    assert coerce([2.7, 12], int_box).tolist() == [2, 10]


def test_multi_discrete_and_multi_binary_keep_out_of_range_components(lib):
    md = coerce([5, -1], lib.MultiDiscrete([3, 4]))
    assert md.tolist() == [5, -1] and md.dtype == np.int64
    mb = extract({"action": [1, 0, 1]}, lib.MultiBinary(3))
    assert mb.tolist() == [1, 0, 1] and mb.dtype == np.int8
    assert flatten([[1, 0], [0, 1]], lib.MultiBinary([2, 2])).tolist() == [1, 0, 0, 1]


def outside_tuple():
    return z.Tuple((z.Discrete(3), z.Box(0.0, 1.0, (2,), np.float32)))


def test_outside_tuple_is_coerced_and_flattened():
    coerced = coerce((5, [0.5, 9]), outside_tuple())
    assert coerced[0] == 2 and coerced[1].tolist() == [0.5, 1.0]
    result = extract({"action": (5, [0.5, 9])}, outside_tuple())
    assert result.dtype == np.float64 and result.tolist() == [2.0, 0.5, 1.0]
    # A flat array is split by the space before its members are coerced...
    assert extract({"action": np.array([1.0, 0.2, 0.3])}, outside_tuple()).tolist() == pytest.approx([1, 0.2, 0.3])
    # ...while a list is paired member by member.
    with pytest.raises(ValueError):
        extract({"action": [1, 0.2, 0.3]}, outside_tuple())
    # Fewer members than the space: only the pairs present.
    assert flatten((1,), outside_tuple()).tolist() == [1]
    with pytest.raises(ValueError):
        extract({"action": (1,)}, z.Tuple(()))  # nothing to concatenate


def test_outside_dict_drops_unknown_and_missing_members():
    space = z.Dict({"move": z.Box(-1.0, 1.0, (2,), np.float32), "pick": z.Discrete(3), "bits": z.MultiBinary(2)})
    action = {"pick": 7, "move": [0.5, 4], "extra": 1}
    coerced = coerce(action, space)
    assert list(coerced) == ["move", "pick"] and coerced["pick"] == 2
    flat = extract({"action": action}, space)
    assert flat.dtype == np.float64 and flat.tolist() == [0.5, 1.0, 2.0]
    full = extract({"action": {"bits": [1, 0], "move": [0, 0], "pick": 1}}, space)
    assert full.tolist() == [1.0, 0.0, 0.0, 0.0, 1.0]
    assert action == {"pick": 7, "move": [0.5, 4], "extra": 1}  # never modified
    split = extract({"action": np.array([1, 0, 0.5, -0.5, 2])}, space)
    assert split.tolist() == [1.0, 0.0, 0.5, -0.5, 2.0]


def test_flat_layout_types():
    assert flatten(2, z.Discrete(3)).dtype == np.int64
    small = flatten(([1, 0], [1, 0]), z.Tuple((z.MultiBinary(2), z.Box(0, 1, (2,), np.float32))))
    assert small.dtype == np.float32
    ints = flatten((1, [1, 0]), z.Tuple((z.Discrete(2), z.MultiDiscrete([2, 2]))))
    assert ints.dtype == np.int64 and ints.tolist() == [1, 1, 0]


def test_gymnasium_composites():
    space = gym.Tuple((gym.Discrete(3), gym.Discrete(4)))
    result = extract({"action": (5, 1)}, space)
    assert result.tolist() == [2, 1] and result.dtype == np.int64
    mixed = gym.Dict({"a": gym.Discrete(2), "b": gym.Box(0, 1, (2,))})
    assert isinstance(extract({"action": {"a": 1, "b": [0, 2]}}, mixed), dict)
    assert flatten({"a": 1, "b": [0, 2]}, mixed).tolist() == [1.0, 0.0, 1.0]
    with pytest.raises(AttributeError):
        coerce(np.array([1, 2]), space)  # Gymnasium's composites cannot split a flat action


def test_unrecognised_space_and_missing_libraries(monkeypatch):
    text = gym.Text(5)
    assert coerce("abc", text) == "abc"
    assert flatten([[1, 2], [3, 4]], text).tolist() == [1, 2, 3, 4]
    monkeypatch.setattr(el, "zantrel_spaces", None)
    assert coerce(7, z.Discrete(5)) == 7
    assert flatten([[1, 2], [3, 4]], z.Discrete(5)).tolist() == [1, 2, 3, 4]
    unchanged = extract({"action": 7}, z.Discrete(5))
    assert unchanged.shape == () and int(unchanged) == 7
    assert extract({"action": {"a": 1}}, outside_tuple()) == {"a": 1}  # no flattening either


def test_policy_samples():
    led = EpisodeLedger("ep")
    led.add_sim_data(0, {"x": 1})
    led.add_skill_data(0, {"action": None, "result": {"action": 1}})
    led.add_skill_data(1, {"action": 1})  # not joined
    assert led.has_policy_samples() is False
    led.add_sim_data(2, {"x": 1})
    led.add_skill_data(2, {"result": {"top_selector_action": "go"}})
    assert led.has_policy_samples() is True
