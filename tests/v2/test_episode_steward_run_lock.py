"""The run lock of the steward: one steward at a time on one set of streams,
over a real Redis and, for the example launcher, a real process."""
import asyncio
import json
import logging
import pathlib
import signal
import sys
import time

import pytest
import redis
import redis.asyncio as aioredis

from vexor_core.networking.event_base import EventMessage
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


# ------------------------------------- writes fenced on the server ----
def _entry(data):
    return EventMessage(message_id="1-0", timestamp=0.0, data=data)


async def _publish(s, raw):
    await s.publish_message({"type": "reset", "sim_id": "sim-1"}, output_topic="zantrel.sim.input")


async def _joined_step(s, raw):
    # The two halves of a step: the joined step and its command, gathered
    # into one batch.
    await s.process_message(_entry({"episode_id": "e1", "episode_step": 0, "sim_id": "sim-1", "result": {"o": 0}}))
    await s._handle_skill_action_message(_entry({"type": "step", "episode_id": "e1", "episode_step": 0,
                                                 "sim_id": "sim-1", "result": {"action": 1, "teacher_reward": 1.0}}))


async def _acknowledge(s, raw):
    [entry_id] = [m.message_id for m in s._fence_test_read]
    await s.acknowledge_message_from_topic(entry_id, "zantrel.sim.info", s.consumer_group)


def _written(raw):
    return {stream: raw.xlen(stream) if raw.exists(stream) else 0
            for stream in ("zantrel.sim.input", "zantrel.sim.info", "zantrel.steps")}


@pytest.mark.asyncio
@pytest.mark.parametrize("call", [_publish, _joined_step, _acknowledge])
async def test_a_write_is_refused_by_the_server_once_another_steward_holds_the_lock(steward, caplog, call):
    # The steward's own lease still runs (it took the lock a moment ago), as
    # for a call that was on its way out when the process was stopped: only
    # the server can tell that the lock has passed to another steward.
    raw = redis.Redis.from_url(steward.redis_url)
    raw.xadd("zantrel.sim.info", {"data": json.dumps({"x": 1}).encode()})
    steward._fence_test_read = await steward.read_messages_from_topic("zantrel.sim.info", steward.consumer_group,
                                                                      block=1)
    before = _written(raw)
    raw.set(LOCK_KEY, "second (c2)", px=15000)
    try:
        await call(steward, raw)
    except RuntimeError:
        pass
    assert _written(raw) == before
    assert raw.xpending("zantrel.sim.info", steward.consumer_group)["pending"] == 1  # not acknowledged
    line = ("Episode steward st cannot go on: its run lock on the streams of zantrel.sim.info (the Redis key "
            "zantrel.sim.info:steward) expired while it was stalled and episode steward second (c2) took it")
    said = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Episode steward st ")]
    assert len(said) == 1 and said[0].startswith(line) and caplog.records[0].levelno == logging.ERROR, said
    # Every call after it is refused on the spot.
    with pytest.raises(RuntimeError, match="^Episode steward st cannot go on"):
        await _publish(steward, raw)
    assert _written(raw) == before and raw.get(LOCK_KEY) == b"second (c2)"


@pytest.mark.asyncio
async def test_a_write_takes_back_a_lock_nobody_holds_and_outlives_a_flushed_script_cache(steward):
    # As after a restart of Redis without persistence: no key, no scripts.
    raw = redis.Redis.from_url(steward.redis_url)
    await _publish(steward, raw)
    raw.delete(LOCK_KEY)
    raw.script_flush()
    await _publish(steward, raw)
    await _joined_step(steward, raw)
    assert raw.xlen("zantrel.sim.input") == 4  # two resets, the joined step and its command
    assert raw.get(LOCK_KEY).decode().startswith("st (") and raw.pttl(LOCK_KEY) > 10_000


# ------------------------------------------- a steward that stalled ----
SIM_INFO, SKILL_ACTIONS, SIM_INPUT = "zantrel.sim.info", "zantrel.skill.actions", "zantrel.sim.input"
LONE_STEWARD = ROOT / "tests" / "harness" / "lone_steward.py"
GROUPS = ((SIM_INFO, "zantrel-episode-steward-group"), (SKILL_ACTIONS, "zantrel-episode-steward-group-skill"))


async def _play(url, stopped):
    """A simulator that plays the episode of its latest reset (a report for
    each command of it) and a skill node that answers each report with an
    action; the episode never ends, so commands flow for as long as a steward
    drives them."""
    client = aioredis.from_url(url)
    cursors, episode = {SIM_INPUT: "0", SIM_INFO: "0"}, None
    try:
        while not stopped.is_set():
            for stream, entries in await client.xread(cursors, block=50, count=10) or []:
                stream = stream.decode()
                for entry_id, fields in entries:
                    cursors[stream] = entry_id
                    body = json.loads(fields[b"data"])
                    if stream == SIM_INFO:
                        await client.xadd(SKILL_ACTIONS, {"data": json.dumps({
                            "type": "step", "episode_id": body["episode_id"], "episode_step": body["episode_step"],
                            "sim_id": body["sim_id"], "result": {"action": body["episode_step"] % 3,
                                                                 "teacher_reward": 1.0}})})
                        continue
                    if body.get("type") == "reset":
                        episode, n = body["episode_id"], 0
                    elif body.get("type") == "step" and body.get("episode_id") == episode:
                        n = body["episode_step"] + 1
                    else:
                        continue
                    await client.xadd(SIM_INFO, {"data": json.dumps({
                        "episode_id": episode, "episode_step": n, "sim_id": body["sim_id"],
                        "result": {"obs": [float(n)]}})})
    finally:
        await client.aclose()


def _commands(raw, after="-"):
    """The stewards (correlation ids) of the commands on the simulator stream
    after entry id ``after``, in order."""
    start = after if after == "-" else f"({after}"
    return [fields.get(b"correlation_id", b"").decode() for _, fields in raw.xrange(SIM_INPUT, start, "+")]


async def _until(predicate, what, timeout):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"{what}: not within {timeout} s"
        await asyncio.sleep(0.05)


@pytest.mark.asyncio
async def test_a_steward_stalled_past_its_lock_stops_at_once_when_it_goes_on(redis_url):
    raw = redis.Redis.from_url(redis_url)
    stopped = asyncio.Event()
    peers = asyncio.ensure_future(_play(redis_url, stopped))
    first = await asyncio.create_subprocess_exec(
        sys.executable, str(LONE_STEWARD), "--redis-url", redis_url, "--steward-id", "first", "--sim-id", "sim-1",
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE)
    second = EpisodeStewardEventBase("second", redis_url=redis_url, enable_ppo_training=False)
    runner = None
    try:
        consumer = (await asyncio.wait_for(first.stdout.readline(), 60)).decode().split()[1]
        await _until(lambda: _commands(raw).count("first") >= 5, "the first steward's commands", 30)
        first.send_signal(signal.SIGSTOP)
        paused_at = time.monotonic()
        await second.connect()  # the lock lapses: nobody renews it
        assert time.monotonic() - paused_at > 9
        second.correlation_id = "second"
        await second.send_reset_to_sim("sim-1")
        runner = asyncio.ensure_future(second.start())
        await _until(lambda: _commands(raw).count("second") >= 5, "the second steward's commands", 30)
        mark = raw.xrevrange(SIM_INPUT, count=1)[0][0].decode()
        first.send_signal(signal.SIGCONT)
        went_on = time.monotonic()
        out, err = await asyncio.wait_for(first.communicate(), 30)
        took = time.monotonic() - went_on
        since_going_on_ms = (time.monotonic() - went_on) * 1000
        idle_ms = {topic: [c["idle"] for c in raw.xinfo_consumers(topic, group) if c["name"].decode() == consumer]
                   for topic, group in GROUPS}
        await asyncio.sleep(1.5)
        await _until(lambda: len(_commands(raw, mark)) >= 10, "the second steward driving on", 30)
        assert not runner.done()
        after = _commands(raw, mark)
    finally:
        if first.returncode is None:
            first.send_signal(signal.SIGCONT)
            first.kill()
            await first.wait()
        if runner is not None:
            runner.cancel()
            await asyncio.gather(runner, return_exceptions=True)
        await second.disconnect()
        stopped.set()
        await peers
    line = ("Episode steward first cannot go on: its run lock on the streams of zantrel.sim.info (the Redis key "
            "zantrel.sim.info:steward) expired while it was stalled and episode steward second (")
    errors = [x for x in err.decode().splitlines() if x.startswith("ERROR")]
    said = [x for x in errors if "run lock" in x]
    assert len(said) == 1 and said[0].startswith(f"ERROR vexor_train.v2.episode_steward: {line}"), err
    # Besides, at most the calls it had sent when it was stopped, whose
    # replies it waited for past their time-out.
    assert all("Timeout reading from" in x for x in errors if x not in said), err
    assert first.returncode == 1 and f"start() raised RuntimeError: {line}" in out.decode(), (out, err)
    assert took < 5
    # Only the second steward's commands once the first went on: its writes
    # are checked by the server, those on their way out when it was stopped
    # included.
    assert set(after) == {"second"}, after
    # Its reads cannot be checked by the server: a read of each stream that
    # had passed the steward's own check when the process was stopped goes
    # out when it goes on; every later one finds the lock another's first.
    # So each stream was read last within moments of going on.
    assert all(idle > since_going_on_ms - 1000 for [idle] in idle_ms.values()), (idle_ms, since_going_on_ms)
