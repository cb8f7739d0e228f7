"""Faults under the stream processors of the worker nodes, with real processes
and a real redis-server: a consumer paused in a blocking read, a node killed
in the middle of a step and started again, the server restarted under a
running node; and the whole example pipeline with one of its processes paused,
or killed (SIGKILL or SIGTERM) and started again with the same command. Every
entry ends up handled, training finishes, and no group keeps a pending entry."""
import json
import os
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path
from types import SimpleNamespace

import pytest
import redis

from harness.redis_server import RedisServer

HARNESS = Path(__file__).resolve().parent / "harness" / "relay_node.py"
IN, OUT, GROUP = "fault.in", "fault.out", "fault-group"


@pytest.fixture
def server():
    srv = RedisServer(None, "--hz", "100").start()
    yield srv
    srv.close()


@pytest.fixture
def nodes(tmp_path):
    """Starts relay nodes (each its own process, output in a log file) and
    ends every one it started."""
    started = []

    def start(url, name="relay", **options):
        argv = [sys.executable, str(HARNESS), "--redis-url", url, "--input", IN, "--output", OUT,
                "--group", GROUP]
        for key, value in options.items():
            argv += [f"--{key.replace('_', '-')}", str(value)]
        log = tmp_path / f"{name}-{len(started)}.log"
        with open(log, "wb") as fh:
            proc = subprocess.Popen(argv, stdout=fh, stderr=subprocess.STDOUT)
        proc.log = log
        started.append(proc)
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGCONT)
            proc.kill()
        proc.wait(timeout=10)


def wait_for(predicate, what, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"{what}: not within {timeout} s")


def outputs(client, key):
    """The relayed numbers under ``key`` ("started" or "done") with the
    consumer that wrote each."""
    try:
        entries = client.xrange(OUT)
    except redis.ConnectionError:
        return []
    out = []
    for _, fields in entries:
        body = json.loads(fields[b"data"])
        if key in body:
            out.append((body[key], body["consumer"]))
    return out


def reading(client, n=1):
    """True once ``n`` clients wait in a blocking XREADGROUP."""
    try:
        blocked = [c for c in client.client_list() if c.get("cmd") == "xreadgroup" and "b" in c.get("flags", "")]
    except redis.ConnectionError:
        return False
    return len(blocked) >= n


def pending(client):
    return client.xpending(IN, GROUP)["pending"]


def consumer_of(proc):
    return wait_for(lambda: proc.log.read_text().partition("consumer ")[2].split("\n")[0], "consumer name", 30)


@pytest.mark.parametrize("pause_s, options", [
    # Longer than redis-py's default socket time-out (5 s) but shorter than the
    # reading connection's: the read itself delivers the entry after the pause.
    (6.5, {"claim_min_idle_ms": 600_000}),
    # Longer than both time-outs: the reply is lost with the connection, and
    # the periodic claim finds the entry.
    (6.0, {"read_margin_s": 1.0, "claim_min_idle_ms": 1500, "claim_interval_s": 0.5}),
], ids=["within-read-margin", "claimed-after-pause"])
def test_consumer_paused_in_a_blocking_read_handles_the_entry_afterwards(server, nodes, pause_s, options):
    client = redis.Redis.from_url(server.url)
    node = nodes(server.url, **options)
    wait_for(lambda: reading(client), "the node reading", 60)
    os.kill(node.pid, signal.SIGSTOP)
    try:
        client.xadd(IN, {"data": json.dumps({"n": 1})})
        time.sleep(pause_s)
    finally:
        os.kill(node.pid, signal.SIGCONT)
    assert wait_for(lambda: outputs(client, "done"), "the entry handled", 20)[0][0] == 1
    wait_for(lambda: pending(client) == 0, "nothing pending", 10)
    assert [n for n, _ in outputs(client, "done")] == [1]  # handled once


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_node_stopped_mid_step_then_restarted_claims_and_handles_the_entry(server, nodes, sig):
    client = redis.Redis.from_url(server.url)
    first = nodes(server.url, hold_s=60, claim_min_idle_ms=1500, claim_interval_s=0.5)
    wait_for(lambda: reading(client), "the first node reading", 60)
    client.xadd(IN, {"data": json.dumps({"n": 7})})
    wait_for(lambda: outputs(client, "started"), "the step under way", 20)
    os.kill(first.pid, sig)
    first.wait(timeout=10)
    assert pending(client) == 1  # the step in flight was never acknowledged
    second = nodes(server.url, claim_min_idle_ms=1500, claim_interval_s=0.5)
    done = wait_for(lambda: outputs(client, "done"), "the entry handled by the new node", 30)
    assert done == [(7, consumer_of(second))]
    wait_for(lambda: pending(client) == 0, "nothing pending", 10)


def test_redis_restarted_under_a_running_node(server, nodes):
    client = redis.Redis.from_url(server.url)
    node = nodes(server.url)
    wait_for(lambda: reading(client), "the node reading", 60)
    client.xadd(IN, {"data": json.dumps({"n": 1})})
    wait_for(lambda: outputs(client, "done"), "the first entry handled", 20)

    server.kill()  # the groups and streams are gone with it
    time.sleep(3.0)  # a few seconds of failing reads
    server.start()
    restarted = time.monotonic()
    client = redis.Redis.from_url(server.url)
    # Whether the node's group or this entry comes first, the entry is handled.
    client.xadd(IN, {"data": json.dumps({"n": 2})})
    assert wait_for(lambda: outputs(client, "done"), "an entry after the restart", 15)[0][0] == 2
    assert time.monotonic() - restarted < 15
    wait_for(lambda: pending(client) == 0, "nothing pending", 10)
    assert node.poll() is None  # it went on serving
    errors = [line for line in node.log.read_text().splitlines() if " ERROR " in line]
    # One error line a second at most: about 3 s of failing reads, then the
    # group created again.
    assert 1 <= len(errors) <= 8, errors


def test_entries_whose_output_redis_refused_are_handled_again_once_it_takes_writes(server, nodes):
    client = redis.Redis.from_url(server.url)
    node = nodes(server.url, claim_interval_s=0.5)
    wait_for(lambda: reading(client), "the node reading", 60)
    client.config_set("maxmemory-policy", "noeviction")
    full = client.pipeline(transaction=True)  # the entries get in, then memory is full
    for n in (1, 2, 3):
        full.xadd(IN, {"data": json.dumps({"n": n})})
    full.config_set("maxmemory", "1")
    full.execute()
    try:
        time.sleep(3.0)  # several take-backs, every write refused
        assert pending(client) == 3 and outputs(client, "started") == []
    finally:
        client.config_set("maxmemory", "0")
    wait_for(lambda: len(outputs(client, "done")) == 3, "every entry handled", 15)
    wait_for(lambda: pending(client) == 0, "nothing pending", 10)
    time.sleep(1.0)
    assert sorted(n for n, _ in outputs(client, "done")) == [1, 2, 3]  # each once
    assert node.poll() is None
    refused = [line for line in node.log.read_text().splitlines() if "left pending" in line]
    # One line a second at most for this kind, the lines held back counted.
    assert 1 <= len(refused) <= 5 and "held back" in refused[-1], refused


# ------------------------------------------------- the whole pipeline ----
EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def _pending_everywhere(url):
    """Pending entries of every consumer group of every stream of the server."""
    client = redis.Redis.from_url(url)
    try:
        out = {}
        for key in client.scan_iter(_type="STREAM"):
            for group in client.xinfo_groups(key):
                out[(key.decode(), group["name"].decode())] = group["pending"]
        return out
    finally:
        client.close()


def _pipeline_at_its_first_cycle(ep, supervisor, tmp_path, args, run_id, *launcher_options, **launcher_env):
    """Starts the example pipeline (its Redis, workers and launcher, the
    launcher with further options and environment variables) and waits for
    its first training cycle; the URL of its Redis and its launcher."""
    logs = tmp_path / "logs"
    logs.mkdir()
    url = ep.start_redis(supervisor, None, tmp_path, logs)
    t, group = ep.start_workers(supervisor, url, args, logs, run_id, tmp_path / "checkpoints")
    launcher = ep.launcher_process(args, url, tmp_path, logs, run_id, t, group)
    launcher.argv += launcher_options
    launcher.env.update(launcher_env)
    main = supervisor.start(launcher)
    supervisor.wait_until(lambda: "\n    1 " in main.log_path.read_text(), "the first training cycle", 300)
    return url, main


# "kill" and "term" end the process with SIGKILL or SIGTERM and start it
# again with the same command at once; "restart redis" does so with the
# server, everything in it lost.
@pytest.mark.parametrize("fault", [
    "pause perceptor", "pause skill", "pause sim-1",
    "pause launcher", "pause redis",
    "restart redis", "fill redis",
    "kill skill", "term skill", "kill perceptor", "term perceptor", "kill sim-1", "term sim-1",
])
def test_pipeline_keeps_training_across_a_fault(tmp_path, fault):
    sys.path.insert(0, str(EXAMPLES))
    import event_pipeline as ep

    args = SimpleNamespace(sims=1, agent=str(EXAMPLES / "agents" / "grid_agent.json"), skill="reach_target",
                           max_steps=25, seed=0, sim=str(ep.EXAMPLE_SIM), cycles=3, samples=400, min_gain=-100.0)
    seen = {}

    def body(supervisor):
        url, main = _pipeline_at_its_first_cycle(ep, supervisor, tmp_path, args, "fault")
        action, name = fault.split()
        victim = next(p for p in supervisor.processes if p.name == name)
        if action == "fill":  # memory full: every write refused for 5 s, reads still served
            client = redis.Redis.from_url(url)
            client.config_set("maxmemory-policy", "noeviction")
            client.config_set("maxmemory", "1")
            time.sleep(5)
            client.config_set("maxmemory", "0")
            client.close()
        elif action == "pause":
            victim.popen.send_signal(signal.SIGSTOP)
            time.sleep(30)
            victim.popen.send_signal(signal.SIGCONT)
        else:
            victim.popen.send_signal(signal.SIGTERM if action == "term" else signal.SIGKILL)
            victim.popen.wait(timeout=30)
            victim.start()
            if name == "redis":
                supervisor.wait_until(lambda: ep.redis_answers(url), "redis-server again", 20)
        deadline = time.monotonic() + 300
        while main.poll() is None and time.monotonic() < deadline:
            supervisor.check(allow_ended=(main,))
            time.sleep(0.5)
        seen["log"] = main.log_path.read_text()
        # The nodes serve on after the launcher has ended. An entry a killed
        # node had handled but not yet acknowledged is taken back by the
        # group's claim once idle for 10 s and handled again: give that and
        # the acknowledgements still in flight time to go through.
        settle = time.monotonic() + 30
        seen["pending"] = _pending_everywhere(url)
        while any(seen["pending"].values()) and time.monotonic() < settle:
            supervisor.check(allow_ended=(main,))
            time.sleep(0.5)
            seen["pending"] = _pending_everywhere(url)
        return main.poll()

    assert ep.supervised(body) == 0, seen.get("log")
    assert "over 3 cycles" in seen["log"]
    assert not any(seen["pending"].values()), seen["pending"]


def test_pipeline_whose_redis_is_gone_for_good_ends_with_status_3(tmp_path):
    sys.path.insert(0, str(EXAMPLES))
    import event_pipeline as ep
    from harness.example_process import ExampleProcess, wait_until_gone

    args = SimpleNamespace(sims=1, agent=str(EXAMPLES / "agents" / "grid_agent.json"), skill="reach_target",
                           max_steps=25, seed=0, sim=str(ep.EXAMPLE_SIM), cycles=50, samples=400, min_gain=-100.0)
    # The launcher and every process it starts (Ray's) carry a mark.
    launcher_run = SimpleNamespace(mark=uuid.uuid4().hex)
    launcher_run.marked_processes = lambda: ExampleProcess.marked_processes(launcher_run)
    seen = {}

    def body(supervisor):
        url, main = _pipeline_at_its_first_cycle(ep, supervisor, tmp_path, args, "gone", "--redis-timeout", "3",
                                                 VEXOR_TEST_RUN_MARK=launcher_run.mark)
        server = next(p for p in supervisor.processes if p.name == "redis").popen
        server.kill()
        server.wait(timeout=10)
        gone_at = time.monotonic()
        while main.poll() is None and time.monotonic() - gone_at < 60:
            time.sleep(0.05)
        seen.update(url=url, code=main.poll(), took=time.monotonic() - gone_at, log=main.log_path.read_text())
        seen["left"] = wait_until_gone(launcher_run, 30)
        return 0

    ep.supervised(body)
    line = f"Redis at {seen['url']} has been unreachable for 3 s: stopped the steward"
    assert seen["code"] == 3, seen["log"]
    assert seen["log"].splitlines().count(line) == 1, seen["log"]
    assert 3 <= seen["took"] < 20, seen["took"]
    assert seen["left"] == []
