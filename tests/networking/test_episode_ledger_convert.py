"""Converting a ledger into a training batch and a single-agent episode."""
import logging

import gymnasium.spaces as gym
import numpy as np
import pytest
import vexor_core.spaces as z
from ray.rllib.env.single_agent_episode import SingleAgentEpisode
from ray.rllib.policy.sample_batch import SampleBatch

from vexor_train.networking import episode_ledger as el
from vexor_train.networking.episode_ledger import EpisodeLedger

LOGGER = "vexor_train.networking.episode_ledger"


def platform_flatten(obj):
    """The platform's flattening of nested observations (dictionaries in key order)."""
    if isinstance(obj, dict):
        parts = [platform_flatten(v) for v in obj.values()]
    elif isinstance(obj, (list, tuple)):
        parts = [platform_flatten(v) for v in obj]
    else:
        return np.asarray(obj, dtype=np.float64).reshape(-1)
    return np.concatenate(parts) if parts else np.zeros(0)


@pytest.fixture(autouse=True)
def flattener(monkeypatch):
    monkeypatch.setattr(el, "flatten_object_numpy", platform_flatten)


def skill(step, action, mask=None, reward=1.0, **extra):
    """A skill node's step record for a dict observation."""
    sensors = {"observation": {"position": [float(step), 0.5], "speed": np.array([step * 0.1], np.float32)}}
    if mask is not None:
        sensors["action_mask"] = mask
    result = {"action": action, "teacher_reward": reward, "sensors_filtered": sensors, **extra}
    return {"sim_id": "sim-1", "result": result}


def sim(step, **result):
    return {"sim_id": "sim-1", "result": {"info": {"step": step}, **result}}


def flat_obs(step):
    return [float(step), 0.5, np.float32(step * 0.1)]


@pytest.fixture
def errors(caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


def ledger_of(steps, order=None, episode_id="episode-7"):
    led = EpisodeLedger(episode_id)
    for n in order or sorted(steps):
        sim_half, skill_half = steps[n]
        led.add_skill_data(n, skill_half)
        led.add_sim_data(n, sim_half)
    return led


def test_batch_columns_and_discovery_steps(errors):
    steps = {
        0: (sim(0), skill(0, None)),  # discovery step
        1: (sim(1), skill(1, 2, mask=[1, 1, 0], reward=[0.5, 0.5])),
        2: (sim(2, truncated=True), skill(2, 0, mask=[0, 1, 1], reward=None)),
        3: (sim(3), {"result": {"sensors_filtered": {"observation": {"position": [3.0, 0.5], "speed": [0.3]}}}}),
        4: (sim(4, sim_terminated=True), skill(4, 1, mask=[1, 0, 1], reward=2)),
    }
    led = ledger_of(steps, order=[4, 2, 0, 3, 1])
    batch = led.to_sample_batch(mask_size=3, action_space=z.Discrete(3))
    assert isinstance(batch, SampleBatch) and errors() == []
    assert list(batch.keys()) == [SampleBatch.OBS, SampleBatch.ACTIONS, SampleBatch.REWARDS, SampleBatch.TERMINATEDS,
                                  SampleBatch.TRUNCATEDS, SampleBatch.NEXT_OBS, SampleBatch.EPS_ID, SampleBatch.T,
                                  SampleBatch.INFOS]
    obs, nxt = batch[SampleBatch.OBS], batch[SampleBatch.NEXT_OBS]
    np.testing.assert_allclose(obs["observation"], np.array([flat_obs(1), flat_obs(2), flat_obs(4)], np.float32))
    assert obs["observation"].dtype == np.float32 and obs["action_mask"].dtype == np.float32
    # The taken action is permitted in every row; the next-step masks stay as reported.
    assert obs["action_mask"].tolist() == [[1, 1, 1], [1, 1, 1], [1, 1, 1]]
    assert nxt["action_mask"].tolist() == [[0, 1, 1], [1, 0, 1], [1, 0, 1]]
    np.testing.assert_array_equal(nxt["observation"], obs["observation"][[1, 2, 2]])
    assert batch[SampleBatch.ACTIONS].tolist() == [2, 0, 1] and batch[SampleBatch.ACTIONS].dtype == np.int64
    assert batch[SampleBatch.REWARDS].tolist() == [1.0, 0.0, 2.0] and batch[SampleBatch.REWARDS].dtype == np.float32
    assert batch[SampleBatch.TERMINATEDS].tolist() == [False, True, True]
    assert batch[SampleBatch.TRUNCATEDS].tolist() == [False, True, False]
    assert batch[SampleBatch.T].tolist() == [1, 2, 4] and batch[SampleBatch.T].dtype == np.int32
    eps = batch[SampleBatch.EPS_ID]
    assert eps.dtype == np.int64 and set(eps.tolist()) == {hash("episode-7") % 2**31}
    assert batch[SampleBatch.INFOS].dtype == object
    assert [i["step"] for i in batch[SampleBatch.INFOS]] == [1, 2, 4]
    # Converting again gives an equal batch and leaves the ledger as it was.
    again = led.to_sample_batch(action_space=z.Discrete(3), mask_size=3)
    np.testing.assert_array_equal(again[SampleBatch.OBS]["action_mask"], obs["action_mask"])
    assert led.get_step_count() == 5


def test_single_row_repeats_its_observation_and_unpatched_mask():
    led = ledger_of({5: (sim(5), skill(5, 2, mask=[1, 1, 0]))})
    batch = led.to_sample_batch(action_space=gym.Discrete(3), mask_size=3)
    assert batch[SampleBatch.OBS]["action_mask"].tolist() == [[1, 1, 1]]
    assert batch[SampleBatch.NEXT_OBS]["action_mask"].tolist() == [[1, 1, 0]]
    np.testing.assert_array_equal(batch[SampleBatch.NEXT_OBS]["observation"], batch[SampleBatch.OBS]["observation"])


def test_without_action_space_masks_are_not_patched_and_actions_stack_as_given():
    led = ledger_of({0: (sim(0), skill(0, 2, mask=[1, 0, 0])), 1: (sim(1), skill(1, 1, mask=[1, 0, 0]))})
    batch = led.to_sample_batch(mask_size=3)
    assert batch[SampleBatch.OBS]["action_mask"].tolist() == [[1, 0, 0], [1, 0, 0]]
    assert batch[SampleBatch.ACTIONS].tolist() == [2, 1] and batch[SampleBatch.ACTIONS].dtype == np.int64
    floats = ledger_of({0: (sim(0), skill(0, [0.1, 0.2])), 1: (sim(1), skill(1, [0.3, 0.4]))}).to_sample_batch()
    assert floats[SampleBatch.ACTIONS].shape == (2, 2)
    assert floats[SampleBatch.OBS]["action_mask"].tolist() == [[1, 1], [1, 1]]  # two ones without a mask size


@pytest.mark.parametrize("space, actions, masks, expected_actions, expected_masks", [
    (z.MultiDiscrete([3, 2]), [[2, 1], [0, 5]], [[0] * 5, [0] * 5],
     [[2, 1], [0, 5]], [[0, 0, 1, 0, 1], [1, 0, 0, 0, 0]]),
    (gym.Box(-1.0, 1.0, (2,), np.float32), [[2, 0.5], [-3, 0]], None,
     [[1, 0.5], [-1, 0]], [[1, 1, 1, 1], [1, 1, 1, 1]]),
    (z.Tuple((z.Discrete(3), z.Box(0.0, 1.0, (2,), np.float32))), [(1, [0.5, 2]), (2, [0, 0])],
     [[0, 0, 0, 1, 1, 1, 1], [0, 0, 0, 1, 1, 1, 1]],
     [[1, 0.5, 1], [2, 0, 0]], [[0, 1, 0, 1, 1, 1, 1], [0, 0, 1, 1, 1, 1, 1]]),
    (z.Dict({"move": z.Box(-1.0, 1.0, (2,), np.float32), "pick": z.Discrete(2)}),
     [{"move": [0, 0], "pick": 1}, {"pick": 0, "move": [1, 1]}], [[1, 1, 0, 0], [1, 1, 0, 0]],
     [[0, 0, 1], [1, 1, 0]], [[1, 1, 0, 1], [1, 1, 1, 0]]),  # narrow masks: one slot per box element
])
def test_batches_for_each_kind_of_action_space(space, actions, masks, expected_actions, expected_masks, errors):
    steps = {i: (sim(i), skill(i, a, mask=None if masks is None else masks[i])) for i, a in enumerate(actions)}
    mask_size = len(expected_masks[0])
    batch = ledger_of(steps).to_sample_batch(action_space=space, mask_size=mask_size)
    assert errors() == []
    np.testing.assert_allclose(batch[SampleBatch.ACTIONS], np.array(expected_actions))
    assert batch[SampleBatch.OBS]["action_mask"].tolist() == expected_masks


@pytest.mark.parametrize("space, action, width", [
    (z.Dict({"pick": z.Discrete(3), "move": z.Box(0, 1, (1,))}), {"pick": 1, "move": [0.5]}, 5),
    (z.Dict({"pick": z.Discrete(3), "bits": z.MultiBinary(2)}), {"pick": 1, "bits": [1, 0]}, 5),
])
def test_default_masks_come_from_the_action_space(space, action, width, errors):
    batch = ledger_of({0: (sim(0), skill(0, action))}).to_sample_batch(action_space=space)
    assert errors() == []
    assert batch[SampleBatch.OBS]["action_mask"].tolist() == [[1] * width]
    assert space.get_action_mask_space().shape == (width,)


@pytest.mark.parametrize("skill_half, expected", [
    ({"teacher_reward": None, "result": {"action": 1, "teacher_reward": 1.5}}, 0.0),
    ({"result": {"action": 1, "teacher_reward": 1.5}}, 1.5),
    ({"action": 1}, 0.0),
])
def test_reward_precedence(skill_half, expected):
    batch = ledger_of({0: (sim(0), skill_half)}).to_sample_batch()
    assert batch[SampleBatch.REWARDS].tolist() == [expected]
    episode = ledger_of({0: (sim(0), skill_half)}).to_single_agent_episode()
    assert list(episode.get_rewards()) == [expected]


@pytest.mark.parametrize("sim_half, expected", [
    ({"info": {"own": 1}, "result": {"info": {"nested": 1}}}, {"own": 1}),
    ({"info": None, "result": {"info": {"nested": 1}}}, None),
    ({"result": {}, "info": {"own": 2}}, {"own": 2}),
    ({"result": {}, "x": 1}, {}),
    ({"result": {"info": {"nested": 1}}}, {"nested": 1}),
])
def test_infos(sim_half, expected):
    batch = ledger_of({0: (sim_half, skill(0, 1))}).to_sample_batch()
    assert batch[SampleBatch.INFOS][0] == expected


def test_episode_ids_are_non_negative_31_bit_values():
    ids = [f"ep-{i}" for i in range(40)]
    values = {ledger_of({0: (sim(0), skill(0, 1))}, episode_id=e).to_sample_batch()[SampleBatch.EPS_ID][0]
              for e in ids}
    assert all(0 <= v < 2**31 for v in values) and len(values) > 1
    assert any(hash(e) < 0 for e in ids)


@pytest.mark.parametrize("steps, message", [
    ({0: (sim(0), skill(0, 1)), 1: (sim(1), {"action": 1, "policy_observation": [1.0]})}, "same shape"),
    ({0: (sim(0), skill(0, 1, mask=[1, 1])), 1: (sim(1), skill(1, 1, mask=[1, 1, 1]))}, "same shape"),
    ({0: (sim(0), skill(0, 2, mask=[1, 1, 1, 1]))}, "action mask width 4 does not fit"),
    ({0: (sim(0), skill(0, "jump"))}, "invalid literal"),
    ({2**33: (sim(0), skill(0, 1))}, "does not fit a 32-bit integer"),
    ({0: ({"result": [1], "x": 1}, skill(0, 1))}, "must be dict"),
    ({0: (sim(0), {"action": 1, "sensors_filtered": {"observation": ["x"]}})}, "could not convert"),
])
def test_batch_failures_are_logged_once_and_give_nothing(steps, message, errors):
    led = ledger_of(steps)
    assert led.to_sample_batch(action_space=z.Discrete(3), mask_size=3) is None
    (record,) = errors()
    assert record.getMessage().startswith("Error converting episode episode-7 to SampleBatch: ")
    assert message in record.getMessage()


def test_nothing_to_convert_is_silent(errors, monkeypatch):
    assert EpisodeLedger("e").to_sample_batch() is None
    assert EpisodeLedger("e").to_single_agent_episode() is None
    discovery = ledger_of({0: (sim(0), skill(0, None))})
    assert discovery.to_sample_batch() is None and discovery.to_single_agent_episode() is None
    monkeypatch.setattr(el, "PPO_AVAILABLE", False)
    full = ledger_of({0: (sim(0), skill(0, 1))})
    assert full.to_sample_batch() is None and full.to_single_agent_episode() is None
    assert errors() == []


def test_single_agent_episode(errors):
    steps = {
        3: (sim(3, sim_terminated=False), skill(3, 2, reward=0.5)),
        1: (sim(1), skill(1, 0, reward=[1, 1])),
        2: (sim(2, sim_terminated=True), skill(2, None)),  # not kept: its flags are ignored
        4: ({"info": None, "result": {"info": {"x": 1}}}, skill(4, 1)),
    }
    led = ledger_of(steps, order=[3, 1, 2, 4])
    episode = led.to_single_agent_episode(action_space=z.Discrete(3))
    assert isinstance(episode, SingleAgentEpisode) and errors() == []
    assert episode.id_ == "episode-7" and len(episode) == 3
    observations = episode.get_observations()
    assert len(observations) == 4  # one more than the actions: the last observation stands for the final one
    np.testing.assert_allclose(observations[:3], [flat_obs(1), flat_obs(3), flat_obs(4)], rtol=1e-6)
    assert observations[3] == observations[2]
    assert [int(a) for a in episode.get_actions()] == [0, 2, 1]
    assert list(episode.get_rewards()) == [2.0, 0.5, 1.0]
    assert episode.get_infos()[:3] == [{"step": 1}, {"step": 3}, None]
    assert not episode.is_terminated and not episode.is_truncated
    episode.validate()


def test_episode_flags_from_any_kept_step():
    steps = {i: (sim(i, sim_terminated=(i == 1)), skill(i, 1)) for i in range(5)}
    steps[3] = (sim(3, truncated=True), skill(3, 1))
    episode = ledger_of(steps).to_single_agent_episode()
    assert episode.is_terminated and episode.is_truncated and episode.is_done


def test_episode_failure_is_logged(errors):
    led = ledger_of({0: (sim(0), skill(0, 1)), 1: (sim(1), {"action": 1, "policy_observation": ["bad"]})})
    assert led.to_single_agent_episode() is None
    (record,) = errors()
    assert record.getMessage().startswith("Error converting episode episode-7 to SingleAgentEpisode: ")


def test_a_subclass_replacing_a_reader_is_honoured():
    class Shifted(EpisodeLedger):
        @classmethod
        def _extract_observation(cls, skill_data):
            return super()._extract_observation(skill_data) + 100

        @classmethod
        def _count_mask_slots(cls, space, box_mult=2):
            return 3 if isinstance(space, gym.Discrete) else super()._count_mask_slots(space, box_mult)

        @staticmethod
        def _reward_to_float(reward):
            return -1.0

    led = Shifted("sub")
    led.add_sim_data(0, sim(0))
    led.add_skill_data(0, skill(0, 1, mask=[0, 0, 0]))
    batch = led.to_sample_batch(action_space=z.Dict({"d": z.Discrete(3)}), mask_size=3)
    assert batch[SampleBatch.OBS]["observation"][0][0] == 100.0
    assert batch[SampleBatch.REWARDS].tolist() == [-1.0]
    assert batch[SampleBatch.OBS]["action_mask"].tolist() == [[0, 1, 0]]
    assert Shifted._count_mask_slots(z.Dict({"d": z.Discrete(5), "e": z.Discrete(2)})) == 6


def test_a_missing_reward_goes_through_a_replaced_reward_reader_as_zero():
    class Offset(EpisodeLedger):
        @staticmethod
        def _reward_to_float(reward):
            return float(reward) + 10.0

    led = Offset("sub")
    for step, half in enumerate([{"action": 1, "teacher_reward": None}, {"action": 1}, {"action": 1, "teacher_reward": 2}]):
        led.add_sim_data(step, sim(step))
        led.add_skill_data(step, half)
    assert led.to_sample_batch()[SampleBatch.REWARDS].tolist() == [10.0, 10.0, 12.0]
    assert list(led.to_single_agent_episode().get_rewards()) == [10.0, 10.0, 12.0]
