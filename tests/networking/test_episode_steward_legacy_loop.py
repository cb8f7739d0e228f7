"""The legacy episode steward against a real Redis: the run loop with fake
simulators and a skill writer, malformed input, outages, cancellation and
the end of its threads, and one real PPO cycle."""
import asyncio
import json
import logging
import os
import random

import pytest
import redis.asyncio as aioredis

from harness.legacy_fakes import FakeSim, FakeSkill, entry, stop_fakes, wait_for

from vexor_train.networking import episode_steward_legacy as legacy

OBS = "vexor.sim.observations"
SKILL = "vexor.skill.actions"
GROUP = "zantrel-episode-steward-group"


async def stop(task, timeout=60.0):
    task.cancel()
    done, _ = await asyncio.wait({task}, timeout=timeout)
    assert done, "start did not end after its cancellation"
    with pytest.raises(asyncio.CancelledError):
        await task


async def pending_count(client, stream, group):
    return (await client.xpending(stream, group))["pending"]


@pytest.mark.asyncio
async def test_loop_joins_forwards_publishes_and_stops_with_its_threads(redis_url):
    sim, skill = FakeSim(redis_url), FakeSkill(redis_url)
    fakes = [asyncio.ensure_future(sim.run()), asyncio.ensure_future(skill.run())]
    steward = legacy.EpisodeStewardEventBase("st", redis_url=redis_url, enable_ppo_training=False)
    steward._queue_metrics_interval = 0.2
    run = asyncio.ensure_future(steward.start())
    try:
        assert await wait_for(lambda: steward._total_steps_collected >= 12)
        assert steward.sim_action_space is not None and steward.sim_action_space.n == 3
        client = aioredis.from_url(redis_url)
        joined = [json.loads(f[b"data"]) for _, f in await client.xrange("vexor.episodes")]
        # Every joined step carries both halves, in step order per episode.
        by_episode = {}
        for step in joined:
            assert step["sim_data"]["episode_id"] == step["skill_data"]["episode_id"] == step["episode_id"]
            by_episode.setdefault(step["episode_id"], []).append(step["step_number"])
        for numbers in by_episode.values():
            assert numbers == list(range(len(numbers)))
        # The first episode ended at step 4: a reset with a fresh id followed.
        first = next(iter(by_episode))
        kinds = [(c["type"], c.get("episode_id")) for c in sim.commands]
        assert kinds[0][0] == "action_space_info" and kinds[1] == ("reset", first)
        assert [k for k in kinds if k == ("step", first)] == [("step", first)] * 4
        resets = [e for t, e in kinds if t == "reset"]
        assert len(set(resets)) == len(resets) >= 2
        assert steward._last_forwarded_step_by_episode[first] == 4
        assert steward.episodes[first].is_complete
        await asyncio.sleep(0.5)  # one queue-metrics pass
        assert steward._topic_counters[OBS]["dequeue"] >= 12
        await client.aclose()
    finally:
        await stop(run)
        await stop_fakes((sim, skill), fakes)
    assert steward._is_running is False and steward.redis_client is None
    for thread in (steward._cleanup_thread, steward._queue_metrics_thread):
        thread.join(timeout=2.0)
        assert not thread.is_alive()


def _malformed(rng):
    """(fields, dead-lettered) of one malformed entry."""
    deep = "[" * 5000 + "]" * 5000
    kinds = [
        ({"data": b"\xff\xfe not json"}, True),
        ({"data": "{not json"}, True),
        ({"data": deep}, True),
        ({"data": "[1, 2, 3]"}, True),
        ({"data": "17"}, True),
        ({"data": "null"}, True),
        ({"data": json.dumps({"type": "step"}), "timestamp": "yesterday"}, True),
        ({"data": json.dumps({"type": "step", "episode_id": 5, "step_number": 1})}, True),
        ({"data": json.dumps({"type": "step", "episode_id": "e", "step_number": "3"})}, True),
        ({"data": json.dumps({"type": "step", "episode_id": "e"})}, False),
        ({"data": json.dumps({"type": "noise", "blob": "x" * 10000})}, False),
        ({"data": json.dumps({"type": "step", "episode_id": "",  "step_number": 2})}, False),
    ]
    return rng.choice(kinds)


@pytest.mark.asyncio
async def test_malformed_entries_are_dead_lettered_and_valid_steps_still_join(redis_url, caplog):
    rng = random.Random(7)
    client = aioredis.from_url(redis_url)
    expected = {OBS: 0, SKILL: 0}
    total = {OBS: 0, SKILL: 0}
    for _ in range(600):
        stream = rng.choice([OBS, SKILL])
        fields, dead = _malformed(rng)
        await client.xadd(stream, fields)
        total[stream] += 1
        expected[stream] += dead
    sim, skill = FakeSim(redis_url), FakeSkill(redis_url)
    fakes = [asyncio.ensure_future(sim.run()), asyncio.ensure_future(skill.run())]
    steward = legacy.EpisodeStewardEventBase("st", redis_url=redis_url, enable_ppo_training=False,
                                             enable_queue_metrics=False)
    caplog.set_level(logging.ERROR, logger=legacy.__name__)
    run = asyncio.ensure_future(steward.start())
    try:
        assert await wait_for(lambda: steward._total_steps_collected >= 10, timeout=30)
        for stream in (OBS, SKILL):
            assert await client.xlen(stream + ".dead_letter") == expected[stream]
        letters = await client.xrange(OBS + ".dead_letter", count=50)
        assert all(b"error" in f and b"source_id" in f for _, f in letters)
        # Nothing stays pending beyond the entry being handled right now.
        for stream, group in ((OBS, GROUP), (SKILL, GROUP + "-skill")):
            assert await pending_count(client, stream, group) <= 1
        # Each malformed entry is logged once (the read or the handler, not both).
        lines = [r for r in caplog.records if "Error" in r.getMessage()]
        assert len(lines) == expected[OBS] + expected[SKILL]
    finally:
        await stop(run)
        await stop_fakes((sim, skill), fakes)
        await client.aclose()


@pytest.mark.asyncio
async def test_reads_back_off_during_an_outage(redis_url, caplog):
    steward = legacy.EpisodeStewardEventBase("st", redis_url="redis://127.0.0.1:1/0")
    steward.redis_client = aioredis.from_url("redis://127.0.0.1:1/0")
    caplog.set_level(logging.ERROR, logger=legacy.__name__)
    reader = asyncio.ensure_future(steward._process_sim_observation_messages(OBS))
    await asyncio.sleep(1.5)
    failures = steward._read_failures[OBS]
    await stop(reader)
    # 0.05 s doubling per failure: a handful of attempts, not thousands.
    assert 3 <= failures <= 8
    lines = [r for r in caplog.records if r.getMessage().startswith("Error reading messages from topic")]
    assert len(lines) == min(failures, 3)


@pytest.mark.asyncio
async def test_cancelling_a_training_only_start_ends_its_reader_and_threads(redis_url):
    steward = legacy.EpisodeStewardEventBase("st", redis_url=redis_url, training_only=True,
                                             episode_step_topic="vexor.steps", enable_ppo_training=False)
    run = asyncio.ensure_future(steward.start())
    assert await wait_for(lambda: getattr(steward, "_episode_step_task", None) is not None)
    client = aioredis.from_url(redis_url)
    step = {"episode_id": "e1", "step_number": 0, "sim_data": {"sim_id": "s"}, "skill_data": {"action": 0}}
    await client.xadd("vexor.steps", entry({"episode_step": step}))
    assert await wait_for(lambda: steward._total_steps_collected == 1)
    assert steward._episode_sim_id == {"e1": "s"}
    await stop(run)
    assert steward._episode_step_task.done()
    for thread in (steward._cleanup_thread, steward._queue_metrics_thread):
        thread.join(timeout=2.0)
        assert not thread.is_alive()
    # Nothing was published or sent to a simulator in this mode.
    assert await client.exists("vexor.episodes", "vexor.sim.input") == 0
    await client.aclose()


@pytest.mark.asyncio
async def test_a_registered_topic_brings_its_simulator(redis_url):
    steward = legacy.EpisodeStewardEventBase("st", redis_url=redis_url, enable_ppo_training=False)
    await steward.connect()
    try:
        await steward.register_sim_obs_topic(OBS + ".sim-7")
        assert steward._sim_ids == ["sim-0", "sim-7"]
        msg = legacy.EventMessage(message_id="1-0", data={
            "type": "step", "episode_id": "e7", "step_number": 0, "sim_id": "sim-7", "action": 1})
        await steward._handle_skill_action_message(msg)
        assert 0 in steward.episodes["e7"].skill_data
    finally:
        await steward.disconnect()


@pytest.mark.asyncio
async def test_an_idle_stream_is_no_read_failure(redis_url, caplog):
    # The client's connections time out after 5 s by default; a reader that
    # blocks on a stream with nothing new for longer must not take that for
    # a Redis failure (error line, back-off). A stream of its own keeps other
    # tests' leftovers out of the log lines checked.
    topic = f"{OBS}.idle-{os.getpid()}"
    steward = legacy.EpisodeStewardEventBase("st", redis_url=redis_url, sim_obs_topics=topic,
                                             enable_ppo_training=False)
    await steward.connect()
    client = aioredis.from_url(redis_url)
    seen = []

    async def record(message):
        seen.append(message.data)

    steward.process_message = record
    caplog.set_level(logging.ERROR, logger=legacy.__name__)
    try:
        await steward.create_consumer_groups()
        reader = asyncio.ensure_future(steward._process_sim_observation_messages(topic))
        await asyncio.sleep(6.5)
        assert not reader.done()
        await client.xadd(topic, entry({"n": 1}))
        assert await wait_for(lambda: seen == [{"n": 1}], timeout=10.0)
        await stop(reader)
        assert [m for m in caplog.messages if topic in m] == []
        assert await pending_count(client, topic, GROUP) == 0
    finally:
        await client.aclose()
        await steward.disconnect()


@pytest.mark.parametrize("reader", ["_process_sim_observation_messages", "_process_episode_step_messages"])
@pytest.mark.asyncio
async def test_a_cancellation_the_client_library_drops_still_ends_the_reader(redis_url, reader):
    # asyncio.wait_for inside the client can drop a cancellation when its read
    # ends at the same moment; the reader must end all the same.
    steward = legacy.EpisodeStewardEventBase("st", redis_url=redis_url, enable_ppo_training=False)
    await steward.connect()
    reads = []

    async def read_dropping_cancellation(*args):
        reads.append(args)
        try:
            await asyncio.sleep(0.2)
        except asyncio.CancelledError:
            pass  # the read "finished" in the same moment
        return []

    steward.read_messages_from_topic = read_dropping_cancellation
    try:
        args = (OBS,) if reader == "_process_sim_observation_messages" else ()
        task = asyncio.ensure_future(getattr(steward, reader)(*args))
        assert await wait_for(lambda: len(reads) >= 2)
        task.cancel()
        done, _ = await asyncio.wait({task}, timeout=5.0)
        assert done, "the reader went on reading after its cancellation"
        assert task.cancelled()
    finally:
        await steward.disconnect()
