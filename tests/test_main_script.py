"""The main job's command: options checked before any set-up (a wrong option
is refused at once, --help answers without building anything), and a signal
at any moment ends it with one line and nothing left running."""
import json
import os
import pathlib
import signal
import subprocess
import time

import pytest

from harness.example_process import EXAMPLES

ROOT = pathlib.Path(__file__).resolve().parents[1]
MAIN = ROOT / "scripts" / "main.sh"
USAGE = "usage: main.sh"


def write(path, content):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    return str(path)


def earlier_run(tmp_path):
    """A run folder as an earlier run left it."""
    run = tmp_path / "run"
    write(run / "cycles.csv", "cycle,steps\n1,1500\n")
    write(run / "checkpoints" / "cycle_1" / "reach_target.onnx", "model")
    write(run / "logs" / "launcher.log", "verdict: learned\n")
    return run


# Each case: arguments (made from the test's folder), exit status, the stream
# and a text it holds.
CASES = [
    (lambda d: ["--bogus"], 2, "stderr", "main.sh: error: unrecognized arguments: --bogus"),
    (lambda d: ["--cycles", "1"], 2, "stderr", "argument --cycles: must be at least 2, got 1"),
    (lambda d: ["--cycles", "-1"], 2, "stderr", "argument --cycles: must be at least 2, got -1"),
    (lambda d: ["--samples", "0"], 2, "stderr", "argument --samples: must be at least 1, got 0"),
    (lambda d: ["--sims", "x"], 2, "stderr", "argument --sims: invalid int value: 'x'"),
    (lambda d: ["--sims", "0"], 2, "stderr", "argument --sims: must be at least 1, got 0"),
    (lambda d: ["--max-steps", "0"], 2, "stderr", "argument --max-steps: must be at least 1, got 0"),
    (lambda d: ["--min-gain", "nan"], 2, "stderr", "argument --min-gain: must be a finite number, got nan"),
    (lambda d: ["--seed", "-3"], 2, "stderr", "argument --seed: must be between 0 and 2147483647, got -3"),
    (lambda d: ["--redis-timeout", "0"], 2, "stderr", "argument --redis-timeout: must be greater than 0, got 0"),
    (lambda d: ["--redis-timeout", "inf"], 2, "stderr", "argument --redis-timeout: must be a finite number, got inf"),
    (lambda d: ["--torch-threads", "0"], 2, "stderr", "argument --torch-threads: must be at least 1, got 0"),
    # the checkpoints under --out are handed to the skill node in a ":"-separated list
    (lambda d: ["--out", "/tmp/run:2"], 2, "stderr", "--out must not contain ':' (/tmp/run:2): the skill node reads "
                                                     "its trusted checkpoint folders from VEXOR_TRUSTED_CHECKPOINT_ROOTS"),
    (lambda d: ["--out", "/proc/x"], 2, "stderr",
     "main.sh: error: --out /proc/x: cannot make this folder: No such file or directory"),
    (lambda d: ["--out", write(d / "file", "")], 2, "stderr", f"--out {{d}}/file: cannot make this folder: File exists"),
    (lambda d: ["--agent", str(d / "none.json")], 2, "stderr",
     "main.sh: error: --agent {d}/none.json: cannot read it: No such file or directory"),
    (lambda d: ["--agent", str(d)], 2, "stderr", "main.sh: error: --agent {d}: cannot read it: Is a directory"),
    (lambda d: ["--agent", write(d / "a.json", '{"name": "x",')], 2, "stderr",
     "main.sh: error: --agent {d}/a.json: not a JSON agent description: Expecting property name enclosed in double "
     "quotes: line 1 column 14 (char 13)"),
    (lambda d: ["--agent", write(d / "a.json", "[1]")], 2, "stderr",
     "main.sh: error: --agent {d}/a.json: not a JSON agent description: must be a JSON object"),
    (lambda d: ["--agent", write(d / "a.json", b"\xff{}")], 2, "stderr",
     "main.sh: error: --agent {d}/a.json: not a JSON agent description: 'utf-8' codec can't decode byte 0xff in "
     "position 0"),
    (lambda d: ["--sim", str(d / "my_sim.py")], 2, "stderr",
     "main.sh: error: --sim {d}/my_sim.py: cannot read it: No such file or directory"),
    (lambda d: ["--sim", str(d)], 2, "stderr", "main.sh: error: --sim {d}: cannot read it: Is a directory"),
    (lambda d: ["--skill", "nosuch"], 2, "stderr",
     f"main.sh: error: --skill 'nosuch' is not in the agent {EXAMPLES}/agents/grid_agent.json (its skills: "
     "reach_target)"),
    (lambda d: ["--agent", write(d / "a.json", json.dumps({"skills": [{"name": "a"}], "skill_selectors": [
        {"name": "b"}]})), "--skill", "c"], 2, "stderr",
     "main.sh: error: --skill 'c' is not in the agent {d}/a.json (its skills: a, b)"),
    (lambda d: ["--out", str(earlier_run(d))], 2, "stderr",
     "main.sh: error: --out {d}/run holds an earlier run (checkpoints, cycles.csv, logs); a run never writes into "
     "another's folder: choose a new or empty one"),
    (lambda d: ["--help"], 0, "stdout", USAGE),
]


@pytest.mark.parametrize("make_args, status, stream, text", CASES)
def test_options_are_checked_before_set_up(tmp_path, make_args, status, stream, text):
    args = make_args(tmp_path)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    done = subprocess.run(["bash", str(MAIN), *args], capture_output=True, text=True, timeout=60)
    assert done.returncode == status, done.stderr
    assert text.format(d=tmp_path) in getattr(done, stream)
    if status:
        assert done.stderr.splitlines()[-1].startswith("main.sh: error: ")
        assert "Traceback" not in done.stderr
    # set-up ends with the build's line; none of it ran
    assert "[build]" not in done.stdout + done.stderr
    assert "[setup]" not in done.stdout + done.stderr
    # nothing that was there was changed (an earlier run included), nothing added
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


def test_help_shows_every_default():
    done = subprocess.run(["bash", str(MAIN), "--help"], capture_output=True, text=True, timeout=60)
    options = " ".join(done.stdout.split("options:", 1)[1].split())  # one line, as wrapped text
    for part in options.split(" --")[1:]:
        if not part.startswith("help "):
            assert "default:" in part, part
    assert "--seed SEED seed of the simulators" in options
    assert "--redis-timeout SECONDS end the run when Redis has been unreachable this long (default: 60)" in options
    assert "--torch-threads N PyTorch threads of the launcher and of the skill node (default: 1)" in options
    assert "--sim PROGRAM the simulator: a Python file the job's Python runs for each simulator process" in options
    assert f"(default: {EXAMPLES}/grid_sim.py)" in options


# ------------------------------------------------------------------ signals ---

from harness.example_process import wait_until_gone  # noqa: E402
from harness.main_job import MainScript, programs_take_new_options  # noqa: E402

# A step that takes its time, with a child and a grandchild; it says when it
# runs by making the file STUB_READY.
SLOW_STEP = """#!/bin/bash
sleep 300 &
bash -c 'sleep 300 & wait' &
touch "$STUB_READY"
wait
"""
QUICK_SET_UP = """#!/bin/bash
touch "$STUB_READY"
"""


def checkout(tmp_path, set_up):
    """A checkout whose set-up is ``set_up``; the rest is this one's."""
    root = tmp_path / "checkout"
    (root / "scripts").mkdir(parents=True)
    (root / "scripts" / "main.sh").symlink_to(MAIN)
    write(root / "scripts" / "setup.sh", set_up)
    (root / "examples").symlink_to(EXAMPLES)
    (root / ".venv").symlink_to(ROOT / ".venv")
    return root


def first_cycle(run, out):
    run.wait_for_line("    1 ", 300)


def nodes_starting(run, out):
    wait_for(lambda: (out / "logs" / "perceptor.log").exists(), 120)


def wait_for(ready, timeout):
    deadline = time.monotonic() + timeout
    while not ready():
        assert time.monotonic() < deadline
        time.sleep(0.02)


REAL_RUN = pytest.mark.skipif("not programs_take_new_options()",
                              reason="the launcher or the skill node lacks --torch-threads or --redis-timeout")


# when: the moment of the signal; a step of the set-up made slow, a set-up
# that ends at once (the signal then comes as the job starts), or a moment of
# the job itself.
@pytest.mark.parametrize("when, signame", [
    ("option check", "SIGTERM"), ("option check", "SIGINT"),
    ("set-up", "SIGTERM"), ("set-up", "SIGINT"),
    ("job start", "SIGTERM"), ("job start", "SIGINT"),
    # the script killed: the job ends as on SIGTERM, and says so itself
    ("job start", "SIGKILL"),
    pytest.param(nodes_starting, "SIGINT", marks=REAL_RUN, id="nodes starting-SIGINT"),
    pytest.param(first_cycle, "SIGTERM", marks=REAL_RUN, id="first cycle-SIGTERM"),
])
def test_a_signal_at_any_moment_ends_the_run_with_one_line(tmp_path, when, signame):
    ready = tmp_path / "ready"
    env = {k: v for k, v in os.environ.items() if k != "REDIS_URL"}
    env["STUB_READY"] = str(ready)
    if when == "option check":
        env["VEXOR_BASE_PYTHON"] = write(tmp_path / "python", SLOW_STEP)
        os.chmod(env["VEXOR_BASE_PYTHON"], 0o755)
    root = checkout(tmp_path, SLOW_STEP if when == "set-up" else QUICK_SET_UP)
    out = tmp_path / "run"
    run = MainScript(root / "scripts" / "main.sh", "--cycles", "2", "--samples", "120", "--max-steps", "12",
                     "--out", out, env=env)
    try:
        if callable(when):
            when(run, out)
        else:
            wait_for(ready.exists, 60)
        run.proc.send_signal(getattr(signal, signame))
        status, stdout, stderr = run.finish(timeout=120)
    finally:
        run.kill()
    assert status == {"SIGINT": 130, "SIGTERM": 143, "SIGKILL": -9}[signame], stdout + stderr
    lines = [line for line in stderr.splitlines() if line.strip()]
    told = "SIGTERM" if signame == "SIGKILL" else signame
    assert len(lines) == 1 and lines[0].startswith(f"interrupted ({told})"), stdout + stderr
    assert "Traceback" not in stdout
    assert wait_until_gone(run, 30) == []
