"""The run lock of the steward: one steward at a time on one set of streams,
over a real Redis and, for the example launcher, a real process."""
import asyncio
import logging
import pathlib
import sys
import time

import pytest
import redis

from vexor_train.v2.episode_steward import EpisodeStewardEventBase

ROOT = pathlib.Path(__file__).resolve().parents[2]
LOCK_KEY = "zantrel.sim.info:steward"


@pytest.mark.asyncio
async def test_a_second_steward_on_the_same_streams_is_refused_with_one_line(steward, caplog):
    raw = redis.Redis.from_url(steward.redis_url)
    assert raw.get(LOCK_KEY).decode().startswith("st (")
    second = EpisodeStewardEventBase("st-2", redis_url=steward.redis_url)
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="^Episode steward st-2 cannot run: episode steward st ") as refused:
        await second.connect()
    assert time.monotonic() - started < 8  # seen as alive once the first renews its lock
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert errors == [str(refused.value)] and "zantrel.sim.info" in errors[0]
    assert second.redis_client is None and raw.get(LOCK_KEY).decode().startswith("st (")
    # Other streams are another run: no conflict.
    other = EpisodeStewardEventBase("other", redis_url=steward.redis_url, sim_info_topic="run2.sim.info")
    await other.connect()
    await other.disconnect()
    # Once the first has ended, its streams are free at once.
    await steward.disconnect()
    assert not raw.exists(LOCK_KEY)
    await second.connect()
    await second.connect()  # its own lock: taken again, no wait
    assert raw.get(LOCK_KEY).decode().startswith("st-2 (")
    await second.disconnect()
    assert asyncio.all_tasks() == {asyncio.current_task()}  # no renewing task left behind


@pytest.mark.asyncio
async def test_a_dead_stewards_lock_lapses_and_a_live_ones_is_renewed(redis_url):
    raw = redis.Redis.from_url(redis_url)
    raw.set(LOCK_KEY, "gone (killed)", px=1500)  # as a killed steward leaves it
    s = EpisodeStewardEventBase("next", redis_url=redis_url)
    await s.connect()  # waits the lapse out
    try:
        assert raw.get(LOCK_KEY).decode().startswith("next (")
        await asyncio.sleep(6)
        assert raw.pttl(LOCK_KEY) > 10_000  # pushed back while it runs
    finally:
        await s.disconnect()


@pytest.mark.asyncio
async def test_the_example_launcher_ends_with_the_refusal_when_a_steward_runs(redis_url, tmp_path):
    first = EpisodeStewardEventBase("first", redis_url=redis_url)
    await first.connect()
    try:
        proc = await asyncio.create_subprocess_exec(
            sys.executable, str(ROOT / "examples" / "train_over_streams.py"), "--redis-url", redis_url,
            "--sim-id", "sim-1", "--out", str(tmp_path), "--steward-id", "second",
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
        out, err = await asyncio.wait_for(proc.communicate(), timeout=120)
    finally:
        await first.disconnect()
    lines = [line for line in err.decode().splitlines() if line.strip()]
    assert proc.returncode == 1, (out, err)
    assert len(lines) == 1 and lines[0].startswith("ERROR vexor_train.v2.episode_steward: Episode steward second "
                                                   "cannot run: episode steward first ("), lines
    assert b"up:" not in out  # no simulator was brought up
