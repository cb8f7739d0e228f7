"""The steward's polling loop against a real Redis, with a simulator and a skill
node written as small stream writers, and a fuzz run of malformed input."""
import asyncio
import collections
import json
import logging
import random
import re
import threading

import pytest
import redis.asyncio as aioredis

from vexor_train.v2.episode_steward import EpisodeStewardEventBase

SIM_INFO, SKILL, SIM_INPUT, RESUME = "zantrel.sim.info", "zantrel.skill.actions", "zantrel.sim.input", \
    "zantrel.episode.resume"
GROUP = "zantrel-episode-steward-group"
EPISODE_LEN = 5


def _decode(fields):
    return {k.decode(): v.decode() for k, v in fields.items()}


async def _entries(client, stream):
    return [(i.decode(), _decode(f)) for i, f in await client.xrange(stream)]


class World:
    """A simulator that answers the steward's commands on the sim-input stream
    with step reports, and a skill node that answers every step report with a
    skill half (its action, and teacher termination on the last step)."""

    def __init__(self, url, episodes_wanted, malformed_every=0):
        self.url = url
        self.episodes_wanted = episodes_wanted
        self.malformed_every = malformed_every
        self.malformed_ids = []
        self.episodes_started = []
        self.writes = 0
        self.stopped = False

    async def stop(self, writers):
        # Writers end at their next poll; a read cancelled in the middle can
        # leave the client library waiting on its connection.
        self.stopped = True
        await asyncio.gather(*writers)

    async def _maybe_garbage(self, client, stream):
        self.writes += 1
        if self.malformed_every and self.writes % self.malformed_every == 0:
            bad = random.choice([b"{not json", b"[1, 2]", b'{"episode_id": 7, "episode_step": 1}',
                                 b'{"episode_id": "x", "episode_step": "one"}', b"\xff\xfe"])
            self.malformed_ids.append((await client.xadd(stream, {"data": bad})).decode())

    async def simulator(self):
        client = aioredis.from_url(self.url)
        last = "0"
        try:
            while not self.stopped:
                reply = await client.xread({SIM_INPUT: last}, block=50, count=10)
                for _, entries in reply or []:
                    for entry_id, fields in entries:
                        last = entry_id
                        body = json.loads(fields[b"data"])
                        kind = body.get("type")
                        if kind == "reset":
                            if len(self.episodes_started) >= self.episodes_wanted:
                                continue
                            self.episodes_started.append(body["episode_id"])
                            step = 0
                        elif kind == "step":
                            step = body["episode_step"] + 1
                        else:
                            continue  # joined steps share this stream
                        await self._maybe_garbage(client, SIM_INFO)
                        await client.xadd(SIM_INFO, {"data": json.dumps({
                            "episode_id": body["episode_id"], "episode_step": step, "sim_id": body["sim_id"],
                            "result": {"obs": [float(step)], "sim_terminated": False}})})
        finally:
            await client.aclose()

    async def skill_node(self):
        client = aioredis.from_url(self.url)
        last = "0"
        try:
            while not self.stopped:
                reply = await client.xread({SIM_INFO: last}, block=50, count=10)
                for _, entries in reply or []:
                    for entry_id, fields in entries:
                        last = entry_id
                        try:
                            body = json.loads(fields[b"data"])
                            step = body["episode_step"]
                            episode = body["episode_id"]
                            if not isinstance(episode, str) or not isinstance(step, int):
                                continue
                        except (ValueError, KeyError, TypeError):
                            continue
                        await self._maybe_garbage(client, SKILL)
                        await client.xadd(SKILL, {"data": json.dumps({
                            "type": "step", "episode_id": episode, "episode_step": step, "sim_id": body["sim_id"],
                            "result": {"action": step % 3, "teacher_reward": 1.0,
                                       "teacher_terminated": step == EPISODE_LEN - 1,
                                       "sensors_filtered": {"observation": [float(step)],
                                                            "action_mask": [1, 1, 1]}}})})
        finally:
            await client.aclose()


def _steward(url, **kw):
    kw.setdefault("enable_ppo_training", False)
    return EpisodeStewardEventBase("steward-1", redis_url=url, **kw)


async def _wait_for(predicate, timeout=30.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not await predicate():
        if asyncio.get_running_loop().time() > deadline:
            raise AssertionError("condition not reached in time")
        await asyncio.sleep(0.05)


async def _joined_steps(client):
    return [(i, json.loads(f["data"])) for i, f in await _entries(client, SIM_INPUT)
            if "type" not in json.loads(f["data"])]


# An entry id as the steward's log lines name it ("... 12-1: ..." or "(entry 12-1)").
_ENTRY_ID = re.compile(r"(?<![\w-])(\d+-\d+)[:)]")


def _own_publication(record):
    # Ids of entries the steward wrote itself (other streams may reuse an id).
    return record.getMessage().startswith("Published message ")


def _our_threads():
    return {t for t in threading.enumerate() if t.daemon and t.name.startswith("Thread-")}


@pytest.mark.asyncio
async def test_polling_loop_joins_forwards_resets_and_cancels_cleanly(redis_url, caplog):
    caplog.set_level(logging.DEBUG, logger="vexor_train.v2.episode_steward")
    world = World(redis_url, episodes_wanted=3, malformed_every=4)
    steward = _steward(redis_url)
    threads_before = _our_threads()
    await steward.init()
    await steward.connect()
    first_episode = await steward.send_reset_to_sim("sim-A")
    tasks_before = asyncio.all_tasks()
    writers = [asyncio.ensure_future(world.simulator()), asyncio.ensure_future(world.skill_node())]
    runner = asyncio.ensure_future(steward.start())
    check = aioredis.from_url(redis_url, decode_responses=False)
    try:
        async def three_episodes_published():
            return len(await _joined_steps(check)) >= 3 * EPISODE_LEN
        await _wait_for(three_episodes_published)
        await asyncio.sleep(0.3)  # let the last reset go out
        runner.cancel()
        with pytest.raises(asyncio.CancelledError):
            await runner
    finally:
        await world.stop(writers)

    # Clean cancellation: handlers drained, connection closed, running flag
    # cleared, no task and no clean-up thread left behind.
    assert steward.redis_client is None
    assert steward._is_running is False
    assert not steward._in_flight_tasks
    assert asyncio.all_tasks() - tasks_before - {asyncio.current_task()} <= set(writers)
    await asyncio.sleep(0.2)
    assert _our_threads() <= threads_before

    # Joined steps: the five record keys in order (plus the request id the
    # publication adds), each episode's steps in ascending order.
    joined = await _joined_steps(check)
    by_episode = {}
    for _, record in joined:
        assert list(record) == ["episode_id", "step_number", "timestamp", "sim_data", "skill_data", "request_id"]
        assert record["request_id"] == f"{record['episode_id']}-{record['step_number']}"
        by_episode.setdefault(record["episode_id"], []).append(record["step_number"])
    assert world.episodes_started[0] == first_episode
    assert list(by_episode) == world.episodes_started
    assert all(steps == list(range(EPISODE_LEN)) for steps in by_episode.values())

    # Commands: a fresh reset after every finished episode, and one step
    # command per non-final step carrying the skill's action.
    commands = [json.loads(f["data"]) for _, f in await _entries(check, SIM_INPUT)]
    resets = [c for c in commands if c.get("type") == "reset"]
    assert [r["episode_id"] for r in resets][:3] == world.episodes_started
    assert len(resets) == 4 and len({r["episode_id"] for r in resets}) == 4
    assert all(r["sim_id"] == "sim-A" and r["request_id"] == r["episode_id"] for r in resets)
    steps = [c for c in commands if c.get("type") == "step"]
    assert sorted((s["episode_id"], s["episode_step"]) for s in steps) == sorted(
        (e, k) for e in world.episodes_started for k in range(EPISODE_LEN - 1))
    assert all(s["action"] == s["episode_step"] % 3 and s["done"] is False for s in steps)
    assert steward.completed_episodes_count == 3
    assert steward.current_epoch_lengths == [EPISODE_LEN] * 3

    # Acknowledgements: nothing read stays pending, not even the entries that
    # could not be parsed (they can never be handled).
    for stream, group in ((SIM_INFO, GROUP), (SKILL, GROUP + "-skill")):
        assert (await check.xpending(stream, group))["pending"] == 0

    # Malformed input: each entry is reported once, with its id.
    assert world.malformed_ids
    for entry_id in world.malformed_ids:
        lines = [r for r in caplog.records if entry_id in r.getMessage() and not _own_publication(r)]
        assert len(lines) == 1, (entry_id, [r.getMessage() for r in lines])
    await check.aclose()


@pytest.mark.asyncio
async def test_loop_halts_once_work_has_ended_and_stops_its_thread(redis_url):
    world = World(redis_url, episodes_wanted=2)
    steward = _steward(redis_url, episode_timeout=1.0)
    steward.halt_grace_period = 0.3
    await steward.connect()
    await steward.send_reset_to_sim("sim-B")
    writers = [asyncio.ensure_future(world.simulator()), asyncio.ensure_future(world.skill_node())]
    try:
        # The third reset is never answered: once it has expired and the table
        # has held only finished episodes for the grace period, start returns.
        await asyncio.wait_for(steward.start(), timeout=20)
    finally:
        await world.stop(writers)
    assert steward._is_running is False and steward.redis_client is None
    assert len(steward.episodes) == 2 and all(e.is_complete for e in steward.episodes.values())


def _valid_halves(n_episodes, n_steps):
    sims, skills = [], []
    for e in range(n_episodes):
        eid = f"ep-{e}"
        for s in range(n_steps):
            sims.append({"episode_id": eid, "episode_step": s, "sim_id": f"sim-{e}", "result": {"x": s}})
            skills.append({"episode_id": eid, "step_number": s, "sim_id": f"sim-{e}",
                           "result": {"action": [s, e], "teacher_terminated": s == n_steps - 1}})
    return sims, skills


def _garbage(rng):
    deep = "[" * 5000 + "]" * 5000
    choices = [
        b"not json at all", b"\xff\xfe\xfd", b"[1, 2, 3]", b'"text"', b"42", b"null", b"{}",
        deep.encode(),
        json.dumps({"episode_id": 5, "episode_step": 1}).encode(),
        json.dumps({"episode_id": ["x"], "episode_step": 1}).encode(),
        json.dumps({"episode_id": "ghost", "episode_step": "abc"}).encode(),
        json.dumps({"episode_id": "ghost", "episode_step": [1]}).encode(),
        json.dumps({"episode_id": "ghost", "episode_step": 10 ** 30}).encode(),
        b'{"episode_id": "ghost", "episode_step": Infinity}',
        b'{"episode_id": "ghost", "episode_step": NaN}',
        json.dumps({"episode_id": "ghost", "episode_step": None, "step_number": 3}).encode(),
        json.dumps({"episode_id": "", "episode_step": 1}).encode(),
        json.dumps({"episode_id": "huge", "blob": "x" * 200_000}).encode(),
        json.dumps({"episode_id": {"a": 1}, "episode_step": 2}).encode(),
    ]
    return rng.choice(choices)


@pytest.mark.asyncio
async def test_fuzzed_streams_join_and_forward_exactly_the_valid_steps(redis_url, caplog):
    caplog.set_level(logging.DEBUG, logger="vexor_train.v2.episode_steward")
    rng = random.Random(1234)
    n_episodes, n_steps = 20, 10
    sims, skills = _valid_halves(n_episodes, n_steps)
    writer = aioredis.from_url(redis_url)
    garbage_ids = []
    valid_ids = set()
    serial = iter(range(1, 10 ** 6))

    async def add(stream, fields):
        # Entry ids unique across the three streams, so a log line names one.
        return (await writer.xadd(stream, fields, id=f"{next(serial)}-1")).decode()

    async def fill(stream, valid):
        for body in valid:
            for _ in range(rng.randint(0, 4)):
                garbage_ids.append(await add(stream, {"data": _garbage(rng)}))
            valid_ids.add(await add(stream, {"data": json.dumps(body)}))

    await fill(SIM_INFO, sims)
    await fill(SKILL, skills)
    # A resume message that is an object without a node leaves no line at all.
    silent_ids = set()
    for _ in range(300):
        data = _garbage(rng)
        garbage_ids.append(await add(RESUME, {"data": data}))
        try:
            if isinstance(json.loads(data), dict):
                silent_ids.add(garbage_ids[-1])
        except (ValueError, RecursionError):
            pass
    # Fields that are missing or unreadable around the body.
    garbage_ids.append(await add(SIM_INFO, {"data": b"{}", "timestamp": b"yesterday"}))
    garbage_ids.append(await add(SKILL, {"other": b"1"}))
    assert len(garbage_ids) > 1000

    steward = _steward(redis_url)
    runner = asyncio.ensure_future(steward.start())
    try:
        async def all_joined():
            return len(await _joined_steps(writer)) >= n_episodes * n_steps
        await _wait_for(all_joined, timeout=60)
        await asyncio.sleep(0.5)
    finally:
        runner.cancel()
        await asyncio.gather(runner, return_exceptions=True)

    joined = await _joined_steps(writer)
    assert sorted((r["episode_id"], r["step_number"]) for _, r in joined) == sorted(
        (f"ep-{e}", s) for e in range(n_episodes) for s in range(n_steps))
    commands = [json.loads(f["data"]) for _, f in await _entries(writer, SIM_INPUT)]
    forwarded = sorted((c["episode_id"], c["episode_step"]) for c in commands if c.get("type") == "step")
    assert forwarded == sorted((f"ep-{e}", s) for e in range(n_episodes) for s in range(n_steps - 1))
    assert all(c["action"] == [c["episode_step"], int(c["episode_id"][3:])] for c in commands
               if c.get("type") == "step")
    assert sorted(c["sim_id"] for c in commands if c.get("type") == "reset") == sorted(
        f"sim-{e}" for e in range(n_episodes))
    assert set(steward.episodes) == {f"ep-{e}" for e in range(n_episodes)}

    # Every malformed entry is reported once with its id; no valid one is.
    named, named_in_errors = collections.Counter(), collections.Counter()
    for record in caplog.records:
        if _own_publication(record):
            continue
        ids = set(_ENTRY_ID.findall(record.getMessage()))
        named.update(ids)
        if record.levelno >= logging.ERROR:
            named_in_errors.update(ids)
    assert silent_ids and all(named[entry_id] == (entry_id not in silent_ids) for entry_id in garbage_ids)
    assert not valid_ids & set(named_in_errors)
    await writer.aclose()
