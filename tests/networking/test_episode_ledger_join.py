"""Joining the halves of steps, the ledger's maps and the episode facts of a payload."""
import collections
import collections.abc
import time

import numpy as np
import pytest

from vexor_train.networking import episode_ledger as el
from vexor_train.networking.episode_ledger import EpisodeLedger, _extract_episode_step_facts

RECORD_KEYS = ["episode_id", "step_number", "timestamp", "sim_id", "sim_data", "skill_data", "_processed"]


@pytest.fixture
def clock(monkeypatch):
    """time.time replaced by a clock that advances one second per reading."""
    readings = iter(range(1000, 100000))
    monkeypatch.setattr(time, "time", lambda: float(next(readings)))


def sim_half(sim_id="sim-1", **result):
    return {"sim_id": sim_id, "result": {"info": {"tick": 1}, **result}}


def skill_half(action=1, **result):
    return {"sim_id": "skill-sim", "result": {"action": action, "teacher_reward": 0.5, **result}}


def test_new_ledger(clock):
    led = EpisodeLedger("ep")
    assert (led.episode_id, led.get_step_count(), led.get_complete_steps(), led.is_complete) == ("ep", 0, [], False)
    assert (led.created_at, led.last_updated) == (1000.0, 1001.0)
    assert len(led.steps) == len(led.sim_data) == len(led.skill_data) == 0
    assert not led.has_policy_samples()


@pytest.mark.parametrize("first", ["sim", "skill"])
def test_halves_join_once_in_either_order(clock, first):
    led = EpisodeLedger("ep")
    sim, skill = sim_half(), skill_half()
    adds = {"sim": lambda: led.add_sim_data(0, sim), "skill": lambda: led.add_skill_data(0, skill)}
    second = "skill" if first == "sim" else "sim"
    assert adds[first]() is False
    assert adds[second]() is True
    (record,) = led.get_complete_steps()
    assert list(record) == RECORD_KEYS
    assert record["episode_id"] == "ep" and record["step_number"] == 0
    assert record["sim_id"] == "sim-1" and record["_processed"] is False
    # The record shares the halves the caller handed in.
    assert record["sim_data"] is sim and record["skill_data"] is skill
    assert led.sim_data[0] is sim and led.skill_data[0] is skill
    assert led.steps[0] is record and led.get_complete_steps()[0] is record
    assert record["timestamp"] == led.last_updated == 1003.0  # one clock reading per add


@pytest.mark.parametrize("late", ["sim", "skill"])
def test_half_for_a_joined_step_is_dropped(clock, late):
    led = EpisodeLedger("ep")
    sim, skill = sim_half(), skill_half()
    led.add_sim_data(3, sim)
    led.add_skill_data(3, skill)
    record, updated = led.steps[3], led.last_updated
    add = led.add_sim_data if late == "sim" else led.add_skill_data
    assert add(3, {"sim_id": "other", "action": 9}) is False
    assert add(3, sim if late == "sim" else skill) is False
    assert led.sim_data[3] is sim and led.skill_data[3] is skill
    assert led.steps[3] is record and led.last_updated == updated


def test_waiting_half_is_replaced_and_empty_halves_never_join():
    led = EpisodeLedger("ep")
    assert led.add_sim_data(0, {}) is False
    assert led.add_skill_data(0, skill_half()) is False  # the stored simulator half is empty
    assert led.get_step_count() == 0
    first, second = sim_half("a"), sim_half("b")
    led.add_skill_data(1, skill_half())
    led.add_sim_data(5, first)
    led.add_sim_data(5, second)
    assert led.sim_data[5] is second and list(led.sim_data) == [0, 5]
    assert led.add_sim_data(0, sim_half("late")) is True
    assert led.steps[0]["sim_id"] == "late"
    assert led.add_skill_data(5, skill_half()) is True
    assert led.steps[5]["sim_data"] is second


@pytest.mark.parametrize("sim, skill, expected", [
    ({"sim_id": "s"}, {"sim_id": "k", "action": 1}, "s"),
    ({"info": {}}, {"sim_id": "k", "action": 1}, "k"),
    ({"sim_id": ""}, {"sim_id": "k", "action": 1}, "k"),
    ({"sim_id": None, "x": 1}, {"action": 1}, None),
    ({"result": {"sim_id": "nested"}}, {"action": 1}, None),
])
def test_sim_id_of_the_record(sim, skill, expected):
    led = EpisodeLedger("ep")
    led.add_sim_data(0, sim)
    led.add_skill_data(0, skill)
    assert led.steps[0]["sim_id"] == expected


def test_steps_listed_in_step_order_and_waiting_steps_not_counted():
    led = EpisodeLedger("ep")
    for s in (2, 0, 1):
        led.add_sim_data(s, sim_half())
        led.add_skill_data(s, skill_half())
    led.add_sim_data(7, sim_half())
    assert [r["step_number"] for r in led.get_complete_steps()] == [0, 1, 2]
    assert led.get_step_count() == 3
    assert list(led.steps) == [2, 0, 1]  # the map keeps the order of joining
    assert list(led.sim_data) == [2, 0, 1, 7]


def test_mark_complete_twice_and_adding_after(clock):
    led = EpisodeLedger("ep")
    led.mark_complete()
    first = led.last_updated
    led.mark_complete()
    assert led.is_complete is True and led.last_updated > first
    led.add_sim_data(0, sim_half())
    assert led.add_skill_data(0, skill_half()) is True


def test_rejoining_directly_keeps_processed_and_refreshes_the_time(clock):
    led = EpisodeLedger("ep")
    assert led._update_combined_step(0) is False
    led.add_sim_data(0, sim_half())
    led.add_skill_data(0, skill_half())
    old = led.steps[0]
    old["_processed"] = 1
    assert led._update_combined_step(0) is True
    new = led.steps[0]
    assert new is not old and new["_processed"] is True and new["timestamp"] > old["timestamp"]
    assert new["sim_data"] is old["sim_data"]


@pytest.mark.parametrize("half, unwrapped", [
    ({"result": {"a": 1}}, {"a": 1}),
    ({"result": 3, "a": 1}, None),
    ({"result": [1], "a": 1}, None),
    ({"result": None}, None),
    ({"a": 1}, None),
])
def test_unwrapping(half, unwrapped):
    for fn in (EpisodeLedger._sim_result, EpisodeLedger._skill_result):
        result = fn(half)
        assert result is (half["result"] if unwrapped is not None else half)


@pytest.mark.parametrize("bad", [None, [1], "text"])
def test_unwrapping_refuses_non_dicts(bad):
    with pytest.raises(TypeError):
        EpisodeLedger._skill_result(bad)


@pytest.mark.parametrize("step", ["0", 1.5, None, [0]])
def test_step_number_must_be_an_integer(step):
    with pytest.raises(TypeError, match="step_number"):
        EpisodeLedger("ep").add_sim_data(step, sim_half())


def test_integral_step_numbers_of_other_kinds():
    led = EpisodeLedger("ep")
    led.add_sim_data(np.int64(4), sim_half())
    led.add_skill_data(4.0, skill_half())
    assert 4 in led.steps and np.int32(4) in led.steps and 4.0 in led.steps
    assert type(list(led.steps)[0]) is int


@pytest.mark.parametrize("args, kwargs", [
    ((0, {}, 1), {}),
    ((0, {}, 1, 2), {}),
    ((0, {}), {"extra": 1}),
    ((0, {}, 1), {"extra": 1}),  # the keyword is refused before the count
    ((0,), {"step_number": 0}),
    ((0, {}), {"data": {}}),
    ((0,), {}),
    ((), {"data": {}}),
    ((), {}),
    ((), {"step_number": 0, "Data": {}}),
])
@pytest.mark.parametrize("method", ["add_sim_data", "add_skill_data"])
def test_add_arguments_are_bound_by_pythons_rules(clock, method, args, kwargs):
    def plain(step_number, data):
        pass

    plain.__name__ = plain.__qualname__ = method
    with pytest.raises(TypeError) as expected:
        plain(*args, **kwargs)
    led = EpisodeLedger("ep")
    updated = led.last_updated
    with pytest.raises(TypeError) as refused:
        getattr(led, method)(*args, **kwargs)
    assert str(refused.value) == str(expected.value)
    assert led.last_updated == updated and len(led.sim_data) == len(led.skill_data) == 0


@pytest.mark.parametrize("call", [
    lambda add, n, half: add(n, half),
    lambda add, n, half: add(n, data=half),
    lambda add, n, half: add(data=half, step_number=n),
])
def test_add_arguments_by_position_or_keyword(call):
    led = EpisodeLedger("ep")
    sim, skill = sim_half(), skill_half()
    assert call(led.add_sim_data, 2, sim) is False
    assert call(led.add_skill_data, 2, skill) is True
    assert led.sim_data[2] is sim and led.skill_data[2] is skill and led.get_step_count() == 1


def test_maps_behave_like_dictionaries():
    led = EpisodeLedger("ep")
    sim, skill = sim_half(), skill_half()
    led.add_sim_data(1, sim)
    led.add_skill_data(1, skill)
    led.add_sim_data(2, {"x": 1})
    assert isinstance(led.sim_data, collections.abc.MutableMapping)
    assert led.sim_data == {1: sim, 2: {"x": 1}} and led.sim_data.copy() == {1: sim, 2: {"x": 1}}
    assert dict(led.skill_data) == {1: skill} and led.skill_data.items() == [(1, skill)]
    assert led.sim_data.get(9) is None and led.sim_data.get(9, "none") == "none"
    with pytest.raises(KeyError):
        led.steps[2]
    assert repr(led.sim_data) == repr({1: sim, 2: {"x": 1}})
    # Removing a joined step lets new halves join it again.
    record = led.steps[1]
    del led.steps[1]
    assert led.get_step_count() == 0 and led.sim_data[1] is sim
    assert led.add_sim_data(1, sim_half("again")) is True
    assert led.steps[1] is not record and led.steps[1]["sim_id"] == "again"
    # A record keeps the halves it was joined with when a map changes under it.
    record = led.steps[1]
    led.sim_data[1] = {"replaced": True}
    assert record["sim_id"] == "again" and led.steps[1] is record
    assert record["sim_data"] is not led.sim_data[1]
    assert led.sim_data.pop(2) == {"x": 1} and led.sim_data.pop(2, None) is None
    led.skill_data = {}
    assert len(led.skill_data) == 0 and led.get_step_count() == 1


def test_maps_offer_the_whole_mutable_mapping_interface():
    led = EpisodeLedger("ep")
    first, second = sim_half("a"), sim_half("b")
    led.add_sim_data(1, first)
    assert led.sim_data.setdefault(1, second) is first and led.sim_data[1] is first
    assert led.sim_data.setdefault(2, second) is second and list(led.sim_data) == [1, 2]
    assert led.sim_data.popitem() == (2, second) and list(led.sim_data) == [1]
    led.skill_data.update([(1, skill_half()), (3, skill_half())])
    assert led.get_step_count() == 0 and list(led.skill_data) == [1, 3]
    led.skill_data.update(collections.OrderedDict([(4, {"x": 1})]))
    assert list(led.skill_data) == [1, 3, 4]
    with pytest.raises(ValueError):
        led.skill_data.update([(5, {"x": 1}, "extra")])
    led.add_sim_data(3, sim_half())
    led._update_combined_step(3)
    record = led.steps[3]
    assert led.steps.popitem() == (3, record) and led.get_step_count() == 0
    with pytest.raises(KeyError):
        led.steps.popitem()


def test_holder_attributes_and_fields_are_writable():
    led = EpisodeLedger("ep")
    led.owner = "steward"
    led.is_complete = True
    led.last_updated = 5
    assert (led.owner, led.is_complete, led.last_updated) == ("steward", True, 5.0)


@pytest.mark.parametrize("payload, expected", [
    ({"episode_id": "e", "step_number": 3}, ("e", 3)),
    ({"sim_data": {"episode_id": "e", "step_number": 4}}, ("e", 4)),
    ({"episode_id": "e", "episode_step": 5}, ("e", 5)),
    ({"episode_step": {"episode_id": "e", "step_number": 6}}, ("e", 6)),
    ({"step_number": 1, "result": {"episode_id": "n", "step_number": 9}}, ("n", 1)),
    ({"episode_id": "e", "step_number": 2.9}, ("e", 2)),
    ({"episode_id": "e", "step_number": True}, ("e", 1)),
    ({"episode_id": "e", "step_number": np.int64(7)}, ("e", 7)),
    ({"step_number": None, "episode_step": 8, "skill_data": {"episode_id": "k"}}, ("k", 8)),
    (None, (None, None)),
    ({}, (None, None)),
    ({"other": 1, "result": {"x": 2}}, (None, None)),
])
def test_episode_step_facts(payload, expected):
    result = _extract_episode_step_facts(payload)
    assert result == expected
    assert result[1] is None or type(result[1]) is int


@pytest.mark.parametrize("payload, match", [
    ({"episode_id": 5, "step_number": 1}, "episode_id must be str, not int"),
    ({"episode_id": "e", "step_number": "3"}, "step_number must be int, not str"),
    ([1], "payload"),
])
def test_episode_step_facts_refuse_wrong_kinds(payload, match):
    with pytest.raises(TypeError, match=match):
        _extract_episode_step_facts(payload)


def test_module_names():
    for name in ("PPO_AVAILABLE", "zantrel_spaces", "gym_spaces", "flatten_object_numpy", "logger", "EpisodeLedger"):
        assert hasattr(el, name)
    assert el.PPO_AVAILABLE is True
    assert el.logger.name == "vexor_train.networking.episode_ledger"
    import gymnasium.spaces
    import vexor_core.spaces
    assert el.zantrel_spaces is vexor_core.spaces and el.gym_spaces is gymnasium.spaces


def test_ledgers_pickle_with_their_steps_and_attributes():
    import pickle

    import cloudpickle

    led = EpisodeLedger("ep")
    led.add_sim_data(0, sim_half())
    led.add_skill_data(0, skill_half())
    led.add_sim_data(1, sim_half("waiting"))
    led.mark_complete()
    led.owner = "tutor"
    for dumps in (pickle.dumps, cloudpickle.dumps):
        copy = pickle.loads(dumps(led))
        assert copy.get_complete_steps() == led.get_complete_steps()
        assert copy.steps[0]["sim_data"] is copy.sim_data[0]  # shared, as in the original
        assert dict(copy.sim_data) == dict(led.sim_data) and copy.owner == "tutor"
        assert (copy.created_at, copy.last_updated, copy.is_complete) == (led.created_at, led.last_updated, True)
        assert copy.add_skill_data(1, skill_half()) is True and copy.get_step_count() == 2
