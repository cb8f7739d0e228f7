"""Supervision of the event-driven main job (examples/event_pipeline.py): a
process that ends early is reported and stops the run, every process is
stopped on every way out, and the launcher's output reaches the console."""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time
import types

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
sys.path.insert(0, str(EXAMPLES))

import event_pipeline as ep  # noqa: E402
from harness.main_job import programs_take_new_options  # noqa: E402

NODE_OPTIONS = pytest.mark.skipif("not programs_take_new_options()",
                                  reason="the launcher or the skill node lacks --torch-threads or --redis-timeout")

SLEEP = [sys.executable, "-c", "import time; time.sleep(300)"]


def gone(pid):
    """True once the process has ended (a zombie nobody reaped counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as fh:
            return fh.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_gone(pids, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and not all(gone(pid) for pid in pids):
        time.sleep(0.1)
    return [pid for pid in pids if not gone(pid)]


def worker_args(**overrides):
    return types.SimpleNamespace(**{"sims": 1, "agent": str(EXAMPLES / "agents" / "grid_agent.json"),
                                    "skill": "reach_target", "max_steps": 25, "seed": 0,
                                    "sim": str(EXAMPLES / "grid_sim.py"), **overrides})


@NODE_OPTIONS
@pytest.mark.parametrize("case", ["node killed while the launcher runs", "node refusing its settings"])
def test_a_node_that_ends_stops_the_run(tmp_path, capsys, case):
    logs = tmp_path / "logs"
    logs.mkdir()
    seen = {}

    def body(supervisor):
        seen["supervisor"] = supervisor
        url = ep.start_redis(supervisor, None, tmp_path, logs)  # a redis-server of the run's own
        skill = "reach_target" if case.startswith("node killed") else "no_such_skill"
        ep.start_workers(supervisor, url, worker_args(skill=skill), logs, "t1", tmp_path / "checkpoints")
        launcher = supervisor.start(ep.Process("launcher", SLEEP, logs / "launcher.log"))
        node = next(p for p in supervisor.processes if p.name == "skill")
        node.popen.kill()
        return supervisor.watch(launcher)

    assert ep.supervised(body) == 1
    report = capsys.readouterr().err
    if case.startswith("node killed"):
        assert "PIPELINE FAILED: skill was killed by SIGKILL; last lines of" in report
    else:
        assert "PIPELINE FAILED: skill ended with exit code 1; last lines of" in report
        assert "ValueError: Skill 'no_such_skill' not found in agent" in report
    names = [p.name for p in seen["supervisor"].processes]
    assert names[:4] == ["redis", "sim-1", "perceptor", "skill"]
    assert all(p.poll() is not None for p in seen["supervisor"].processes)  # everything else was stopped


VERDICT = "verdict: mean episode reward 0.100 -> {} over 2 cycles ({})"
ONNX = "ONNX Runtime vs PyTorch on 200 fresh observations (...): greedy action agrees 200/200 ({})"


# The launcher's last lines and exit status, and the line the run ends with
# (None: none).
@pytest.mark.parametrize("lines, code, end", [
    ([VERDICT.format("0.900", "learned"), ONNX.format("passed")], 0, None),
    ([VERDICT.format("0.120", "did NOT learn (a rise of 0.25 counts)"), ONNX.format("passed")], 1,
     "launcher ended with exit code 1: the skill did not learn"),
    ([VERDICT.format("0.900", "learned"), ONNX.format("FAILED")], 1,
     "launcher ended with exit code 1: the ONNX model does not match the PyTorch policy"),
    (["verdict: no learning curve (1 cycle recorded, 0 failed)"], 1, "launcher ended with exit code 1: no learning curve"),
    (["(the launcher's line naming the Redis URL)"], 3,
     "launcher ended with exit code 3: its Redis server was unreachable for longer than --redis-timeout"),
    (["Traceback (most recent call last):", "RuntimeError: boom"], 1, "launcher ended with exit code 1"),
])
def test_the_launcher_decides_the_outcome(tmp_path, capfd, lines, code, end):
    script = f"import sys; print({lines!r}[0]); print(*{lines!r}[1:], sep=chr(10)); sys.exit({code})"

    def body(supervisor):
        helper = supervisor.start(ep.Process("helper", SLEEP, tmp_path / "helper.log"))
        launcher = supervisor.start(ep.Process("launcher", [sys.executable, "-c", script],
                                               tmp_path / "launcher.log", echo=True))
        body.helper = helper
        return ep.launcher_outcome(supervisor, launcher)

    assert ep.supervised(body) == code
    assert body.helper.poll() is not None
    out = [line for line in capfd.readouterr().out.splitlines() if line]
    assert out[:len(lines)] == lines  # shown as they come, and kept in the log
    assert (tmp_path / "launcher.log").read_text().split("\n")[:len(lines)] == lines
    assert out[len(lines):] == ([] if end is None else [f"{end} (log: {tmp_path / 'launcher.log'})"])


def test_the_run_passes_its_settings_on(tmp_path):
    sim = tmp_path / "my_sim.py"
    sim.write_text("")
    args = ep.parse_args(["--torch-threads", "3", "--redis-timeout", "2.5", "--out", str(tmp_path / "run"),
                          "--sim", str(sim), "--sims", "2", "--seed", "5"])
    launcher = ep.launcher_process(args, "redis://h:1/0", tmp_path, tmp_path, "r1", ep.topics("p."), "g").argv
    assert launcher[launcher.index("--torch-threads") + 1] == "3"
    assert launcher[launcher.index("--redis-timeout") + 1] == "2.5"

    class Recorder(ep.Supervisor):
        def start(self, process):
            self.processes.append(process)
            return process

        def wait_until(self, ready, what, timeout):
            pass

    recorder = Recorder()
    ep.start_workers(recorder, "redis://h:1/0", args, tmp_path, "r1", tmp_path / "checkpoints")
    node = next(p for p in recorder.processes if p.name == "skill").argv
    assert node[1:] == ["--skill-to-train", "reach_target", "--torch-threads", "3"]
    # each simulator: the --sim program run by the job's Python, as an argument list
    sims = [p.argv for p in recorder.processes if p.name.startswith("sim-")]
    assert [argv[:2] for argv in sims] == [[sys.executable, str(sim)]] * 2
    assert [argv[argv.index("--sim-id") + 1] for argv in sims] == ["sim-1", "sim-2"]
    assert [argv[argv.index("--seed") + 1] for argv in sims] == ["5", "6"]
    assert all("--from-start" in argv and argv[argv.index("--command-topic") + 1].startswith("run-r1.")
               for argv in sims)


@pytest.mark.parametrize("name", ["launcher", "skill"])
def test_a_process_killed_by_a_signal_is_reported_alike_whichever_it_is(tmp_path, capsys, name):
    def body(supervisor):
        node = supervisor.start(ep.Process("skill", SLEEP, tmp_path / "skill.log"))
        main = supervisor.start(ep.Process("launcher", SLEEP, tmp_path / "launcher.log"))
        (main if name == "launcher" else node).popen.kill()
        return ep.launcher_outcome(supervisor, main)

    assert ep.supervised(body) == 1
    assert f"PIPELINE FAILED: {name} was killed by SIGKILL; last lines of" in capsys.readouterr().err


def test_a_redis_url_without_a_server_is_refused(tmp_path, capsys):
    port = ep.free_port()
    code = ep.supervised(lambda s: ep.start_redis(s, f"redis://127.0.0.1:{port}/0", tmp_path, tmp_path))
    assert code == 1 and f"no Redis server answers at redis://127.0.0.1:{port}/0" in capsys.readouterr().err


SUPERVISED = textwrap.dedent("""
    import sys
    sys.path.insert(0, {examples!r})
    import event_pipeline as ep

    def body(supervisor):
        for i in range(2):
            supervisor.start(ep.Process(f"sleeper-{{i}}", {sleep!r}, {log!r}))
        print(" ".join(str(p.popen.pid) for p in supervisor.processes), flush=True)
        return supervisor.watch(supervisor.processes[-1])

    sys.exit(ep.supervised(body))
""")


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGKILL, -9)])
def test_no_process_outlives_the_supervisor(tmp_path, signum, status):
    source = SUPERVISED.format(examples=str(EXAMPLES), sleep=SLEEP, log=str(tmp_path / "sleeper.log"))
    proc = subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    pids = [int(pid) for pid in proc.stdout.readline().split()]
    assert len(pids) == 2 and not any(gone(pid) for pid in pids)
    proc.send_signal(signum)
    assert proc.wait(timeout=60) == status
    assert wait_gone(pids) == []
    if signum != signal.SIGKILL:
        assert "stopping every process" in proc.stderr.read()


# ------------------------------------------------------------ the launcher ---

import train_over_streams as launcher  # noqa: E402


@pytest.mark.parametrize("entry, previous_ts, expected", [
    ({"cycle": 2, "timestamp": 110.0, "samples_trained": 1500, "status": "success",
      "cycle_episode_stats": {"mean_reward": 0.8125, "mean_episode_length": 6.25}},
     100.0, "    2    1500        0.812         6.2       150     10.0s"),
    ({"cycle": 1, "timestamp": 104.0, "epoch_stats": {"mean_reward": -0.5, "mean_episode_length": 25.0},
      "status": "error", "message": "export failed"},
     None, "    1       ?       -0.500        25.0         ?      4.0s  error: export failed"),
])
def test_cycle_lines(entry, previous_ts, expected):
    assert launcher.cycle_line(launcher.cycle_row(entry, previous_ts, started=100.0)) == expected


def test_the_cycle_table_keeps_every_row_and_every_statistic(tmp_path):
    import csv

    table = launcher.CycleTable(tmp_path / "cycles.csv")
    first = {"cycle": 1, "timestamp": 110.0, "samples_trained": 1500, "status": "success", "episodes_trained": 60,
             "cycle_episode_stats": {"mean_reward": 0.5, "mean_episode_length": 6.25, "max_reward": 1.25},
             "training_info": {"default_policy": {"policy_loss": -0.03125, "entropy": 1.375,
                                                  "nested": {"kl": 0.0078125}, "note": [1, 2]}}}
    # A failed cycle has no training statistics; a later one may bring one the first lacked.
    failed = {"cycle": 2, "timestamp": 114.0, "status": "failed", "message": "export failed, retried",
              "epoch_stats": {"mean_reward": -0.5, "mean_episode_length": 25.0}}
    third = {**first, "cycle": 3, "timestamp": 124.0,
             "training_info": {"default_policy": {"policy_loss": 0.25, "vf_loss": 2.5}}}
    previous = None
    for entry in (first, failed, third):
        table.add(launcher.cycle_row(entry, previous, started=100.0))
        previous = entry["timestamp"]
    with open(tmp_path / "cycles.csv", newline="") as fh:
        rows = list(csv.DictReader(fh))
    assert [row["cycle"] for row in rows] == ["1", "2", "3"]
    assert list(rows[0])[:9] == ["cycle", "steps", "reward_mean", "episode_length_mean", "steps_per_s", "time_s",
                                 "status", "message", "episodes_trained"]
    assert rows[0]["steps_per_s"] == "150.0" and rows[0]["time_s"] == "10.0" and rows[0]["reward_mean"] == "0.5"
    assert rows[0]["episodes/max_reward"] == "1.25"
    assert rows[0]["training/default_policy/policy_loss"] == "-0.03125"
    assert rows[0]["training/default_policy/nested/kl"] == "0.0078125"
    assert "training/default_policy/note" not in rows[0]  # a list is no statistic of its own
    assert rows[1]["status"] == "failed" and rows[1]["message"] == "export failed, retried"
    assert rows[1]["steps"] == "" and rows[1]["training/default_policy/policy_loss"] == ""
    assert rows[2]["training/default_policy/vf_loss"] == "2.5" and rows[0]["training/default_policy/vf_loss"] == ""
    assert not list(tmp_path.glob("*.part"))


def grid_policy(path, seed, observed=6, moves=4):
    """A masked policy of the grid skill's shape (six observed numbers, four
    moves, unless told otherwise), saved as a policy checkpoint with its ONNX
    file beside it."""
    import asyncio

    import gymnasium as gym
    import numpy as np
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    from vexor_core import spaces as vs
    from vexor_core.agent.agent import Agent
    from vexor_train.model.skill_net import TorchActionMask
    from vexor_train.utils.onnx_aide import export_policy_and_skill_to_onnx

    obs = vs.Dict({"observation": gym.spaces.Box(-1.0, 1.0, (observed,), np.float32),
                   "action_mask": gym.spaces.Box(0, 1, (moves,), np.int8)})
    config = (PPOConfig().environment(env=None, observation_space=obs, action_space=gym.spaces.Discrete(moves))
              .framework("torch").experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
              .rollouts(num_rollout_workers=0).resources(num_learner_workers=0).debugging(seed=seed)
              .rl_module(rl_module_spec=SingleAgentRLModuleSpec(module_class=TorchActionMask,
                                                                model_config_dict={"fcnet_hiddens": [32]})))
    algo = config.build()
    policy = algo.get_policy()
    policy.export_checkpoint(str(path))
    agent = Agent.load(EXAMPLES / "agents" / "grid_agent.json")
    skill = agent.get_node_by_name("reach_target")
    skill.set_checkpoint_uri(str(path))
    asyncio.run(export_policy_and_skill_to_onnx(policy, skill, agent))
    algo.stop()
    return agent, path / "reach_target.onnx"


def test_the_onnx_check_tells_a_matching_model_from_another(ray_session, tmp_path):
    agent, onnx_a = grid_policy(tmp_path / "a", seed=1)
    _, onnx_b = grid_policy(tmp_path / "b", seed=2)
    same = launcher.onnx_check(tmp_path / "a", onnx_a, agent, samples=40)
    assert launcher.check_passed(same) and same["agree"] == 40 and same["masked"] == 0
    # what the exported model takes: a batch of one, a float64 mask beside a float32 observation
    assert same["inputs"] == "observation float32 [1, 6], action_mask float64 [1, 4]"
    other = launcher.onnx_check(tmp_path / "a", onnx_b, agent, samples=40)
    assert not launcher.check_passed(other) and other["max_logit_diff"] > 1e-3


def test_the_onnx_check_passes_for_a_skill_of_other_sizes(ray_session, tmp_path):
    agent, onnx = grid_policy(tmp_path / "a", seed=1, observed=7, moves=3)
    check = launcher.onnx_check(tmp_path / "a", onnx, agent, samples=40)
    assert launcher.check_passed(check) and check["agree"] == 40 and check["masked"] == 0
    assert check["inputs"] == "observation float32 [1, 7], action_mask float64 [1, 3]"


def grid_sensors():
    import asyncio

    from vexor_core.agent.agent import Agent

    agent = Agent.load(EXAMPLES / "agents" / "grid_agent.json")
    asyncio.run(agent.init())
    return {s.name: s for s in agent.get_sensors()}


@pytest.mark.parametrize("observed, moves, sensors, grid", [
    (6, 4, "grid", True),  # the grid skill: grid situations
    ((7,), 3, "grid", False),  # another skill of the grid's agent
    (6, 5, "grid", False),  # the grid's observation size, another number of actions
    (6, 4, "none", False),  # the grid's sizes, an agent without the grid's sensors
    ((2, 3), 2, "none", False),  # an observation of more than one dimension
])
def test_the_onnx_check_feeds_what_the_policy_takes(observed, moves, sensors, grid):
    import gymnasium as gym
    import numpy as np

    from vexor_examples import grid as grid_world

    shape = observed if isinstance(observed, tuple) else (observed,)
    space = gym.spaces.Dict({"observation": gym.spaces.Box(-2.0, 3.0, shape, np.float32),
                             "action_mask": gym.spaces.Box(0, 1, (moves,), np.int8)})
    named = grid_sensors() if sensors == "grid" else {}
    inputs = launcher.check_inputs(space, named, samples=50, seed=3)
    assert len(inputs) == 50
    for obs, mask in inputs:
        assert obs.shape == (1, *shape) and obs.dtype == np.float32
        assert mask.shape == (1, moves) and mask.dtype == np.float32
        assert set(np.unique(mask)) <= {0.0, 1.0} and mask.any()
    masks = {tuple(mask[0]) for _, mask in inputs}
    grid_masks = {tuple(grid_world.action_mask(c).astype(np.float32)) for c in grid_world.FREE_CELLS}
    if grid:
        assert masks <= grid_masks
        assert all(np.all(np.abs(obs) <= 1.0) for obs, _ in inputs)  # normalised sensors
    else:
        # drawn from the policy's own space, the same for the same seed, and varied
        assert all(space["observation"].contains(obs[0]) for obs, _ in inputs)
        assert len({obs.tobytes() for obs, _ in inputs}) == 50 and len(masks) > 1
        again = launcher.check_inputs(space, named, samples=50, seed=3)
        assert all(np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1]) for a, b in zip(inputs, again))


# ------------------------------------------------------------ end to end ---

@pytest.fixture
def fast_redis(tmp_path):
    """A redis-server as the main job starts its own (fast polling), kept
    alive after the run so that its streams can be read."""
    supervisor = ep.Supervisor()
    (tmp_path / "redis").mkdir()
    process, url = ep.redis_process(tmp_path / "redis", tmp_path)
    supervisor.start(process)
    supervisor.wait_until(lambda: ep.redis_answers(url), "redis-server", 20)
    yield url
    supervisor.stop_all()


def pipeline_pids(url, run_pid):
    """Processes of the run: the supervisor's children (the simulator and the
    launcher name the Redis URL on their command line, the nodes have it in
    their environment)."""
    found = set()
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == run_pid:
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes()
            environ = (entry / "environ").read_bytes()
        except OSError:
            continue
        if url.encode() in cmdline or f"REDIS_URL={url}".encode() in environ.split(b"\0"):
            found.add(int(entry.name))
    return found


@NODE_OPTIONS
def test_two_training_cycles_over_the_pipeline(fast_redis, tmp_path):
    import csv
    import json

    import redis

    out = tmp_path / "run"
    proc = subprocess.Popen([sys.executable, str(EXAMPLES / "event_pipeline.py"), "--redis-url", fast_redis,
                             "--cycles", "2", "--samples", "120", "--max-steps", "12", "--out", str(out)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seen = set()
    while proc.poll() is None:
        seen |= pipeline_pids(fast_redis, proc.pid)
        time.sleep(0.5)
    output = proc.stdout.read()
    # The exit status follows the verdict; two tiny cycles need not learn.
    assert proc.returncode == 0 or (proc.returncode == 1 and "did NOT learn" in output), output
    cycle_lines = [line for line in output.splitlines() if line[:5].strip() in ("1", "2")]
    assert [line.split()[0] for line in cycle_lines] == ["1", "2"], output
    # The printed cycles, with the steward's training statistics, are in the
    # run folder; RLlib leaves no results folder of its own there.
    assert f"cycles: {out / 'cycles.csv'}" in output
    with open(out / "cycles.csv", newline="") as fh:
        rows = list(csv.DictReader(fh))
    assert [row["cycle"] for row in rows] == ["1", "2"]
    for row, line in zip(rows, cycle_lines):
        assert line.split()[:3] == [row["cycle"], row["steps"], f"{float(row['reward_mean']):.3f}"]
        assert float(row["steps_per_s"]) > 0 and float(row["time_s"]) > 0
        assert any(key.endswith("/policy_loss") and float(value) == float(value) for key, value in row.items()), row
    assert sorted(p.name for p in out.iterdir()) == ["checkpoints", "cycles.csv", "logs"]
    assert "ONNX Runtime vs PyTorch on 200 fresh observations (inputs observation float32 [1, 6], action_mask " \
           "float64 [1, 4]): greedy action agrees" in output and "(passed)" in output, output

    # Every process of the run (two nodes, the simulator and the launcher at
    # least) was seen and is gone.
    assert len(seen) >= 4
    assert wait_gone(sorted(seen)) == []

    client = redis.Redis.from_url(fast_redis, decode_responses=True)
    try:
        results = [json.loads(f["data"]) for _, f in client.xrange("zantrel.ppo.training_results")]
        assert [r["type"] for r in results] == ["ppo_training_result"] * 2
        assert all(r["training_result"]["status"] == "success" for r in results)
        checkpoints = [r["training_result"]["checkpoint_path"] for r in results]
        assert all(pathlib.Path(c).parent == out / "checkpoints" for c in checkpoints)

        # The skill node reads its model updates through the perceptor node:
        # the start-up model, then one per cycle, every one consumed by the
        # skill node's group.
        (stream,) = client.keys("run-*.perceptor.output")
        updates = [(i, json.loads(f["data"])) for i, f in client.xrange(stream)]
        updates = [(i, u) for i, u in updates if u.get("type") == "update_model"]
        assert [u["model_uri"] for _, u in updates][1:] == checkpoints
        (group,) = [g for g in client.xinfo_groups(stream) if g["name"].endswith("-skill")]
        last = tuple(int(x) for x in updates[-1][0].split("-"))
        assert group["pending"] == 0 and tuple(int(x) for x in group["last-delivered-id"].split("-")) >= last
    finally:
        client.close()
    skill_log = (out / "logs" / "skill.log").read_text()
    assert "Refused model update" not in skill_log and "Failed to load" not in skill_log, skill_log
    assert "Traceback" not in skill_log, skill_log
