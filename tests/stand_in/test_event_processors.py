"""The platform's stream processors of the worker nodes, over real Redis."""
import asyncio
import contextlib
import json
import logging
import re
import subprocess
import sys
import types
from pathlib import Path

import numpy as np
import pytest
import pytest_asyncio
import redis.asyncio as aioredis
from redis.exceptions import ResponseError

from vexor_core.agent.agent import Agent
from vexor_core.agent.perceptor import PerceptorSchema
from vexor_core.agent.sensors.sensor import SensorSchema
from vexor_core.networking.config.skill_runner_context import SkillRunnerContext
from vexor_core.networking.remote_perceptor.v2.event_perceptor_processor import EventPerceptorProcessor
from vexor_core.networking.remote_skill.v2.event_skill_runner import EventSkillRunner
from vexor_core.networking.stream_processor import StreamProcessor

ROOT = Path(__file__).resolve().parents[2]
IN, OUT = "test.proc.in", "test.proc.out"


class Unit:
    """A unit that records what its host hands it; ``compute_step`` waits on
    ``gate`` so that the test can hold steps in flight."""

    instances = []

    def __init__(self, context):
        self.context = context
        self.calls = []
        self.gate = asyncio.Event()
        self.running = self.peak = 0
        Unit.instances.append(self)

    async def init(self):
        self.calls.append(("init", self.context.perceptors_handled_externally))

    async def set_sim_sensor_space(self, space):
        self.calls.append(("set_sim_sensor_space", space))

    async def set_sensors(self, sensors):
        self.calls.append(("set_sensors", sensors))

    async def set_action_space(self, space):
        self.calls.append(("set_action_space", space))

    async def update_model(self, model_uri):
        self.calls.append(("update_model", model_uri))

    async def reset(self):
        self.calls.append(("reset",))

    async def compute_step(self, sim_sensors, sim_reward=0.0, sim_terminated=False, truncated=False, info=None,
                           previous_action=None):
        self.running += 1
        self.peak = max(self.peak, self.running)
        try:
            await self.gate.wait()
            if sim_sensors.get("explode"):
                raise RuntimeError("teacher failed")
            self.calls.append(("step", sim_sensors["k"], previous_action, info))
            return {"action": np.int64(sim_sensors["k"] + 10), "sensors_filtered": {"observation": np.ones(2)},
                    "teacher_reward": np.float32(0.5), "teacher_terminated": False}
        finally:
            self.running -= 1


async def _publish(client, body, raw=None):
    """Adds an entry to the input stream; returns its id as text."""
    fields = {"data": raw if raw is not None else json.dumps(body), "timestamp": "1.5", "correlation_id": "s-1"}
    return (await client.xadd(IN, fields)).decode()


async def _read(client, n, cursor="0-0", timeout=10.0):
    out = []
    deadline = asyncio.get_running_loop().time() + timeout
    while len(out) < n and asyncio.get_running_loop().time() < deadline:
        reply = await client.xread({OUT: cursor}, count=n, block=200)
        for _, entries in reply or []:
            for entry_id, fields in entries:
                cursor = entry_id
                out.append((json.loads(fields[b"data"]), fields))
    assert len(out) == n, out
    return out, cursor


async def _wait_until(predicate, timeout=10.0):
    for _ in range(int(timeout / 0.05)):
        if predicate():
            return
        await asyncio.sleep(0.05)
    raise AssertionError("condition not reached")


@pytest.mark.asyncio
async def test_skill_runner_hosts_the_unit(redis_url, caplog):
    Unit.instances.clear()
    context = SkillRunnerContext(skill="s")
    runner = EventSkillRunner(context=context, skill_runner_unit_cls=Unit, redis_url=redis_url, input_topic=IN,
                              output_topic=OUT, consumer_group="g-skill", max_in_flight_messages=2)
    await runner.init()
    await runner.connect()
    unit = Unit.instances[-1]
    assert unit.calls == [("init", True)] and unit.context is context
    client = aioredis.from_url(redis_url)
    serving = asyncio.create_task(runner.start())
    try:
        await _publish(client, {"type": "set_sensor_space", "sensor_space": {"type": "Dict", "spaces": {}}})
        await _publish(client, {"type": "set_sensors", "sensors": [{"name": "x"}]})
        await _publish(client, {"type": "set_action_space", "action_space": {"type": "Discrete", "n": 4}})
        await _publish(client, {"type": "update_model", "model_uri": "/ckpt/1"})
        await _publish(client, None, raw="{not json")
        await _publish(client, {"episode_id": "e0", "step_number": 3, "sim_data": {}, "skill_data": {}})
        for k in range(4):
            await _publish(client, {"type": "observation", "sim_id": "sim-1", "episode_id": "e1" if k < 3 else "e2",
                                    "episode_step": k if k < 3 else 0, "sensors": {"k": k},
                                    "info": {"action_mask": [1, 0]}})
        await _wait_until(lambda: unit.running == 2)
        await asyncio.sleep(0.3)
        assert unit.peak == 2  # never more than the in-flight bound
        unit.gate.set()
        results, cursor = await _read(client, 4)
        steps = sorted((body for body, _ in results), key=lambda b: (b["episode_id"], b["episode_step"]))
        assert [(b["type"], b["sim_id"], b["episode_id"], b["episode_step"]) for b in steps] == \
            [("step", "sim-1", "e1", 0), ("step", "sim-1", "e1", 1), ("step", "sim-1", "e1", 2),
             ("step", "sim-1", "e2", 0)]
        assert steps[0]["result"] == {"action": 10, "sensors_filtered": {"observation": [1.0, 1.0]},
                                      "teacher_reward": 0.5, "teacher_terminated": False}
        assert results[0][1][b"correlation_id"] == b"s-1"
        controls = [c for c in unit.calls if c[0] in ("set_sim_sensor_space", "set_sensors", "set_action_space",
                                                      "update_model")]
        assert controls == [("set_sim_sensor_space", {"type": "Dict", "spaces": {}}), ("set_sensors", [{"name": "x"}]),
                            ("set_action_space", {"type": "Discrete", "n": 4}), ("update_model", "/ckpt/1")]
        assert unit.calls.count(("reset",)) == 2  # one per episode start
        # Sequential steps of one episode see the previous published action.
        await _publish(client, {"type": "observation", "sim_id": "sim-1", "episode_id": "e2", "episode_step": 1,
                                "sensors": {"k": 7}})
        await _publish(client, {"type": "observation", "sim_id": "sim-1", "episode_id": "e2", "episode_step": 2,
                                "sensors": {"k": 8, "explode": True}})
        later, cursor = await _read(client, 2, cursor)
        assert [c for c in unit.calls if c[0] == "step" and c[1] == 7] == [("step", 7, 13, {"episode_id": "e2"})]  # the host tells the unit its episode
        error = later[1][0]
        assert error == {"error_message": "RuntimeError: teacher failed", "episode_id": "e2", "sim_id": "sim-1",
                         "episode_step": 2}
        # Every entry, the unreadable one included, is acknowledged.
        for _ in range(100):
            if (await client.xpending(IN, "g-skill"))["pending"] == 0:
                break
            await asyncio.sleep(0.05)
        assert (await client.xpending(IN, "g-skill"))["pending"] == 0
        # The unreadable one is reported once, with its entry id.
        (bad_id, _), = [e for e in await client.xrange(IN) if e[1][b"data"] == b"{not json"]
        parse_errors = [r for r in caplog.records if r.getMessage().startswith("Error parsing message ")]
        assert [r.getMessage().split(":")[0] for r in parse_errors] == [f"Error parsing message {bad_id.decode()}"]
        assert parse_errors[0].levelname == "ERROR"
    finally:
        runner.stop()
        await asyncio.wait_for(serving, 10)
        await client.aclose()
    assert runner.redis_client is None  # start disconnects on its way out


@pytest.mark.asyncio
async def test_skill_runner_cancellation_drains_and_disconnects(redis_url):
    Unit.instances.clear()
    runner = EventSkillRunner(context=SkillRunnerContext(), skill_runner_unit_cls=Unit, redis_url=redis_url,
                              input_topic=IN, output_topic=OUT, consumer_group="g", max_in_flight_messages=4)
    await runner.init()
    await runner.connect()
    client = aioredis.from_url(redis_url)
    serving = asyncio.create_task(runner.start())
    await _publish(client, {"type": "observation", "episode_id": "e", "episode_step": 1, "sensors": {"k": 1}})
    unit = Unit.instances[-1]
    await _wait_until(lambda: unit.running == 1)
    serving.cancel()
    await asyncio.sleep(0.1)
    unit.gate.set()  # the handler in flight finishes while start drains
    with pytest.raises(asyncio.CancelledError):
        await serving
    assert runner.redis_client is None and unit.running == 0
    await client.aclose()


@pytest.mark.asyncio
async def test_perceptor_processor_on_simulator_observations(redis_url):
    agent = Agent.load(ROOT / "examples" / "agents" / "grid_agent.json")
    sensors = [SensorSchema.from_sensor(s).model_dump() for s in agent.get_sensors()]
    perceptors = [PerceptorSchema.from_perceptor(p) for p in agent.perceptors]
    obs_topic = "test.sim.observations"
    sim = subprocess.Popen([sys.executable, str(ROOT / "examples" / "grid_sim.py"), "--redis-url", redis_url,
                            "--sim-id", "sim-1", "--command-topic", "test.sim.input", "--info-topic",
                            "test.sim.info", "--observation-topic", obs_topic],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    processor = EventPerceptorProcessor(sensors=sensors, perceptor_impls=perceptors, redis_url=redis_url,
                                        input_topic=obs_topic, output_topic=OUT, consumer_group="g-perceptor")
    client = aioredis.from_url(redis_url)
    serving = None
    try:
        assert sim.stdout.readline().startswith("ready")
        await processor.init()
        await processor.connect()
        serving = asyncio.create_task(processor.start())
        await client.xadd("test.sim.input", {"data": json.dumps({"type": "reset", "sim_id": "sim-1",
                                                                  "episode_id": "e1"})})
        await client.xadd(obs_topic, {"data": json.dumps({"type": "set_action_space", "action_space": {}})})
        results, _ = await _read(client, 2)
        by_type = {body["type"]: body for body, _ in results}
        obs = by_type["observation"]
        assert list(obs["sensors"]) == ["position", "target", "target_delta"]
        delta = np.array(obs["sensors"]["target"]) - np.array(obs["sensors"]["position"])
        assert obs["sensors"]["target_delta"] == delta.tolist()
        assert (obs["episode_id"], obs["episode_step"], obs["sim_id"]) == ("e1", 0, "sim-1")
        assert obs["info"]["action_mask"] and by_type["set_action_space"] == {"type": "set_action_space",
                                                                               "action_space": {}}
    finally:
        processor.stop()
        if serving is not None:
            await asyncio.wait_for(serving, 10)
        await client.aclose()
        sim.terminate()
        sim.wait(timeout=10)


@pytest.mark.asyncio
async def test_perceptor_processor_refuses_bad_records():
    processor = EventPerceptorProcessor(sensors=[], perceptor_impls=[42], redis_url="redis://127.0.0.1:1/0",
                                        input_topic=IN, output_topic=OUT, consumer_group="g")
    with pytest.raises(ValueError, match=r"perceptor_impls\[0\]"):
        await processor.init()
    with pytest.raises(ValueError):
        EventSkillRunner(context=SkillRunnerContext(), skill_runner_unit_cls=Unit, redis_url="redis://x",
                         input_topic=IN, output_topic=OUT, consumer_group="g", max_in_flight_messages=0)


class Echo(StreamProcessor):
    """Records the "n" of every entry it handles; entries with "wait" stay in
    the handler until ``gate`` is set."""

    def __init__(self, redis_url, **settings):
        super().__init__(redis_url=redis_url, input_topic=IN, output_topic=OUT, consumer_group="g-echo")
        self.handled = []
        self.gate = asyncio.Event()
        for name, value in settings.items():
            setattr(self, name, value)

    async def process_message(self, message):
        if message.data.get("wait"):
            await self.gate.wait()
        self.handled.append(message.data["n"])


async def _serve(processor):
    await processor.connect()
    return asyncio.create_task(processor.start())


async def _nothing_pending(processor, client):
    await _wait_until(lambda: not processor._held)
    assert (await client.xpending(IN, "g-echo"))["pending"] == 0


async def _stop(processor, task):
    processor.stop()
    await asyncio.wait_for(task, 10)


@contextlib.asynccontextmanager
async def _serving(processor):
    """The processor serving until the block ends, then stopped."""
    task = await _serve(processor)
    try:
        yield task
    finally:
        await _stop(processor, task)


@pytest_asyncio.fixture
async def client(redis_url):
    c = aioredis.from_url(redis_url, client_name="the-test")
    yield c
    await c.aclose()


@pytest.mark.asyncio
@pytest.mark.parametrize("loss", ["group destroyed", "stream deleted"])
async def test_processor_creates_a_lost_group_again_and_goes_on(redis_url, client, loss):
    processor = Echo(redis_url, block_ms=50)
    async with _serving(processor):
        for n in (1, 2):
            await _publish(client, {"n": n})
        await _wait_until(lambda: processor.handled == [1, 2])
        if loss == "group destroyed":
            await client.xgroup_destroy(IN, "g-echo")
        else:
            await client.delete(IN)
        await asyncio.sleep(0.3)
        await _publish(client, {"n": 3})
        await _wait_until(lambda: 3 in processor.handled)
        # Created again after the last entry it had read: nothing handled twice.
        assert processor.handled == [1, 2, 3]
        await _nothing_pending(processor, client)


@pytest.mark.asyncio
async def test_cancelled_processor_hands_unfinished_entries_back_to_its_group(redis_url, client):
    first = Echo(redis_url, shutdown_grace_s=0.2)
    task = await _serve(first)
    await _publish(client, {"n": 1})
    waiting = await _publish(client, {"n": 2, "wait": True})
    # The first entry acknowledged, the second one read and in its handler.
    await _wait_until(lambda: first.handled == [1] and first._held == {waiting})
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert first.redis_client is None
    (entry,) = await client.xpending_range(IN, "g-echo", "-", "+", 10)
    assert entry["time_since_delivered"] >= first.claim_min_idle_ms  # claimable at once
    # A processor of the same group takes it with its first claim.
    second = Echo(redis_url)
    second.gate.set()
    async with _serving(second):
        await _wait_until(lambda: second.handled == [2])
        await _nothing_pending(second, client)


@pytest.mark.asyncio
async def test_claims_never_hand_a_processor_its_own_entry_in_flight_again(redis_url, client):
    processor = Echo(redis_url, claim_min_idle_ms=50, claim_interval_s=0.05, block_ms=50)
    async with _serving(processor):
        await _publish(client, {"n": 1, "wait": True})
        await _wait_until(lambda: processor._held)
        await asyncio.sleep(0.5)  # several claims while the handler waits
        processor.gate.set()
        await _wait_until(lambda: processor.handled)
        await asyncio.sleep(0.2)
        assert processor.handled == [1]


@pytest.mark.asyncio
@pytest.mark.parametrize("take_back, claim_min_idle_ms", [("answers", 60_000), ("refused by the server", 2_000)])
async def test_an_entry_whose_read_reply_was_lost_is_handled_within_seconds(redis_url, client, take_back,
                                                                            claim_min_idle_ms):
    # Redis paused past the socket time-out runs the timed-out read once it
    # goes on: the entry is pending on the processor's own consumer, with
    # nobody to handle it. It is taken back long before the idle claim; a
    # server that refuses the query leaves that claim to do it.
    processor = Echo(redis_url, claim_min_idle_ms=claim_min_idle_ms, claim_interval_s=0.2, block_ms=50)
    async with _serving(processor):
        if take_back != "answers":
            async def refused(*args, **kwargs):
                raise ResponseError("ERR syntax error")

            processor.redis_client.xpending_range = refused
        await _publish(client, {"n": 5})
        await _wait_until(lambda: processor.handled == [5])
        # One transaction, so the processor's own blocked read cannot take it first.
        lost = client.pipeline(transaction=True)
        lost.xadd(IN, {"data": json.dumps({"n": 6})})
        lost.xreadgroup("g-echo", processor.consumer_name, {IN: ">"})  # the reply that never arrived
        assert len((await lost.execute())[1][0][1]) == 1
        await _wait_until(lambda: processor.handled == [5, 6], timeout=10.0)
        await _nothing_pending(processor, client)


@pytest.mark.asyncio
async def test_the_node_seed_makes_the_skill_runner_sample_the_same_again(monkeypatch):
    import torch

    draws = []
    for _ in range(2):
        monkeypatch.setenv("VEXOR_NODE_SEED", "3")
        runner = EventSkillRunner(context=SkillRunnerContext(), skill_runner_unit_cls=Unit,
                                  redis_url="redis://127.0.0.1:1/0", input_topic=IN, output_topic=OUT,
                                  consumer_group="g")
        await runner.init()
        draws.append((torch.rand(3).tolist(), np.random.rand()))
    assert draws[0] == draws[1]
    monkeypatch.setenv("VEXOR_NODE_SEED", "three")
    with pytest.raises(ValueError, match="VEXOR_NODE_SEED must be an integer, got 'three'"):
        await runner.init()


@contextlib.asynccontextmanager
async def _writes_refused(client):
    """The server refuses writes (memory full, no eviction) until the block
    ends; reads, acknowledgements and claims still go through."""
    await client.config_set("maxmemory-policy", "noeviction")
    await client.config_set("maxmemory", "1")
    try:
        yield
    finally:
        await client.config_set("maxmemory", "0")


@pytest.mark.asyncio
@pytest.mark.parametrize("fails", ["output", "error report"])
async def test_an_entry_whose_output_redis_refused_stays_pending_and_is_handled_again(redis_url, client, caplog,
                                                                                     fails):
    # The handler's output (or the error report of a failed step) is refused
    # while Redis is full: the entry is not acknowledged, and once writes go
    # through again it is handled again, so every input has its output.
    Unit.instances.clear()
    runner = EventSkillRunner(context=SkillRunnerContext(), skill_runner_unit_cls=Unit, redis_url=redis_url,
                              input_topic=IN, output_topic=OUT, consumer_group="g-skill")
    runner.claim_interval_s = 0.5
    await runner.init()
    unit = Unit.instances[-1]
    async with _serving(runner):
        for k in range(3):
            await _publish(client, {"type": "observation", "episode_id": "e", "episode_step": k + 1,
                                    "sensors": {"k": k, "explode": fails == "error report" and k == 1}})
        await _wait_until(lambda: unit.running == 3)
        async with _writes_refused(client):
            unit.gate.set()
            await asyncio.sleep(3.0)  # several take-backs, each refused again
            assert (await client.xpending(IN, "g-skill"))["pending"] == 3
            assert await client.xlen(OUT) == 0
            # Computed again and again, each step still sees the action last
            # published for its episode (none), not its own unpublished one.
            steps = [c for c in unit.calls if c[0] == "step"]
            assert len(steps) > 3 and all(previous is None for _, _, previous, _ in steps)
        results, _ = await _read(client, 3)
        await _wait_until(lambda: not runner._held)
        assert (await client.xpending(IN, "g-skill"))["pending"] == 0
        await asyncio.sleep(1.0)
        assert await client.xlen(OUT) == 3  # each once: nothing handled after its output was written
    reports = sorted(body.get("episode_step") for body, _ in results if "error_message" in body)
    assert reports == ([2] if fails == "error report" else [])
    refused = [r.getMessage() for r in caplog.records if "left pending" in r.getMessage()]
    assert refused and all("OutOfMemoryError" in line for line in refused)
    assert len(refused) <= 5  # one line a second, the rest counted
    assert "held back" in refused[-1]


class Relay(Echo):
    """Echo that also publishes every "n" it handles on the output stream."""

    async def process_message(self, message):
        await super().process_message(message)
        await self.publish({"n": message.data["n"]}, message.correlation_id)


@pytest.mark.asyncio
@pytest.mark.parametrize("dropped", ["the blocked read", "every connection"])
async def test_a_processor_whose_connections_the_server_dropped_loses_nothing(redis_url, client, dropped):
    # The reads and the outputs keep their connections between steps: one
    # the server closed is made again, the exchange sent again, and every
    # entry is handled, published and acknowledged once.
    processor = Relay(redis_url, block_ms=2000)
    async with _serving(processor):
        await asyncio.gather(*(_publish(client, {"n": n}) for n in (1, 2)))
        _, cursor = await _read(client, 2)
        await _wait_until(lambda: not processor._held)
        await asyncio.sleep(0.2)  # blocked in its next read
        others = [c for c in await client.client_list() if c["name"] != "the-test"]
        if dropped == "the blocked read":
            others = [c for c in others if c["cmd"] == "xreadgroup"]
        assert others
        for c in others:
            await client.client_kill_filter(_id=c["id"])
        for n in (3, 4):
            await _publish(client, {"n": n})
        later, _ = await _read(client, 2, cursor)
        assert sorted(body["n"] for body, _ in later) == [3, 4]
        assert all(fields[b"correlation_id"] == b"s-1" for _, fields in later)
        await _nothing_pending(processor, client)
        assert sorted(processor.handled) == [1, 2, 3, 4] and await client.xlen(OUT) == 4


@pytest.mark.asyncio
async def test_publishes_keep_their_connection_and_a_cut_one_is_not_kept(redis_url, client):
    processor = Echo(redis_url)
    await processor.connect()
    try:
        first = await processor.publish({"n": 1})
        (kept,) = processor._writers
        second = await processor.publish({"n": 2})
        assert processor._writers == [kept]
        # A publish cancelled while Redis holds its write: its reply never
        # answers a later publish.
        await client.execute_command("CLIENT", "PAUSE", 500, "WRITE")
        cut = asyncio.create_task(processor.publish({"n": 3}))
        await asyncio.sleep(0.2)
        cut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await cut
        assert processor._writers == []
        await client.execute_command("CLIENT", "UNPAUSE")
        later = [await processor.publish({"n": n}) for n in (4, 5)]
        entries = [(e.decode(), json.loads(f[b"data"])["n"]) for e, f in await client.xrange(OUT)]
        by_id = dict(entries)
        assert [by_id[i] for i in [first, second, *later]] == [1, 2, 4, 5]
    finally:
        await processor.disconnect()
    assert processor._writers == [] and processor.redis_client is None


@pytest.mark.parametrize("setting, value", [
    ("input_topic", "test.proc.other"),
    ("consumer_group", "g-other"),
    ("consumer_name", "g-echo-other"),
    ("read_count", 3),
    ("block_ms", 75),
])
def test_the_read_command_follows_the_settings_it_is_made_of(setting, value):
    from vexor_core.networking.stream_processor import _pack

    processor = Echo("redis://127.0.0.1:1/0")
    encoder = aioredis.Redis().get_encoder()

    def command():
        p = processor
        return _pack(encoder, [("XREADGROUP", "GROUP", p.consumer_group, p.consumer_name, "COUNT", p.read_count,
                                "BLOCK", p.block_ms, "STREAMS", p.input_topic, ">")])

    assert processor._packed_read(encoder) == command()
    setattr(processor, setting, value)
    assert processor._packed_read(encoder) == command()
    # Another connection's encoder (another encoding) packs it again.
    latin = aioredis.Redis(encoding="latin-1").get_encoder()
    processor.input_topic = "test.proc.\u00e9"
    assert processor._packed_read(latin) == _pack(latin, [(
        "XREADGROUP", "GROUP", processor.consumer_group, processor.consumer_name, "COUNT", processor.read_count,
        "BLOCK", processor.block_ms, "STREAMS", "test.proc.\u00e9", ">")]) != processor._packed_read(encoder)


@pytest.mark.asyncio
async def test_a_processor_reads_the_input_stream_it_is_given_now(redis_url, client):
    processor = Echo(redis_url, block_ms=50)
    async with _serving(processor):
        await _publish(client, {"n": 1})
        await _wait_until(lambda: processor.handled == [1])
        # Moved to another stream while serving: its group there is made
        # on the first read, and the next entries come from there.
        processor.input_topic = IN + ".moved"
        await client.xadd(IN + ".moved", {"data": json.dumps({"n": 2}), "timestamp": "1.5"})
        await _wait_until(lambda: processor.handled == [1, 2])


@pytest.mark.asyncio
async def test_a_read_that_cannot_be_sent_keeps_its_acknowledgements(monkeypatch):
    from redis.exceptions import DataError

    processor = Echo("redis://127.0.0.1:1/0", read_count=None)  # a count the client refuses to send
    conn = types.SimpleNamespace(encoder=aioredis.Redis().get_encoder())

    async def reading_connection():
        return conn

    monkeypatch.setattr(processor, "_reading_connection", reading_connection)
    processor._acks = ["1-0", "2-0"]
    with pytest.raises(DataError):
        await processor._read()
    assert processor._acks == ["1-0", "2-0"]


class QuickOutageLines(StreamProcessor):
    server_outage_line_s = 1.0


@pytest.mark.asyncio
async def test_a_server_that_stays_unreachable_is_one_line_per_interval(caplog):
    """The first failed read says the server cannot be reached; while it
    stays so, one line per interval (a minute by default) says for how long,
    and nothing else is written."""
    from harness.redis_server import RedisServer

    assert StreamProcessor.server_outage_line_s == 60.0
    server = RedisServer().start()
    processor = QuickOutageLines(redis_url=server.url, input_topic=IN, output_topic=OUT, consumer_group="g")
    task = asyncio.create_task(processor.start())
    try:
        await asyncio.sleep(0.5)
        caplog.clear()
        server.kill()
        await asyncio.sleep(4.5)
        lines = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    finally:
        processor.stop()
        await asyncio.wait_for(task, 30)
        server.close()
    prefix = f"QuickOutageLines: the Redis server at {server.url}"
    assert lines[0].startswith(f"{prefix} cannot be reached (ConnectionError: ") and "every 1 s" in lines[0]
    lasting = [re.fullmatch(f"QuickOutageLines: without the Redis server at {re.escape(server.url)} for (\\d+) s; "
                            r"still retrying \(ConnectionError: .*\)", line) for line in lines[1:]]
    assert all(lasting) and 3 <= len(lasting) <= 4, lines
    assert [int(m.group(1)) for m in lasting] == list(range(1, len(lasting) + 1))
