"""Reading the observation, the reward and the episode-end flags of a step."""
import collections

import numpy as np
import pytest

from vexor_train.networking import episode_ledger as el
from vexor_train.networking.episode_ledger import EpisodeLedger

obs = EpisodeLedger._extract_observation


@pytest.mark.parametrize("skill, expected, flattened", [
    ({"result": {"policy_observation": [[1, 2], [3, 4]], "sensors_filtered": {"observation": [9]}}}, [1, 2, 3, 4],
     False),
    ({"policy_observation": [], "sensors_filtered": {"observation": [9]}}, [], False),
    ({"policy_observation": {"a": 1}, "sensors_filtered": {"observation": [0.5, 1]}}, [0.5, 1], False),
    ({"policy_observation": (7, 8), "sensors_filtered": {"observation": 3}}, [3], False),
    ({"vexor_obs": [], "zantrel_obs": [5]}, [5], False),
    ({"state": np.array([2.5]), "sensors_filtered": {"observation": None}}, [2.5], False),
    ({}, [], True),  # the empty list takes the flattening path
    ({"sensors_filtered": {"observation": []}, "vexor_obs": [1]}, [], True),
    ({"sensors_filtered": {"observation": [1, 2.5, True]}}, [1, 2.5, 1], False),
    ({"sensors_filtered": {"observation": np.arange(6, dtype=np.int64).reshape(2, 3)}}, [0, 1, 2, 3, 4, 5], False),
    ({"sensors_filtered": {"observation": ["1.5", 2]}}, [1.5, 2], False),
    ({"sensors_filtered": {"observation": [1, [2, 3]]}}, [1, 2, 3], True),
    ({"result": {"sensors_filtered": {"observation": {"pos": [1, 2], "vel": np.array([3.0])}}}}, [1, 2, 3], True),
])
def test_observation(skill, expected, flattened, monkeypatch):
    seen = []

    def flatten(value):
        seen.append(value)
        if isinstance(value, dict):
            return np.concatenate([np.asarray(v, dtype=np.float64).reshape(-1) for v in value.values()])
        return np.asarray([1, 2, 3][:len(value) and 3], dtype=np.float64)

    monkeypatch.setattr(el, "flatten_object_numpy", flatten)
    result = obs(skill)
    assert result.dtype == np.float32 and result.ndim == 1
    assert len(seen) == (1 if flattened else 0)
    np.testing.assert_array_equal(result, np.asarray(expected, dtype=np.float32))


@pytest.mark.parametrize("skill, error", [
    (None, TypeError),
    ([], TypeError),
    ({"sensors_filtered": None}, TypeError),
    ({"sensors_filtered": {"observation": ["x"]}}, ValueError),
    ({"policy_observation": [[1, 2], [3]]}, ValueError),
    ({"vexor_obs": np.array([1.0, 2.0])}, ValueError),  # the truth of an array of several elements
])
def test_observation_failures(skill, error):
    with pytest.raises(error):
        obs(skill)


@pytest.mark.parametrize("reward, expected", [
    (None, 0.0), ([], 0.0), ({}, 0.0),
    ([1, [2, None], {"a": 3}], 6.0),
    (True, 1.0), ("2.5", 2.5), ("abc", 0.0), (object(), 0.0),
    (np.array([1.0, 2.0, 3.0]), 0.0), (np.array([4.0]), 4.0),
    (np.float32(0.25), 0.25), (np.int64(-3), -3.0),
    ((1.5, -2), -0.5), (-1, -1.0),
])
def test_reward_to_float(reward, expected):
    result = EpisodeLedger._reward_to_float(reward)
    assert type(result) is float and result == expected


def test_reward_sums_in_the_dictionarys_own_order():
    reward = collections.OrderedDict([("a", 1.0), ("b", 1e20), ("c", -1e20)])
    reward.move_to_end("a")  # summed as b, c, a: the 1.0 is not lost in 1e20
    assert EpisodeLedger._reward_to_float(reward) == 1.0
    assert EpisodeLedger._reward_to_float([reward]) == 1.0


def test_reward_special_values():
    assert np.isnan(EpisodeLedger._reward_to_float(float("nan")))
    assert EpisodeLedger._reward_to_float([float("inf"), 1]) == float("inf")
    with pytest.raises(ValueError):
        EpisodeLedger._reward_to_float(np.str_("abc"))  # an array scalar that is no number


@pytest.mark.parametrize("record, expected", [
    ({"sim_data": {"result": {"sim_terminated": False}}, "skill_data": {"result": {"teacher_terminated": True}}},
     (True, False)),
    ({"sim_data": {"sim_terminated": 1}, "skill_data": {}}, (True, False)),
    ({"sim_data": {"result": {"sim_truncated": True}}, "skill_data": {}}, (False, True)),
    ({"sim_data": {"truncated": "yes"}, "skill_data": {}}, (False, True)),
    ({"sim_data": {}, "skill_data": {"result": {"truncated": True}}}, (False, True)),
    ({"sim_data": {}, "skill_data": {"done": True}}, (False, True)),
    ({"sim_data": {}, "skill_data": {"result": {"done": True}}}, (False, False)),
    ({"sim_data": {"sim_terminated": True, "sim_truncated": True}, "skill_data": {}}, (True, True)),
    ({}, (False, False)),
])
def test_termination(record, expected):
    result = EpisodeLedger._extract_termination(record)
    assert result == expected and all(type(v) is bool for v in result)


@pytest.mark.parametrize("record, error", [
    (None, TypeError),
    ({"sim_data": None}, TypeError),
    ({"sim_data": {"sim_terminated": np.array([True, False])}}, ValueError),
])
def test_termination_failures(record, error):
    with pytest.raises(error):
        EpisodeLedger._extract_termination(record)
