"""Dataset consistency, environment sample gathering and resource sizing."""
import asyncio
import collections
import logging
import types

import numpy as np
import pytest

from harness.scripted_env import ScriptedEnv
from harness.grid_env import make_grid_env
from vexor_train.config.step_facts import CoordinatedTeacherStepData, TeacherStepData
from vexor_train.utils import vet_kit
from vexor_train.utils.vet_kit import adjust_resources, gather_env, validate_dataset

FIXED_KEYS = ["obs", "reward", "truncated", "done", "sim_action_mask", "teacher_reward", "teacher_action_mask",
              "teacher_success_criteria", "teacher_termination", "teacher_transformed_sensors", "teacher_action",
              "teacher_done"]


def messages(result):
    valid, errors = result
    assert all(type(e) is ValueError for e in errors) and valid is (not errors)
    return [str(e) for e in errors]


def type_message(key, value, reference):
    return (f"Type Mismatch, Expected '{key}'='{value}' (type: '{type(value)}'), "
            f"got: '{key}'='{reference}' (type: '{type(reference)}')")


# ---------------------------------------------------------- dataset check ---

@pytest.mark.parametrize("dataset", [None, {}, [], collections.OrderedDict()])
def test_empty_datasets_are_reported_not_raised(dataset):
    assert messages(validate_dataset(dataset)) == ["Dataset is empty or None"]


a3, a4, a5 = np.zeros(3), np.ones(4), np.zeros(5)


@pytest.mark.parametrize("dataset, expected", [
    ({"a": [1, 2, 3], "b": ["x", "y"], "c": []}, []),
    ({"a": [None, None], "b": [None, 1, None, 2]}, []),
    ({"a": [None, 1, 2.0]}, [type_message("a", 2.0, 1)]),
    ({"a": [1, 2.0, "x"]}, [type_message("a", 2.0, 1)]),
    ({"a": [1, True]}, [type_message("a", True, 1)]),
    ({"a": [a3, a4, a5]}, [f"Shape Mismatch, Expected 'a'='{a4}' (shape: '(4,)'), got: 'a'='{a3}' (shape: '(3,)')"]),
    ({"a": [np.zeros(2, np.int8), np.zeros(2, np.float64)]}, []),
    ({"k": [1, 2.5], "m": ["x", 3]}, [type_message("k", 2.5, 1), type_message("m", 3, "x")]),
    ({"s": [{"a": 1, "b": 2.0}, {"a": 1, "b": 3}]}, [type_message("b", 3, 2.0)]),
    ({"s": [{"a": 1}, {"a": 1, "z": "text"}]}, []),
    ({"s": [None, {"a": 1}, {"a": "text"}]}, []),
    ({"s": [{"t": {"x": 1}}, {"t": {"x": 1.5}}]}, [type_message("x", 1.5, 1)]),
])
def test_key_collections(dataset, expected):
    assert messages(validate_dataset(dataset)) == expected


def test_record_sequences_are_collected_in_first_appearance_order():
    same = [TeacherStepData(action=1, state={"s": 1.0}), TeacherStepData(action=2, state={"s": 2.0})]
    assert validate_dataset(same) == (True, [])
    mixed = [TeacherStepData(action=1), TeacherStepData(action=2.5)]
    assert messages(validate_dataset(mixed)) == [type_message("action", 2.5, 1)]
    sensors = [TeacherStepData(state={"speed": 1.0}), TeacherStepData(state={"speed": "fast"})]
    assert messages(validate_dataset(sensors)) == [type_message("speed", "fast", 1.0)]
    coordinated = [CoordinatedTeacherStepData(teacher_reward={"a": 1.0}),
                   CoordinatedTeacherStepData(teacher_reward={"a": 2.0})]
    assert validate_dataset(coordinated) == (True, [])
    # Plain dictionaries stand for themselves; a missing key leaves a gap, not an error.
    assert messages(validate_dataset([{"k": 1}, {"k": 2.5}])) == [type_message("k", 2.5, 1)]
    assert validate_dataset([{"k": 1, "m": 1}, {"k": 2}, {"k": 3, "n": "late"}]) == (True, [])


SELF_NESTED = {}
SELF_NESTED["a"] = SELF_NESTED


@pytest.mark.parametrize("dataset, error", [
    ([5], AttributeError),                       # no model_dump
    ({"s": [{"a": 1}, None]}, TypeError),        # nested check of a None element
    ({"s": [{"a": 1}, {"b": 1}]}, KeyError),     # nested check of a dictionary without the sub-key
    (iter([{"k": 1}]), TypeError),               # true, but without a length
    ({"k": 5}, TypeError),                       # a key collection without a length
    ({"k": [SELF_NESTED]}, RecursionError),      # a dictionary that holds itself
])
def test_malformed_input_propagates(dataset, error):
    with pytest.raises(error):
        validate_dataset(dataset)


def test_the_dataset_is_left_unchanged():
    data = {"a": [None, 1, 2.0], "s": [{"x": 1}, {"x": 2}]}
    snapshot = repr(data)
    validate_dataset(data)
    assert repr(data) == snapshot


# ------------------------------------------------------------- gathering ---

def done_at_first_step(episode, index, action):
    return f"o{episode}.{index}", 0.5, True, False, {}


def test_episodes_end_on_done_and_every_fixed_key_is_present():
    env = ScriptedEnv(done_at_first_step)
    result = gather_env(env)
    assert list(result) == FIXED_KEYS[3:4] + FIXED_KEYS[:3] + FIXED_KEYS[4:]
    assert result["obs"] == ["r1", "o1.1", "r2", "o2.1", "r3", "o3.1"]
    assert result["reward"] == [0.5] * 3 and result["done"] == [True] * 3 and result["truncated"] == [False] * 3
    assert all(result[key] == [] for key in FIXED_KEYS[4:])
    assert env.resets == 3 and env.steps == 3


def test_episodes_stop_at_a_thousand_steps():
    env = ScriptedEnv()
    result = gather_env(env)
    assert len(result["reward"]) == 3000 and len(result["obs"]) == 3003 and env.resets == 3


def test_truncation_ends_the_episode():
    env = ScriptedEnv(lambda e, i, a: (i, 0.0, False, i == 2, {}))
    result = gather_env(env)
    assert result["truncated"] == [False, True] * 3 and len(result["obs"]) == 9 and env.steps == 6


def test_failed_steps_are_recorded_per_episode():
    def fails_fifth(episode, index, action):
        if index == 5:
            raise RuntimeError(f"sim lost in episode {episode}")
        return run(episode, index, action)

    run = ScriptedEnv().step_script
    result = gather_env(ScriptedEnv(fails_fifth))
    assert len(result["reward"]) == 12 and len(result["obs"]) == 15
    assert result["step_error"] == [f"sim lost in episode {n}" for n in (1, 2, 3)]
    assert list(result)[-1] == "step_error"


def test_a_step_of_four_items_is_a_failed_step():
    result = gather_env(ScriptedEnv(lambda e, i, a: (i, 0.0, False, False, {}) if i < 3 else (i, 0.0, False, False)))
    assert result["step_error"] == ["not enough values to unpack (expected 5, got 4)"] * 3
    assert len(result["reward"]) == 6


def test_a_failed_reset_is_kept_in_the_result():
    def second_fails(episode):
        if episode == 2:
            raise ConnectionError("simulator gone")
        return "r", {}

    env = ScriptedEnv(done_at_first_step, reset=second_fails)
    result = gather_env(env)
    assert result["obs"] == ["r", "o1.1"] and result["reset_error"] == ["simulator gone"]
    assert env.resets == 2  # nothing after the failed reset

    result = gather_env(ScriptedEnv(reset=lambda episode: ("only one item",)))
    assert result == {"reset_error": ["not enough values to unpack (expected 2, got 1)"]}


def test_masks_are_taken_from_dictionary_infos_only():
    mask = np.array([1, 0])

    class NotADict(collections.abc.Mapping):
        def __getitem__(self, key):
            return mask

        def __iter__(self):
            return iter(["action_mask"])

        def __len__(self):
            return 1

    infos = {1: {"action_mask": mask}, 2: NotADict(), 3: {"other": 1}, 4: collections.OrderedDict(action_mask=mask)}
    result = gather_env(ScriptedEnv(lambda e, i, a: (i, 0.0, i == 4, False, infos[i])))
    assert len(result["sim_action_mask"]) == 6 and len(result["reward"]) == 12


@pytest.mark.parametrize("signal", [KeyboardInterrupt, SystemExit, asyncio.CancelledError])
def test_interrupts_are_never_caught(signal):
    def interrupted(episode, index, action):
        raise signal()

    with pytest.raises(signal):
        gather_env(ScriptedEnv(interrupted))
    with pytest.raises(signal):
        gather_env(ScriptedEnv(reset=lambda episode: (_ for _ in ()).throw(signal())))


def test_other_errors_propagate_and_nothing_is_returned():
    env = ScriptedEnv()
    env.action_space.sample = lambda: (_ for _ in ()).throw(LookupError("no actions"))
    with pytest.raises(LookupError, match="no actions"):
        gather_env(env)
    with pytest.raises(ValueError, match="truth value"):
        gather_env(ScriptedEnv(lambda e, i, a: (i, 0.0, np.array([True, False]), False, {})))


def test_the_example_task_is_gathered():
    result = gather_env(make_grid_env(max_steps=25))
    steps = len(result["reward"])
    assert len(result["obs"]) == steps + 3 and len(result["sim_action_mask"]) == steps
    ends = [d or t for d, t in zip(result["done"], result["truncated"])]
    assert sum(ends) == 3 and ends[-1] and steps <= 75  # every episode ends on done or truncation
    assert validate_dataset(result) == (True, [])


# --------------------------------------------------------------- sizing ---

def make_skill(fragment="auto", workers=1, envs=1, batch=4000, name="walker"):
    resources = types.SimpleNamespace(rollout_fragment_length=fragment, envs_per_worker=envs, workers=workers,
                                      sample_timeout_s=None)
    learning = types.SimpleNamespace(train_batch_size=batch)
    config = types.SimpleNamespace(resources=resources, learning=learning)
    return types.SimpleNamespace(skill_config=config, get_name=lambda: name)


@pytest.mark.parametrize("fragment, workers, envs, batch, num_samples, time, length, timeout", [
    ("auto", 1, 1, 4000, 1000, 10, 400, 200.0),
    ("auto", 4, 2, 8000, 1000, 10, 55, 27.5),     # capped to the upper bound
    ("auto", 4, 2, 4000, 1000, 10, 50, 25.0),     # equal to the lower bound
    ("auto", 30, 10, 4000, 1000, 10, 2, 1.0),     # bounds cross: the lower one wins
    ("auto", 100, 50, 999999, 1000, 10, 1, 0.5),
    ("auto", 1, 1, 100, 1000, 10, 400, 200.0),    # raised to the lower bound
    (None, 1, 1, 4000, 1000, 10, 400, 200.0),     # unset is sized like "auto"
    (200, 1, 1, 4000, 1000, 10, 200, 100.0),      # a fixed length stays
    (200, 1, 1, 4000, 500, 20, 200, 400.0),
    (200, 1, 1, 4000, 1000.7, 10, 200, 100.0),    # num_samples truncated to 1000
])
def test_sizing(fragment, workers, envs, batch, num_samples, time, length, timeout):
    skill = make_skill(fragment, workers, envs, batch)
    assert adjust_resources(skill, num_samples, time) is None
    resources = skill.skill_config.resources
    assert resources.rollout_fragment_length == length and type(resources.rollout_fragment_length) is int
    assert resources.sample_timeout_s == timeout and type(resources.sample_timeout_s) is float


def test_the_log_line(caplog):
    with caplog.at_level(logging.INFO, logger="vexor_train.utils.vet_kit"):
        adjust_resources(make_skill(name="NAME"), num_samples=1000, time=10)
    assert [r.getMessage() for r in caplog.records] == [
        "Adjusting resources for skill NAME with num_samples=1000, time=10.0 seconds, train_batch_size=4000, "
        "rollout_fragment_length=400 sample_timeout_s=200.0, envs_per_worker=1, workers=1 "]
    assert vet_kit.logger.name == "vexor_train.utils.vet_kit"


@pytest.mark.parametrize("overrides, num_samples, time, error", [
    ({}, 1000, 0, ZeroDivisionError),
    ({}, 0, 10, ZeroDivisionError),
    ({"workers": "auto"}, 1000, 10, TypeError),
    ({"workers": 0}, 1000, 10, ZeroDivisionError),
    ({"batch": None}, 1000, 10, TypeError),
    ({"fragment": "AUTO"}, 1000, 10, TypeError),
])
def test_a_failed_sizing_writes_nothing(overrides, num_samples, time, error, caplog):
    skill = make_skill(**overrides)
    before = vars(skill.skill_config.resources).copy()
    with caplog.at_level(logging.INFO), pytest.raises(error):
        adjust_resources(skill, num_samples, time)
    assert vars(skill.skill_config.resources) == before and not caplog.records


def test_the_module_logger_is_read_at_each_use(monkeypatch, caplog):
    monkeypatch.setattr(vet_kit, "logger", logging.getLogger("replaced.vet_kit"))
    with caplog.at_level(logging.INFO):
        adjust_resources(make_skill(name="NAME"), num_samples=1000, time=10)
    assert [r.name for r in caplog.records] == ["replaced.vet_kit"]
