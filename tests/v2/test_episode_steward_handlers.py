"""The steward's handlers, halt test and stale-episode clean-up against a real
Redis: how reports become joined steps, when episodes close and simulators
are reset, and when the polling loop may stop."""
import asyncio
import json
import logging
import threading
import time

import pytest

from vexor_core.networking.event_base import EventMessage
from vexor_train.v2.episode_steward import EpisodeLedger, EpisodeStewardEventBase

MOD = "vexor_train.v2.episode_steward"
SIM_INPUT = "zantrel.sim.input"


@pytest.fixture
def steward_settings():
    return {"enable_ppo_training": True, "batch_size": 3}


def msg(data, mid="1-0"):
    return EventMessage(message_id=mid, timestamp=0.0, data=data)


def sim_report(episode, step, **extra):
    return {"episode_id": episode, "episode_step": step, "sim_id": "sim-1", "result": {"o": step}, **extra}


def skill_report(episode, step, action=1, **extra):
    return {"type": "step", "episode_id": episode, "episode_step": step, "sim_id": "sim-1",
            "result": {"action": action, "teacher_reward": 1.0}, **extra}


async def commands(steward):
    out = []
    for _, fields in await steward.redis_client.xrange(SIM_INPUT):
        body = json.loads(fields[b"data"])
        out.append(body)
    return out


def kinds(cmds):
    return [c.get("type", "joined") for c in cmds]


@pytest.mark.asyncio
async def test_a_joined_step_is_counted_published_and_its_action_forwarded(steward):
    await steward.process_message(msg(sim_report("e1", 0)))
    assert steward.episodes["e1"].get_step_count() == 0 and await commands(steward) == []
    await steward._handle_skill_action_message(msg(skill_report("e1", 0, action=2)))
    cmds = await commands(steward)
    assert kinds(cmds) == ["joined", "step"]
    assert cmds[0]["request_id"] == "e1-0" and cmds[0]["skill_data"]["result"]["action"] == 2
    assert steward.episodes["e1"].steps[0]["request_id"] == "e1-0"  # the stored record itself
    assert (cmds[1]["episode_id"], cmds[1]["episode_step"], cmds[1]["step_number"], cmds[1]["action"]) == \
        ("e1", 0, 0, 2)
    assert steward.training_samples_collected == 1 and steward.total_steps_collected == 1
    # A second skill report for the joined step: stored, not handed on again,
    # its action forwarded again.
    await steward._handle_skill_action_message(msg(skill_report("e1", 0, action=0)))
    assert kinds(await commands(steward)) == ["joined", "step", "step"]
    assert steward.training_samples_collected == 1


@pytest.mark.asyncio
async def test_terminal_skill_half_arriving_first_still_joins_and_resets(steward):
    # The skill node reports the episode's last step before the simulator.
    await steward._handle_skill_action_message(msg(skill_report("e1", 4, teacher_terminated=True)))
    assert not steward.episodes["e1"].is_complete
    await steward.process_message(msg(sim_report("e1", 4)))
    ledger = steward.episodes["e1"]
    assert ledger.is_complete and ledger.get_step_count() == 1
    cmds = await commands(steward)
    assert kinds(cmds) == ["reset", "joined"]  # the reset goes out before the joined step
    assert cmds[0]["sim_id"] == "sim-1" and cmds[0]["episode_id"] != "e1"
    assert steward.completed_episodes_count == 1 and steward.current_epoch_lengths == [1]


@pytest.mark.asyncio
async def test_last_step_of_an_episode_a_cycle_replaced_sends_nothing(steward):
    # The halves of an episode's last step were in flight when a training
    # cycle took the episode out of the table and reset its simulator: the
    # simulator plays the new episode now, so no second reset may follow.
    await steward.process_message(msg(sim_report("e1", 4)))
    await steward._handle_skill_action_message(msg(skill_report("e1", 4, teacher_terminated=True)))
    await commands(steward)
    ledger = steward.episodes.pop("e1")
    steward._retired_episodes["e1"] = None
    before = len(await commands(steward))
    await steward._handle_complete_step(ledger, 4)
    assert len(await commands(steward)) == before


@pytest.mark.asyncio
async def test_teacher_success_closes_the_episode_with_a_reset_and_no_step(steward):
    await steward.process_message(msg(sim_report("e1", 0)))
    await steward._handle_skill_action_message(msg(skill_report("e1", 0, teacher_success=True)))
    assert steward.episodes["e1"].is_complete
    assert kinds(await commands(steward)) == ["reset", "joined"]
    # Later reports of the closed episode are dropped.
    await steward.process_message(msg(sim_report("e1", 1)))
    assert steward.episodes["e1"].get_step_count() == 1 and len(await commands(steward)) == 2


@pytest.mark.asyncio
async def test_error_report_closes_the_episode_and_resets_its_simulator(steward, caplog):
    await steward.process_message(msg(sim_report("e1", 0, sim_id="sim-7")))
    await steward._handle_skill_action_message(msg({"error": "boom", "error_message": "", "episode_id": "e1"}))
    assert steward.episodes["e1"].is_complete
    cmds = await commands(steward)
    assert kinds(cmds) == ["reset"] and cmds[0]["sim_id"] == "sim-7"
    assert "[_handle_skill_action_message] Error in skill runner for episode=e1: boom" in caplog.text
    # A second error for the closed episode, or one for an unknown episode,
    # sends nothing.
    await steward._handle_skill_action_message(msg({"error_message": "again", "episode_id": "e1"}))
    await steward._handle_skill_action_message(msg({"error": "x", "episode_id": "nope"}))
    assert len(await commands(steward)) == 1


@pytest.mark.asyncio
async def test_episode_end_flags_and_forwarding_rules(steward, caplog):
    caplog.set_level(logging.DEBUG, logger=MOD)
    # A terminal flag only inside the result: no step command, and the joined
    # step closes the episode.
    await steward.process_message(msg(sim_report("a", 0)))
    await steward._handle_skill_action_message(msg(skill_report("a", 0, result={"action": 1, "truncated": True})))
    assert steward.episodes["a"].is_complete and kinds(await commands(steward)) == ["reset", "joined"]
    # A top-level false hides a true flag in the result: the action goes on.
    await steward.process_message(msg(sim_report("b", 0)))
    await steward._handle_skill_action_message(
        msg(skill_report("b", 0, truncated=False, result={"action": 0, "truncated": True})))
    assert not steward.episodes["b"].is_complete and kinds(await commands(steward))[-1] == "step"
    # The simulator ends the episode: closed and reset, no step command.
    await steward._handle_skill_action_message(msg(skill_report("b", 1)))
    n = len(await commands(steward))
    await steward.process_message(msg(sim_report("b", 1, sim_terminated=True)))
    assert kinds(await commands(steward))[n:] == ["reset", "joined"]
    # While a policy update runs, steps are joined but actions dropped.
    steward.is_policy_updating = True
    await steward.process_message(msg(sim_report("c", 0)))
    await steward._handle_skill_action_message(msg(skill_report("c", 0)))
    assert kinds(await commands(steward))[-1] == "joined"
    assert "Policy update in progress, skipping action forwarding for episode c" in caplog.text
    steward.is_policy_updating = False
    # No action anywhere: a warning, nothing forwarded.
    await steward._handle_skill_action_message(msg(skill_report("c", 1, action=None)))
    assert "Action is None for episode=c, step=1" in caplog.text
    # A report without a step number or episode is dropped.
    await steward._handle_skill_action_message(msg({"episode_id": "c", "episode_step": None, "step_number": 3}))
    assert 3 not in steward.episodes["c"].skill_data


@pytest.mark.asyncio
async def test_complete_step_bookkeeping(steward, caplog):
    caplog.set_level(logging.DEBUG, logger=MOD)
    for step in range(4):
        await steward.process_message(msg(sim_report("e", step)))
        await steward._handle_skill_action_message(msg(skill_report("e", step)))
    # batch_size 3: the third step closed a batch.
    assert steward.current_batch_steps == 1 and steward.paused_episodes == {"e"}
    steward._training_in_progress = True
    await steward.process_message(msg(sim_report("e", 9)))
    await steward._handle_skill_action_message(msg(skill_report("e", 9, teacher_terminated=True)))
    # Not counted, published or reset; the teacher's flag still closes it.
    assert steward.training_samples_collected == 4 and steward.episodes["e"].is_complete
    assert "reset" not in kinds(await commands(steward))
    assert "[EpisodeSteward] Training in progress; skipping complete step for episode_id=e step=9" in caplog.text
    with pytest.raises(TypeError):
        await steward._handle_complete_step(steward.episodes["e"], "9")


@pytest.mark.asyncio
async def test_progress_line_every_500_samples(steward, caplog):
    caplog.set_level(logging.INFO, logger=MOD)
    steward.training_samples_collected = 498
    for step in range(3):
        await steward.process_message(msg(sim_report("p", step)))
        await steward._handle_skill_action_message(msg(skill_report("p", step)))
    lines = [r.getMessage() for r in caplog.records if "samples_collected=" in r.getMessage()]
    assert len(lines) == 1 and lines[0].startswith("[EpisodeSteward] samples_collected=500/4000 steps/s=")


@pytest.mark.parametrize("body, expected", [
    ({"episode_step": 4, "step_number": 9}, 4), ({"episode_step": None, "step_number": 9}, None),
    ({"episode_step": "7"}, 7), ({"episode_step": 7.9}, 7), ({"episode_step": "7.5"}, None),
    ({"step_number": True}, 1), ({"episode_step": [1]}, None), ({"episode_step": float("nan")}, None), ({}, None),
])
def test_step_number_extraction(body, expected):
    steward = EpisodeStewardEventBase("s")
    assert steward._extract_step_number(body) == expected


def test_infinite_step_number_fails_the_report():
    with pytest.raises(OverflowError):
        EpisodeStewardEventBase("s")._extract_step_number({"episode_step": float("inf")})


def test_completion_statistics_reward_rules():
    steward = EpisodeStewardEventBase("s")
    ledger = EpisodeLedger("e")
    halves = [
        {"teacher_reward": 1.5, "result": {"teacher_reward": 9}},
        {"result": {"teacher_reward": 2}},
        {"teacher_reward": None, "result": {"teacher_reward": None}, "reward": None},
        {"result": {"teacher_reward": {"a": 1, "b": 2}}},
        {"other": 1},
    ]
    for i, half in enumerate(halves):
        ledger.add_sim_data(i, {"x": 1})
        ledger.add_skill_data(i, half)
    ledger.add_sim_data(9, {"x": 1})  # never joined: not counted
    steward._track_episode_completion(ledger)
    assert steward.current_epoch_rewards == [6.5] and steward.current_epoch_lengths == [5]
    assert steward.completed_episodes_count == 1


def test_stale_episodes_are_idle_ones(caplog):
    caplog.set_level(logging.DEBUG, logger=MOD)
    steward = EpisodeStewardEventBase("s", episode_timeout=10)
    now = time.time()
    long_running, idle, done = EpisodeLedger("long"), EpisodeLedger("idle"), EpisodeLedger("done")
    long_running.created_at, long_running.last_updated = now - 100, now - 1
    idle.created_at = idle.last_updated = now - 11
    done.created_at = done.last_updated = now - 1000
    done.is_complete = True
    steward.episodes.update(long=long_running, idle=idle, done=done)
    steward._cleanup_old_episodes()
    assert set(steward.episodes) == {"long", "done"}
    assert "Cleaned up stale incomplete episode: idle" in caplog.text


def test_halt_waits_for_a_settled_stop_condition(caplog):
    caplog.set_level(logging.INFO, logger=MOD)
    steward = EpisodeStewardEventBase("s", desired_training_cycles=2)
    steward.halt_grace_period = 0.2
    assert steward._should_halt_training() is False  # nothing built, nothing to do yet
    finished = EpisodeLedger("e")
    finished.mark_complete()
    steward.episodes["e"] = finished
    # The episode's reset has gone out and its next episode has not reported.
    steward._resets_outstanding["next"] = time.time()
    assert steward._should_halt_training() is False
    time.sleep(0.25)
    assert steward._should_halt_training() is False
    del steward._resets_outstanding["next"]
    assert steward._should_halt_training() is False  # the grace period starts now
    time.sleep(0.25)
    assert steward._should_halt_training() is True
    assert "[_should_halt_training] All 1 episodes complete. Total steps: 0" in caplog.text
    # An empty table after a training cycle, with PPO set up.
    steward.episodes.clear()
    steward._ppo_initialized = True
    steward._halt_condition_since = None
    assert steward._should_halt_training() is False
    # The goal of training cycles ends it at once.
    steward.training_cycle_results.extend([{}, {}])
    assert steward._should_halt_training() is True


def test_an_unanswered_reset_stops_holding_the_loop_after_the_episode_timeout():
    steward = EpisodeStewardEventBase("s", episode_timeout=0.1)
    steward.halt_grace_period = 0.0
    done = EpisodeLedger("e")
    done.mark_complete()
    steward.episodes["e"] = done
    steward._resets_outstanding["lost"] = time.time()
    assert steward._should_halt_training() is False
    time.sleep(0.15)
    assert steward._should_halt_training() is False  # the grace period starts
    assert steward._should_halt_training() is True


class _Stop(BaseException):
    pass


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", ["cancel", "error"])
async def test_every_way_out_of_start_clears_the_running_flag(redis_url, ending):
    class Failing(EpisodeStewardEventBase):
        async def _process_resume_messages(self):
            if ending == "error":
                raise _Stop()
            await asyncio.sleep(0)

    steward = Failing("s", redis_url=redis_url, enable_ppo_training=False)
    before = threading.active_count()
    runner = asyncio.ensure_future(steward.start())
    await asyncio.sleep(0.3)
    if ending == "cancel":
        runner.cancel()
    with pytest.raises((asyncio.CancelledError, _Stop)):
        await runner
    assert steward._is_running is False and steward.redis_client is None
    await asyncio.sleep(0.2)
    assert threading.active_count() <= before  # the clean-up thread has ended


@pytest.mark.asyncio
@pytest.mark.parametrize("depth", [900, 5000])
async def test_deeply_nested_reports_fail_softly(steward, caplog, depth):
    deep = 1
    for _ in range(depth):
        deep = [deep]
    # As a stream entry the deepest nesting is refused by the reader; handed to
    # the handlers directly it fails one report with a logged error at most.
    await steward.process_message(msg(sim_report("d", 0, extra=deep)))
    await steward._handle_skill_action_message(msg(skill_report("d", 0, action=deep, blob={"x": deep})))
    await steward._handle_skill_action_message(msg({"error": deep, "episode_id": "d"}))
    # The steward goes on with ordinary reports.
    await steward.process_message(msg(sim_report("ok", 0)))
    await steward._handle_skill_action_message(msg(skill_report("ok", 0)))
    assert steward.episodes["ok"].get_step_count() == 1
    assert kinds(await commands(steward))[-2:] == ["joined", "step"]


@pytest.mark.asyncio
@pytest.mark.parametrize("handler", ["process_message", "_handle_skill_action_message"])
async def test_discovery_and_space_replies(steward, caplog, handler):
    caplog.set_level(logging.INFO, logger=MOD)
    steward.enable_ppo_training = False
    handle = getattr(steward, handler)
    discovery = {"type": "observation_space_discovery", "skill_id": "sk"}
    await handle(msg(discovery))
    assert "No observation_space_info in discovery message. Available keys: ['type', 'skill_id']" in caplog.text
    await handle(msg({**discovery, "observation_space_info": {"observation_space": {}, "filter_keys": ["a"]}}))
    assert "No observation_space in discovery_info" in caplog.text
    await handle(msg({**discovery, "observation_space_info": {"observation_space": {"type": "Nope"}}}))
    assert "Failed to reconstruct space from JSON" in caplog.text and steward.observation_space is None
    box = {"type": "Box", "low": 0.0, "high": 1.0, "shape": [3], "dtype": "float32"}
    await handle(msg({**discovery, "observation_space_info": {"observation_space": box, "filter_keys": ["a"]}}))
    assert steward.observation_space.shape == (3,)
    assert steward.episodes == {}  # discovery touches no episode
    if handler == "process_message":
        await handle(msg({"type": "action_space_info_response", "result": {"type": "Discrete", "n": 4}}))
        assert steward.sim_action_space.n == 4 and steward.action_space is steward.sim_action_space
        caplog.clear()
        await handle(msg({"type": "sensor_space_info_response", "result": {"x": 1}}))
        assert caplog.text == ""


@pytest.mark.asyncio
async def test_forwarded_actions_fit_the_simulator_space(steward, caplog):
    import gymnasium as gym
    import numpy as np

    caplog.set_level(logging.DEBUG, logger=MOD)
    steward.connection_urls = {"sim": "tcp://x"}
    steward.sim_action_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
    await steward._forward_action_to_sim(sim_id="s", episode_id="e", step_number=0.0, action=[0.5, 2.0])
    await steward._forward_action_to_sim(sim_id="s", episode_id="e", step_number=1, action=[1, 2, 3])
    steward.sim_action_space = gym.spaces.Discrete(3)
    await steward._forward_action_to_sim(sim_id="s", episode_id="e", step_number=2, action=5, done=1)
    first, raw, discrete = await commands(steward)
    assert first == {"type": "step", "sim_id": "s", "episode_id": "e", "episode_step": 0, "step_number": 0,
                     "action": [0.5, 1.0], "done": False, "connection_urls": {"sim": "tcp://x"},
                     "request_id": "e-0"}
    assert raw["action"] == [1, 2, 3] and "Could not coerce action to sim_action_space (" in caplog.text
    assert discrete["action"] == 2 and discrete["done"] is True
    new_id = await steward.send_reset_to_sim("s")
    reset = (await commands(steward))[-1]
    assert reset == {"type": "reset", "sim_id": "s", "episode_id": new_id, "connection_urls": {"sim": "tcp://x"},
                     "request_id": new_id}
    await steward.disconnect()
    assert await steward.send_reset_to_sim("s") != new_id
    assert "Error sending reset to Sim: Not connected to Redis" in caplog.text


class CountingClient:
    """Wraps the steward's Redis client and records how its writes travel:
    ("xadd", stream) for a write of its own round trip, ("pipeline",
    [streams]) for the writes of one pipelined round trip, ("script",
    [streams]) for the writes of one script call (the streams among its keys;
    the run lock's key, which the script checks, left out)."""

    def __init__(self, client):
        self._client, self.trips = client, []

    def __getattr__(self, name):
        return getattr(self._client, name)

    def _script(self, numkeys, keys_and_args):
        keys = [k.decode() if isinstance(k, bytes) else k for k in keys_and_args[:numkeys]]
        self.trips.append(("script", [k for k in keys if not k.endswith(":steward")]))

    async def evalsha(self, sha, numkeys, *keys_and_args):
        self._script(numkeys, keys_and_args)
        return await self._client.evalsha(sha, numkeys, *keys_and_args)

    async def eval(self, script, numkeys, *keys_and_args):
        self._script(numkeys, keys_and_args)
        return await self._client.eval(script, numkeys, *keys_and_args)

    async def xadd(self, name, fields, *args, **kw):
        self.trips.append(("xadd", name))
        return await self._client.xadd(name, fields, *args, **kw)

    def pipeline(self, *args, **kw):
        pipe, streams, trips = self._client.pipeline(*args, **kw), [], self.trips

        class Recording:
            def xadd(self, name, fields, *a, **k):
                streams.append(name)
                pipe.xadd(name, fields, *a, **k)
                return self

            async def execute(self, **kw):
                trips.append(("pipeline", list(streams)))
                return await pipe.execute(**kw)
        return Recording()


@pytest.mark.asyncio
async def test_a_joined_step_and_its_command_travel_in_one_round_trip(steward):
    client = steward.redis_client = CountingClient(steward.redis_client)
    await steward.process_message(msg(sim_report("e1", 0)))
    await steward._handle_skill_action_message(msg(skill_report("e1", 0, action=2)))
    assert client.trips == [("script", [SIM_INPUT, SIM_INPUT])]
    assert kinds(await commands(steward)) == ["joined", "step"]
    # A skill half that joins nothing: its command alone, one write.
    client.trips.clear()
    await steward._handle_skill_action_message(msg(skill_report("e1", 1)))
    assert client.trips == [("script", [SIM_INPUT])]


@pytest.mark.asyncio
async def test_the_training_trigger_runs_after_the_steps_writes_and_writes_directly(steward):
    seen = []

    async def trigger():
        # The joined step is on its stream before the trigger runs, and the
        # trigger's own messages go out as they are made.
        seen.append(kinds(await commands(steward)))
        await steward.publish_message({"type": "ppo_training_result"})
        seen.append(kinds(await commands(steward)))
    steward._check_ppo_training_trigger = trigger
    for step in range(3):  # batch_size 3: the third joined step reaches the boundary
        await steward.process_message(msg(sim_report("e1", step)))
        await steward._handle_skill_action_message(msg(skill_report("e1", step)))
    assert seen == [["joined", "step", "joined", "step", "joined"],
                    ["joined", "step", "joined", "step", "joined", "ppo_training_result"]]
    assert kinds(await commands(steward)) == ["joined", "step", "joined", "step", "joined", "ppo_training_result",
                                              "step"]
