"""The framework pipeline end to end, as the example runs it (smaller
settings): example agent, network-manager actor, environment steward,
make_skill_tutor, training with one real rollout worker, export, the ONNX
policy run in ONNX Runtime, a resumed run, and how a run is stopped."""
import importlib.util
import pathlib
import re
import signal
import subprocess
import sys
import time

import numpy as np
import onnxruntime as ort
import pytest

from harness.example_process import EXAMPLES, ExampleProcess, wait_until_gone

EXAMPLE = EXAMPLES / "train_framework_pipeline.py"
SMALL = ["--batch", "256", "--episodes", "20", "--max-steps", "15"]


def run_example(*args):
    done = subprocess.run([sys.executable, str(EXAMPLE), *map(str, args)], capture_output=True, text=True,
                          timeout=1200)
    assert done.returncode in (0, 1), done.stdout[-3000:] + done.stderr[-3000:]
    return done


def evaluation(text):
    found = re.search(r"reached the target in (\d+)% of \d+ episodes.*random masked policy: (\d+)%", text)
    return int(found.group(1)) / 100, int(found.group(2)) / 100


def assert_results_folder(text, root):
    folder = pathlib.Path(re.search(r"Results \(RLlib's progress.csv, result.json, TensorBoard events\): (.+)",
                                    text).group(1))
    assert folder.parent == root.resolve() / "results"
    rows = (folder / "progress.csv").read_text().splitlines()
    assert len(rows) >= 2  # header and one row per cycle
    assert list(folder.glob("events.out.tfevents.*"))


def test_trains_exports_then_resumes_and_judges_the_restored_run(tmp_path):
    out = tmp_path / "runs"
    cycles = 2
    done = run_example("--cycles", cycles, *SMALL, "--out", out)
    text = done.stdout
    assert f"Starting from scratch: no checkpoint in {out / 'reach_target'} yet" in text
    assert "Note: the [reach_target] and [Skill] lines are the tutor's own reports" in text
    assert "[VexorPPO probe]" not in text + done.stderr
    assert "gputil" not in text + done.stderr
    assert "Started a local Ray instance" not in done.stderr
    # one progress line per cycle, from the tutor's report
    reports = re.findall(r"\[reach_target\]\[Skill\] Training \((\d+)/(\d+)\): .*\| Success Rate: ", text)
    assert reports == [(str(i), str(cycles)) for i in range(1, cycles + 1)], text
    means = [float(m) for m in re.findall(r"Reward Mean: (-?\d+\.\d+)", text)]
    assert len(means) == cycles and all(np.isfinite(means))
    assert_results_folder(text, out)

    folder = out / "reach_target"
    onnx_path = folder / "reach_target.onnx"
    assert (folder / "rllib_checkpoint.json").is_file() and onnx_path.is_file()
    assert f"ONNX policy: {onnx_path}" in text
    assert "ONNX policy (ONNX Runtime; inputs observation float32 [1, 6], action_mask float64 [1, 4]): " in text
    verdict = re.search(r"Verdict: (LEARNED|NOT LEARNED) after 2 cycles \((\d+) steps\)", text)
    assert verdict and int(verdict.group(2)) == 2 * 256
    assert done.returncode == (0 if verdict.group(1) == "LEARNED" else 1)

    session = ort.InferenceSession(str(onnx_path), providers=["CPUExecutionProvider"])
    assert [i.name for i in session.get_inputs()] == ["observation", "action_mask"]
    mask = np.array([[0, 1, 0, 1]], np.float64)
    logits = session.run(["action_dist_inputs"], {"observation": np.zeros((1, 6), np.float32),
                                                  "action_mask": mask})[0]
    # masked actions are never the greedy choice
    assert int(np.argmax(logits)) in (1, 3)

    resumed = run_example("--cycles", 1, *SMALL, "--out", out)
    text = resumed.stdout
    assert f"Resuming from the checkpoint in {folder}" in text
    assert "Resumed at 512 steps: judged on the ONNX policy's evaluation" in text
    verdict = re.search(r"Verdict: (LEARNED|NOT LEARNED) after 1 cycle \(256 steps, 768 in all\)", text)
    assert verdict, text
    # Only the evaluation decides: a single cycle has no rise to show.
    success, chance = evaluation(text)
    learned = success >= 0.85 and success >= chance + 0.3
    assert verdict.group(1) == ("LEARNED" if learned else "NOT LEARNED")
    assert resumed.returncode == (0 if learned else 1)
    # a second results folder: every run keeps its own
    assert len(list((out / "results").iterdir())) == 2


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("train_framework_pipeline", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("success, chance, rewards, resumed, learned", [
    # a resumed run at the task's best: flat rewards, every episode reaches the target
    (1.0, 0.4, [0.95, 0.94, 0.95, 0.93], True, True),
    (1.0, 0.4, [0.95, 0.94, 0.95, 0.93], False, False),
    (0.9, 0.4, [0.10, 0.90], False, True),
    (0.8, 0.4, [0.10, 0.90], False, False),
    (0.9, 0.7, [0.10, 0.90], True, False),
])
def test_verdict(example, success, chance, rewards, resumed, learned):
    assert example.judge(success, chance, rewards, resumed) is learned


# The moments: while the libraries load (seconds after the start), as Ray
# starts (the line printed just before it) and while the tutor builds its
# rollout worker, at the end of a cycle, and well inside the next one, where
# the driver waits in ray.wait for the rollout worker's samples.
RAY_STARTS = "Note: the [reach_target] and [Skill] lines"
TUTOR_BUILDS = "Training Skill 'reach_target' with SkillTutor"


@pytest.mark.parametrize("signum, status, line, delay", [
    (signal.SIGTERM, 143, None, 0.5),
    (signal.SIGINT, 130, None, 2.0),
    (signal.SIGTERM, 143, RAY_STARTS, 0.0),
    (signal.SIGTERM, 143, RAY_STARTS, 0.8),
    (signal.SIGINT, 130, TUTOR_BUILDS, 0.0),
    (signal.SIGINT, 130, "Training (1/20)", 0.0),
    (signal.SIGTERM, 143, "Training (1/20)", 0.0),
    (signal.SIGTERM, 143, "Training (2/20)", 3.0),
])
def test_a_signal_stops_the_run_with_one_line_and_nothing_left(tmp_path, signum, status, line, delay):
    run = ExampleProcess("train_framework_pipeline.py", "--cycles", 20, *SMALL, "--out", tmp_path)
    try:
        if line:
            run.wait_for_line(line, timeout=600)
        time.sleep(delay)
        if line and line.startswith("Training ("):
            assert len(run.marked_processes()) > 1  # Ray's processes carry the mark too
        run.proc.send_signal(signum)
        code, out, err = run.finish(timeout=120)
    finally:
        run.kill()
    assert code == status, err[-4000:]
    assert err.strip() == f"stopped by {signal.Signals(signum).name}: run stopped, Ray shut down"
    assert "Traceback" not in out
    assert wait_until_gone(run, timeout=30) == []
