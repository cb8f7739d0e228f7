"""The steward across a restart of its Redis server: a restarted server keeps
no consumer groups (nor, without persistence, the streams), so the steward
creates its groups again and joins steps again; meanwhile its error lines
stay few instead of thousands a second."""
import asyncio
import json
import logging
import time

import pytest
import redis.asyncio as aioredis

from harness.redis_server import RedisServer
from vexor_train.v2.episode_steward import EpisodeStewardEventBase

MOD = "vexor_train.v2.episode_steward"
SIM_INFO, SKILL_ACTIONS = "zantrel.sim.info", "zantrel.skill.actions"


@pytest.fixture
def own_redis(tmp_path):
    server = RedisServer(tmp_path).start()
    yield server
    server.close()


async def write_step(client, episode, step):
    """Both halves of one step; a write that meets the restarted server's
    fresh connection is tried again (bounded)."""
    halves = [(SIM_INFO, {"episode_id": episode, "episode_step": step, "sim_id": "sim-1", "result": {"o": 1}}),
              (SKILL_ACTIONS, {"type": "step", "episode_id": episode, "episode_step": step, "sim_id": "sim-1",
                               "result": {"action": 1}})]
    for stream, body in halves:
        for attempt in range(50):
            try:
                await client.xadd(stream, {"data": json.dumps(body)})
                break
            except (ConnectionError, OSError, aioredis.ConnectionError):
                await asyncio.sleep(0.1)
        else:
            raise AssertionError(f"could not write to {stream}")


async def joined(steward, episode, step, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ledger = steward.episodes.get(episode)
        if ledger is not None and step in ledger.steps:
            return True
        await asyncio.sleep(0.05)
    return False


def test_steps_join_again_after_a_redis_restart(own_redis, caplog):
    async def scenario():
        steward = EpisodeStewardEventBase("st", redis_url=own_redis.url, enable_ppo_training=False)
        client = aioredis.from_url(own_redis.url)
        task = asyncio.create_task(steward.start())
        try:
            await write_step(client, "before", 0)
            assert await joined(steward, "before", 0, timeout=10)
            # Down for longer than a second, so that held-back lines are counted.
            await asyncio.to_thread(own_redis.terminate)
            await asyncio.sleep(1.5)
            await asyncio.to_thread(own_redis.start)
            await write_step(client, "after", 0)
            assert await joined(steward, "after", 0, timeout=15)
            await write_step(client, "after", 1)
            assert await joined(steward, "after", 1, timeout=5)
            assert not task.done()
        finally:
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)
            await client.aclose()

    with caplog.at_level(logging.WARNING, logger=MOD):
        asyncio.run(scenario())
    messages = [r.getMessage() for r in caplog.records if r.name == MOD]
    reads = [m for m in messages if m.startswith("Error reading messages from topic ")]
    # About two seconds of failures on three streams: a few lines, each
    # kind at most once a second, the rest counted.
    assert 0 < len(reads) <= 30, len(reads)
    assert any("more like this since the last one" in m for m in messages)
    for topic in (SIM_INFO, SKILL_ACTIONS):
        assert any(m.startswith("Consumer group") and topic in m for m in messages)
