"""The steward's episode ledger: joining halves, training actions and masks, and
the conversions into a training batch and a single-agent episode."""
import logging

import gymnasium as gym
import numpy as np
import pytest
from ray.rllib.policy.sample_batch import SampleBatch

from vexor_core import spaces as zspaces
from vexor_train.v2.episode_steward import EpisodeLedger

MOD = "vexor_train.v2.episode_steward"


def _skill(action=1, mask=(1, 1, 1), obs=(0.5, 1.5), **extra):
    result = {"sensors_filtered": {"observation": list(obs), "action_mask": list(mask)}}
    if action is not None:
        result["action"] = action
    result.update(extra.pop("result", {}))
    return {"type": "step", "result": result, **extra}


def test_halves_join_once_in_either_order_into_the_stored_record(caplog):
    caplog.set_level(logging.INFO, logger=MOD)
    ledger = EpisodeLedger("e1")
    sim, skill = {"sim": 1}, _skill()
    assert ledger.add_sim_data(3, sim) is False and ledger.steps == {}
    assert ledger.add_skill_data(3, skill) is True
    record = ledger.steps[3]
    assert list(record) == ["episode_id", "step_number", "timestamp", "sim_data", "skill_data"]
    assert record["sim_data"] is sim and record["skill_data"] is skill and record["step_number"] == 3
    assert caplog.records[-1].getMessage() == \
        "[EpisodeLedger.add_skill_data] episode=e1, step=3, step_complete=True, total_steps=1"

    # The other order, and a repeated half that rebuilds the record but does
    # not hand the step on again.
    other = EpisodeLedger("e2")
    assert other.add_skill_data(3, skill) is False
    assert other.add_sim_data(3.9, sim) is True  # numbers are truncated
    first = other.steps[3]
    newer = _skill(action=2)
    assert other.add_skill_data(3, newer) is False
    assert other.steps[3]["skill_data"] is newer and other.steps[3]["timestamp"] >= first["timestamp"]
    assert other.get_step_count() == 1
    # An empty half never joins; an empty repeat leaves the record alone.
    assert other.add_skill_data(4, {}) is False and other.add_sim_data(4, sim) is False
    assert other.add_skill_data(3, {}) is False and other.steps[3]["skill_data"] is newer


@pytest.mark.parametrize("step, data", [("3", {}), (None, {}), ([3], {}), (3, None), (3, [1])])
def test_refused_arguments_change_nothing(step, data):
    ledger = EpisodeLedger("e")
    stamp = ledger.last_updated
    with pytest.raises(TypeError):
        ledger.add_sim_data(step, data)
    assert ledger.sim_data == {} and ledger.last_updated == stamp
    with pytest.raises(TypeError):
        EpisodeLedger(7)


def test_completion_keeps_accepting_halves_and_counts_joined_steps_only():
    ledger = EpisodeLedger("e")
    ledger.mark_complete()
    assert ledger.is_complete and ledger.last_updated >= ledger.created_at
    assert ledger.add_sim_data(0, {"a": 1}) is False
    assert ledger.add_skill_data(1, _skill()) is False
    assert ledger.get_step_count() == 0
    assert ledger.add_skill_data(0, _skill()) is True
    assert [r["step_number"] for r in ledger.get_complete_steps()] == [0]


@pytest.mark.parametrize("half, expected", [
    ({"top_selector_action": 2, "result": {"action": 5}}, 2),
    ({"result": {"top_selector_action": None, "action": 0}}, 0),
    ({"top_selector_action": None, "result": {"top_selector_action": 4, "action": 7}}, 7),
    ({"action": None, "result": {"action": 3}}, None),
    ({"result": {"action": "left"}}, "left"),
    ({"result": {"action": np.int64(3)}}, 3),
])
def test_training_action_without_a_space(half, expected):
    got = EpisodeLedger._extract_action(half)
    assert got == expected and type(got) is type(expected)


def test_training_action_shapes_without_and_with_a_space():
    as_list = EpisodeLedger._extract_action({"result": {"action": [1, 2]}})
    assert isinstance(as_list, np.ndarray) and as_list.dtype.kind == "i"
    assert EpisodeLedger._extract_action({"result": {"action": [1, None]}}) == [1, None]
    assert EpisodeLedger._extract_action({"result": {"action": {"a": 1}}}) == {"a": 1}
    assert EpisodeLedger._extract_action({"result": {"action": 9}}, action_space=gym.spaces.Discrete(4)) == 3
    tup = zspaces.Tuple([zspaces.Discrete(3), zspaces.Box(0.0, 1.0, (2,), np.float32)])
    flat = EpisodeLedger._extract_action({"result": {"action": [5, [0.25, 1.5]]}}, action_space=tup)
    assert flat.tolist() == [2.0, 0.25, 1.0] and flat.dtype == np.float64


def test_a_subclass_coercion_is_used_for_the_training_action():
    class Doubling(EpisodeLedger):
        @classmethod
        def _coerce_action_to_space(cls, action, action_space):
            return action * 2

    assert Doubling._extract_action({"action": 4}, action_space=gym.spaces.Discrete(3)).tolist() == 8


def test_masks_flatten_and_fall_back_to_the_space():
    nested = {"sensors_filtered": {"action_mask": {"a": [1, 0], "b": [[0, 1], [1, 1]]}}}
    assert EpisodeLedger._extract_action_mask(nested).tolist() == [1, 0, 0, 1, 1, 1]
    assert EpisodeLedger._flatten_action_mask(()).size == 0
    assert EpisodeLedger._flatten_action_mask(True).tolist() == [1.0]
    assert EpisodeLedger._flatten_action_mask(np.arange(6).reshape(2, 3)).tolist() == [0, 1, 2, 3, 4, 5]
    with pytest.raises(ValueError, match="Missing action mask in skill step payload: "):
        EpisodeLedger._extract_action_mask({"result": {"action": 1}})
    space = zspaces.Discrete(3)
    assert EpisodeLedger._extract_action_mask({"result": {}}, action_space=space).tolist() == \
        np.asarray(space.get_no_action_mask(), dtype=np.float32).reshape(-1).tolist()


def _episode(steps):
    ledger = EpisodeLedger("episode-x")
    for number, (sim, skill) in steps.items():
        ledger.add_sim_data(number, sim)
        ledger.add_skill_data(number, skill)
    return ledger


def test_training_batch_rows_columns_and_next_observations():
    ledger = _episode({
        1: ({"sim_id": "s", "info": {"k": 1}}, _skill(action=0, obs=(1, 1), teacher_reward=None,
                                                      result={"teacher_reward": 2.5, "action_logp": -0.1})),
        2: ({"sim_id": "s"}, _skill(action=None, obs=(2, 2))),
        3: ({"truncated": True, "result": {"info": {"deep": 1}}},
            _skill(action=2, obs=(3, 3), result={"reward": {"a": 1, "b": 2}, "action_logp": -0.2, "vf_pred": 1.0})),
    })
    batch = ledger.to_sample_batch()
    assert isinstance(batch, SampleBatch) and len(batch) == 2
    assert batch[SampleBatch.T].tolist() == [1, 3] and batch[SampleBatch.T].dtype == np.int32
    assert batch[SampleBatch.OBS]["observation"].tolist() == [[1, 1], [3, 3]]
    assert batch[SampleBatch.NEXT_OBS]["observation"].tolist() == [[3, 3], [3, 3]]
    assert batch[SampleBatch.NEXT_OBS]["action_mask"].tolist() == batch[SampleBatch.OBS]["action_mask"].tolist()
    assert batch[SampleBatch.ACTIONS].tolist() == [0, 2]
    assert batch[SampleBatch.REWARDS].tolist() == [2.5, 3.0]
    assert batch[SampleBatch.TERMINATEDS].tolist() == [False, True]  # truncation counts as the end
    assert batch[SampleBatch.TRUNCATEDS].tolist() == [False, False]
    assert list(batch[SampleBatch.INFOS]) == [{"k": 1}, {"deep": 1}]
    eps = set(batch[SampleBatch.EPS_ID].tolist())
    assert len(eps) == 1 and 0 <= eps.pop() < 2 ** 31
    assert SampleBatch.ACTION_LOGP in batch and SampleBatch.VF_PREDS not in batch


def test_conversions_fail_softly_with_the_episode_named(caplog):
    assert EpisodeLedger("empty").to_sample_batch() is None
    assert _episode({0: ({"a": 1}, _skill(action=None))}).to_sample_batch() is None
    unmasked = _episode({0: ({"a": 1}, {"result": {"action": 1}})})
    assert unmasked.to_sample_batch() is None
    ragged = _episode({0: ({"a": 1}, _skill(obs=(1,))), 1: ({"a": 1}, _skill(obs=(1, 2)))})
    assert ragged.to_sample_batch() is None
    one_hot = _episode({0: ({"a": 1}, _skill(action=[0, 1, 0]))})
    assert one_hot.to_single_agent_episode(gym.spaces.Discrete(3)) is None
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert errors[0].startswith("Error converting episode episode-x to SampleBatch: Missing action mask")
    assert errors[-1].startswith("Error converting episode episode-x to SingleAgentEpisode: ")
    assert len(errors) == 3


def test_single_agent_episode_holds_every_step():
    ledger = _episode({
        0: ({"info": {"t": 0}}, _skill(action=0, obs=(0, 0), teacher_reward=1.0)),
        1: ({"x": 1}, _skill(action=None)),
        2: ({"x": 1}, _skill(action=1, obs=(2, 2), teacher_terminated=True)),
        3: ({"sim_terminated": False}, _skill(action=2, obs=(3, 3))),
    })
    episode = ledger.to_single_agent_episode()
    # Three actions: an episode of three steps (not an empty one whose steps
    # all went into its look-back buffer).
    assert len(episode) == 3
    assert episode.id_ == "episode-x"
    assert list(np.asarray(episode.get_actions())) == [0, 1, 2]
    assert list(np.asarray(episode.get_rewards())) == [1.0, 0.0, 0.0]
    assert [list(o) for o in episode.get_observations()][:3] == [[0, 0], [2, 2], [3, 3]]
    assert episode.is_terminated and not episode.is_truncated
    assert EpisodeLedger("none").to_single_agent_episode() is None
