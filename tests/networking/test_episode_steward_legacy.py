"""The legacy episode steward's construction, ledger, upkeep and step
handling, with the faults its earlier form had."""
import asyncio
import json
import logging
import os
import subprocess
import sys
import time

import numpy as np
import pytest
import pytest_asyncio
import redis.asyncio as aioredis

from vexor_core import spaces
from vexor_train.networking import episode_steward_legacy as legacy

from harness.legacy_fakes import halves, ledger_with

Steward = legacy.EpisodeStewardEventBase


# ------------------------------------------------------------ construction

@pytest.mark.parametrize("kwargs, expect", [
    ({}, {"sim_obs_topics": ["vexor.sim.observations"], "_sim_ids": ["sim-0"], "episode_step_topic": "vexor.episodes",
          "input_topic": "vexor.sim.observations", "checkpoint_dir": "/tmp/vexor_checkpoints"}),
    ({"sim_obs_topics": "a.sim-1", "sim_ids": []}, {"sim_obs_topics": ["a.sim-1"], "_sim_ids": ["sim-0"]}),
    ({"training_only": True, "episode_step_topic": "steps", "sim_obs_topics": ["x"]},
     {"sim_obs_topics": ["steps"], "_sim_ids": [], "input_topic": "steps", "episode_step_topic": "steps"}),
    ({"training_sample_group_map": {"a": 1, "b": 1, "c": 2}}, {"training_samples_by_group": {1: 0, 2: 0}}),
    ({"model_update_topics": "m"}, {"model_update_topics": ["m"]}),
])
def test_construction(kwargs, expect):
    steward = Steward("st", **kwargs)
    for name, value in expect.items():
        assert getattr(steward, name) == value, name
    if "model_update_topics" not in kwargs:
        assert steward.model_update_topics is steward.sim_obs_topics


@pytest.mark.parametrize("kwargs, error, text", [
    ({"training_only": True}, ValueError, "episode_step_topic is required when training_only=True"),
    ({"batch_size": "10"}, TypeError, "batch_size"),
    ({"sim_ids": "sim-0"}, TypeError, "sim_ids"),
    ({"unknown": 1}, TypeError, "unknown"),
    ({"sim_obs_topics": []}, IndexError, ""),
])
def test_construction_refuses(kwargs, error, text):
    with pytest.raises(error, match=text):
        Steward("st", **kwargs)


@pytest.mark.parametrize("args, kwargs, text", [
    (("st",) + (None,) * 28, {}, "positional arguments but 30 were given"),
    (("st",), {"unknown": 1}, "unexpected keyword argument 'unknown'"),
    (("st",), {"episode_steward_id": "again"}, "multiple values for argument 'episode_steward_id'"),
    ((), {}, "missing 1 required positional argument: 'episode_steward_id'"),
])
def test_construction_is_bound_by_pythons_rules(args, kwargs, text):
    with pytest.raises(TypeError, match=text):
        Steward(*args, **kwargs)


def test_construction_by_position_and_by_name_agree():
    by_name = Steward("st", batch_size=7, episode_timeout=2.5, sim_ids=["s1"])
    by_position = Steward("st", None, None, "redis://localhost:6379", "vexor.sim.observations", "vexor.skill.actions",
                          "vexor.sim.input", None, ["s1"], None, "vexor.episodes", "zantrel-episode-steward-group", 7,
                          50, 2.5)
    for name in ("batch_size", "episode_timeout", "_sim_ids", "sim_obs_topics", "consumer_group"):
        assert getattr(by_position, name) == getattr(by_name, name), name


def test_selector_skill_gets_the_tuple_space_of_its_env_settings():
    from vexor_core.agent.skill.skill_selector import SkillSelector
    selector = SkillSelector.__new__(SkillSelector)
    steward = Steward("st", skill=selector, action_space=spaces.Discrete(4), sim_env_init={"space_type": "tuple"})
    assert isinstance(steward.sim_action_space, spaces.Tuple) and len(steward.sim_action_space.spaces) == 3
    assert Steward("st", skill=selector, action_space=spaces.Discrete(4)).sim_action_space is None


# ----------------------------------------------------------------- ledger

def test_single_agent_episode_holds_every_step():
    # RLlib's episode needs one observation more than actions; with equal
    # counts every conversion failed.
    ledger = ledger_with("e1", 3, done_at=2)
    episode = ledger.to_single_agent_episode()
    assert episode is not None and len(episode) == 3
    assert episode.is_terminated and list(episode.get_actions()) == [1, 1, 1]
    assert list(episode.get_rewards()) == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("mask, expect", [
    ({"a": [1, 0], "b": 1}, [1, 0, 1]),
    ([[1, 0], [0, 1, 1]], [1, 0, 0, 1, 1]),
    ([1, [0, 1]], [1, 0, 1]),
    ([{}, [1]], [1]),
    ({}, []),
    (np.array([[1, 0, 1], [0, 1, 0]], dtype=np.int8), [1, 0, 1, 0, 1, 0]),
    (5, [5.0]),
])
def test_flatten_action_mask(mask, expect):
    out = Steward._flatten_action_mask(mask)
    assert out.dtype == np.float32 and out.tolist() == expect


def test_flattened_mask_never_shares_the_input():
    mask = np.ones(3, dtype=np.float32)
    Steward._flatten_action_mask(mask)[0] = 0
    assert mask[0] == 1


@pytest.mark.parametrize("episode_id", [5, None, b"e1"])
def test_ledger_episode_id_must_be_text(episode_id):
    with pytest.raises(TypeError, match="episode_id"):
        legacy.EpisodeLedger(episode_id)


@pytest.mark.parametrize("step, data, name", [("3", {}, "step_number"), (None, {}, "step_number"), (0, None, "data"),
                                              (0, [("a", 1)], "data")])
def test_ledger_refuses_halves_of_other_kinds(step, data, name):
    ledger = legacy.EpisodeLedger("e1")
    with pytest.raises(TypeError, match=name):
        ledger.add_sim_data(step, data)
    assert len(ledger.sim_data) == 0


def test_a_late_half_joins_the_step_again_keeping_its_processed_flag():
    ledger = legacy.EpisodeLedger("e1")
    assert ledger.add_skill_data(0, {"action": 1, "sim_id": "k"}) is False
    assert ledger.add_sim_data(0.9, {"sim_id": ""}) is True
    first = ledger.steps[0]
    assert first["_processed"] is False and first["sim_id"] == "k"
    first["_processed"] = True
    first["training_sample_group"] = 1
    assert ledger.add_sim_data(0, {"sim_id": "s"}) is True
    again = ledger.steps[0]
    assert again["_processed"] is True and again["sim_id"] == "s" and again["sim_data"] == {"sim_id": "s"}
    assert again["timestamp"] >= first["timestamp"] and "training_sample_group" not in again
    # An empty half is stored but joins nothing: the record stays as it was.
    assert ledger.add_skill_data(0, {}) is False
    assert ledger.skill_data[0] == {} and ledger.steps[0]["skill_data"] == {"action": 1, "sim_id": "k"}


def test_the_shared_episode_ledger_still_drops_late_halves():
    from vexor_train.networking.episode_ledger import EpisodeLedger
    ledger = EpisodeLedger("e1")
    ledger.add_sim_data(0, {"a": 1})
    assert ledger.add_skill_data(0, {"b": 1}) is True
    assert ledger.add_sim_data(0, {"c": 1}) is False and ledger.sim_data[0] == {"a": 1}


@pytest.mark.parametrize("reward, expect", [
    (None, 0.0), ({}, 0.0), ({"a": 1, "b": {"c": 2.5}}, 3.5), ({"a": None, "b": 2}, 2.0),
    ([1, 2], 0.0), ((1, 2), 0.0), ({"a": [1, 2], "b": 1}, 1.0), ("1.5", 1.5), ("x", 0.0), (True, 1.0),
    (np.float32(0.25), 0.25),
])
def test_reward_to_float(reward, expect):
    assert legacy.EpisodeLedger._reward_to_float(reward) == expect


def test_reward_to_float_failures_that_reach_the_caller():
    looped = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        legacy.EpisodeLedger._reward_to_float(looped)
    with pytest.raises(OverflowError):
        legacy.EpisodeLedger._reward_to_float(10 ** 400)


# ------------------------------------------------------------------ upkeep

@pytest.mark.parametrize("table, kept", [
    # An incomplete ledger goes before a complete one, however old that is.
    ([("a", True, 100), ("b", False, 1)], ["a", "new"]),
    ([("a", False, 1), ("b", False, 5)], ["a", "new"]),
    # All complete: the oldest complete one goes.
    ([("a", True, 10), ("b", True, 100)], ["a", "new"]),
])
@pytest.mark.asyncio
async def test_a_new_episode_keeps_the_table_within_its_limit(table, kept):
    steward = Steward("st", max_episodes_in_memory=2, enable_ppo_training=False)
    now = time.time()
    for episode_id, complete, age in table:
        ledger = legacy.EpisodeLedger(episode_id)
        ledger.created_at = ledger.last_updated = now - age
        ledger.is_complete = complete
        steward.episodes[episode_id] = ledger
        steward._episode_sim_id[episode_id] = "sim-0"
        steward._last_forwarded_step_by_episode[episode_id] = 0
    body = {"type": "step", "episode_id": "new", "step_number": 0, "sim_id": "sim-1"}
    await steward.process_message(legacy.EventMessage(message_id="1-0", data=body))
    assert list(steward.episodes) == kept
    assert list(steward._episode_sim_id) == kept
    assert list(steward._last_forwarded_step_by_episode) == kept[:-1]


def test_cleanup_frees_idle_and_surplus_incomplete_episodes():
    steward = Steward("st", max_episodes_in_memory=2, episode_timeout=10.0, enable_ppo_training=False)
    now = time.time()
    for i, (idle, complete) in enumerate([(100, False), (1, False), (2, False), (0, False), (100, True)]):
        ledger = legacy.EpisodeLedger(f"e{i}")
        ledger.last_updated = now - idle
        ledger.is_complete = complete
        steward.episodes[f"e{i}"] = ledger
        steward._episode_sim_id[f"e{i}"] = "sim-0"
    steward.episodes["e4"].created_at = now - 100  # complete and old
    steward._cleanup_old_episodes()
    # e0 idle beyond the time-out and e4 old and complete go; of the rest the
    # least recently updated incomplete one (e2) goes to keep the limit.
    assert list(steward.episodes) == ["e1", "e3"]
    assert list(steward._episode_sim_id) == ["e1", "e3"]


def test_stats_in_group_mode():
    steward = Steward("st", ppo_training_samples=100, training_sample_group_map={"a": 0, "b": 1},
                      training_sample_group_target=50)
    steward.training_samples_by_group.update({0: 50, 1: 20})
    steward.training_samples_collected = 5
    stats = steward.get_episode_stats()["ppo_training_stats"]
    if stats["enabled"]:
        assert stats["training_samples_collected"] == 75 and stats["samples_remaining"] == 25


# ------------------------------------------------- steps over a real Redis

@pytest_asyncio.fixture
async def connected(redis_url):
    steward = Steward("st", redis_url=redis_url, enable_ppo_training=False)
    await steward.connect()
    client = aioredis.from_url(redis_url)
    yield steward, client
    await client.aclose()
    await steward.disconnect()


async def feed(steward, episode_id, n, **kw):
    for step, sim, skill in halves(episode_id, n, **kw):
        steward._episode_sim_id.setdefault(episode_id, "sim-0")
        await steward.process_message(legacy.EventMessage(message_id="0-1", data=sim))
        await steward._handle_skill_action_message(legacy.EventMessage(message_id="0-2", data=skill))


def published(entries):
    return [(json.loads(f[b"data"])["episode_id"], json.loads(f[b"data"])["step_number"]) for _, f in entries]


@pytest.mark.asyncio
async def test_steps_skipped_during_training_are_published_when_flushed(connected):
    steward, client = connected
    await feed(steward, "e1", 1)
    steward._training_in_progress = True
    await feed(steward, "e1", 2)  # step 1 joins while a cycle runs: skipped
    assert published(await client.xrange("vexor.episodes")) == [("e1", 0)]
    steward._training_in_progress = False
    assert await steward._flush_pending_latest_steps_after_training() == 1
    assert published(await client.xrange("vexor.episodes")) == [("e1", 0), ("e1", 1)]
    assert steward._last_forwarded_step_by_episode["e1"] == 1
    assert steward._total_steps_collected == 2


@pytest.mark.asyncio
async def test_the_step_that_triggers_a_cycle_is_published(connected):
    steward, client = connected

    async def trained():
        return True

    steward._check_ppo_training_trigger = trained
    await feed(steward, "e1", 1)
    assert published(await client.xrange("vexor.episodes")) == [("e1", 0)]
    assert steward._last_forwarded_step_by_episode["e1"] == 0


@pytest.mark.asyncio
async def test_a_step_arriving_while_the_flag_clears_is_forwarded(connected):
    steward, client = connected
    steward.enable_ppo_training = True
    steward.ppo_training_samples = 1
    await feed(steward, "e0", 1)  # trains (and fails: no algorithm) on e0
    original = steward._flush_pending_latest_steps_after_training

    async def flush_then_step_arrives():
        count = await original()
        await feed(steward, "e1", 1)  # joins after the flush collected, flag still set
        return count

    steward._flush_pending_latest_steps_after_training = flush_then_step_arrives
    steward.training_samples_collected = 5
    await steward._check_ppo_training_trigger()
    assert steward._training_in_progress is False
    assert steward._last_forwarded_step_by_episode.get("e1") == 0
    assert ("e1", 0) in published(await client.xrange("vexor.episodes"))


@pytest.mark.asyncio
async def test_a_repeated_half_is_handed_over_again_and_skipped_as_processed(connected, caplog):
    steward, client = connected
    await feed(steward, "e1", 1)
    step, sim, _ = next(halves("e1", 1))
    caplog.set_level(logging.DEBUG, logger=legacy.__name__)
    await steward.process_message(legacy.EventMessage(message_id="0-3", data=dict(sim, note="again")))
    assert steward.episodes["e1"].steps[step]["sim_data"]["note"] == "again"
    assert "[EpisodeSteward] Skipping already-processed step: episode_id=e1 step=0" in caplog.messages
    assert published(await client.xrange("vexor.episodes")) == [("e1", 0)]
    assert steward._total_steps_collected == 1


@pytest.mark.asyncio
async def test_terminal_step_resets_its_simulator(connected):
    steward, client = connected
    await feed(steward, "e1", 2, done_at=1)
    assert steward.episodes["e1"].is_complete
    commands = [json.loads(f[b"data"]) for _, f in await client.xrange("vexor.sim.input")]
    assert [c["type"] for c in commands] == ["step", "reset"]
    assert commands[1]["episode_id"] != "e1" and steward._episode_sim_id[commands[1]["episode_id"]] == "sim-0"


@pytest.mark.parametrize("call, name", [
    (lambda s, l: s.read_messages_from_topic("t", "g", count="3"), "count"),
    (lambda s, l: s.read_messages_from_topic("t", "g", block=None), "block"),
    (lambda s, l: s.read_messages_from_topic("t", "g", block="1000"), "block"),
    (lambda s, l: s.read_messages_from_topic(1, "g"), "topic"),
    (lambda s, l: s._handle_complete_step(l, "3"), "step_number"),
    (lambda s, l: s.acknowledge_message_from_topic(1, "t", "g"), "message_id"),
    (lambda s, l: s.acknowledge_message_from_topic("1-0", "t", None), "consumer_group"),
    (lambda s, l: s.publish_message(["not", "a", "dict"]), "data"),
    (lambda s, l: s.publish_message({}, output_topic=b"t"), "output_topic"),
    (lambda s, l: s.register_sim_obs_topic(None), "obs_topic"),
])
def test_argument_kinds_are_refused_when_the_call_is_made(call, name):
    # No coroutine exists yet: the refusal reaches the caller, not the log.
    steward = Steward("st", enable_ppo_training=False)
    with pytest.raises(TypeError, match=name):
        call(steward, legacy.EpisodeLedger("e1"))


@pytest.mark.asyncio
async def test_numbers_for_count_and_block_are_taken_as_integers(connected):
    steward, client = connected
    await steward.create_consumer_groups()
    for n in range(3):
        await client.xadd("vexor.sim.observations", {"data": json.dumps({"n": n})})
    read = await steward.read_messages_from_topic("vexor.sim.observations", steward.consumer_group, count=2.9,
                                                  block=10.5)
    assert [m.data for m in read] == [{"n": 0}, {"n": 1}]


@pytest.mark.asyncio
async def test_a_float_step_number_is_handled_as_its_integer(connected):
    steward, client = connected
    await feed(steward, "e1", 1)
    steward.episodes["e1"].steps[0]["_processed"] = False
    await steward._handle_complete_step(steward.episodes["e1"], 0.7)
    assert steward._total_steps_collected == 2


@pytest.mark.asyncio
async def test_tuples_in_the_public_lists_read_as_lists(connected):
    steward, client = connected
    steward.sim_obs_topics = ("vexor.sim.observations", "vexor.sim.observations.sim-1")
    steward._sim_ids = ("sim-0", "sim-1")
    steward.model_update_topics = ("m1",)
    await steward.create_consumer_groups()
    groups = await client.xinfo_groups("vexor.sim.observations.sim-1")
    assert [g["name"] for g in groups] == [steward.consumer_group.encode()]
    assert steward._topic_for_sim("sim-1") == "vexor.sim.observations.sim-1"
    await steward._request_action_space_info(timeout_s=0.05)
    request = json.loads((await client.xrange("vexor.sim.input"))[-1][1][b"data"])
    assert request["type"] == "action_space_info" and request["sim_id"] == "sim-0"
    await steward._publish_model_update("/tmp/ckpt")
    assert await client.xlen("m1") == 1
    steward._sim_ids = 5
    with pytest.raises(TypeError, match="not iterable"):
        steward._topic_for_sim("sim-9")


class _Marker:
    pass


class _MarkerEncoder(json.JSONEncoder):
    def default(self, o):
        return "marker" if isinstance(o, _Marker) else super().default(o)


@pytest.mark.asyncio
async def test_module_level_collaborators_are_read_at_each_use(connected, monkeypatch):
    steward, client = connected
    monkeypatch.setattr(legacy, "JsonEncoder", _MarkerEncoder)
    await steward.publish_message({"v": _Marker()}, output_topic="out")
    assert json.loads((await client.xrange("out"))[0][1][b"data"]) == {"v": "marker"}

    class Message(legacy.EventMessage):
        pass

    monkeypatch.setattr(legacy, "EventMessage", Message)
    await steward.create_consumer_groups()
    await client.xadd("vexor.sim.observations", {"data": "{}"})
    read = await steward.read_messages_from_topic("vexor.sim.observations", steward.consumer_group, block=10)
    assert [type(m) for m in read] == [Message]

    class Selector:
        pass

    monkeypatch.setattr(legacy, "SkillSelector", Selector)
    chosen = Steward("st", skill=Selector(), sim_env_init={"space_type": "tuple"})
    assert isinstance(chosen.sim_action_space, spaces.Tuple)

    built = object()

    class Config:
        def update_from_dict(self, settings):
            return self

        def build(self):
            return built

    monkeypatch.setattr(legacy, "PPOConfig", Config, raising=False)
    steward.enable_ppo_training = True
    steward._initialize_ppo()
    assert steward.ppo_algorithm is built


def test_without_the_ppo_package_the_module_loads_with_ppo_off():
    code = (
        "import sys\n"
        "sys.modules['ray.rllib.algorithms.ppo'] = None\n"
        "from vexor_train.networking import episode_steward_legacy as m\n"
        "s = m.EpisodeStewardEventBase('st')\n"
        "print(m.PPO_AVAILABLE, s.enable_ppo_training, m.EpisodeLedger('e').to_single_agent_episode())\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["False", "False", "None"]
    assert "Ray RLlib not available. PPO training will be disabled." in done.stderr + done.stdout


@pytest.mark.asyncio
async def test_read_and_publish_envelope(connected):
    steward, client = connected
    await steward.create_consumer_groups()
    await steward.publish_message({"v": np.float32(0.5)}, correlation_id="c", output_topic="vexor.sim.observations")
    await client.xadd("vexor.sim.observations", {"data": "{bad"})
    await client.xadd("vexor.sim.observations", {"data": "{}"})
    read = await steward.read_messages_from_topic("vexor.sim.observations", steward.consumer_group, count=0, block=10)
    assert [(m.data, m.correlation_id, m.unique_id) for m in read] == [({"v": 0.5}, "c", None), ({}, None, None)]
    assert read[1].timestamp == 0.0
    letters = await client.xrange("vexor.sim.observations.dead_letter")
    assert len(letters) == 1 and letters[0][1][b"data"] == b"{bad"
    assert steward._topic_counters["vexor.sim.observations"]["enqueue"] == 1


@pytest.mark.asyncio
@pytest.mark.parametrize("call, message", [
    (lambda s: s._apply_ppo_updates(None, None, 2.0, 8), "^num_sgd_iter must be int, not float$"),
    (lambda s: s._apply_ppo_updates(None, None, 2, "8"), "^sgd_minibatch_size must be int, not str$"),
    (lambda s: s._maybe_init_ppo_from_first_step({"sim_data": [], "skill_data": {}}), "^sim_data must be dict, not list$"),
    (lambda s: s._maybe_init_ppo_from_first_step({"sim_data": {}, "skill_data": ()}),
     "^skill_data must be dict, not tuple$"),
])
async def test_refusals_name_the_value_and_its_kind(call, message):
    steward = Steward("st", enable_ppo_training=False)
    steward.enable_ppo_training = True
    with pytest.raises(TypeError, match=message):
        await call(steward)
