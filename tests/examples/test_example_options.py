"""Every numeric option of the examples is checked before anything starts:
a wrong value is a usage error (status 2) naming the option, and no run
folder, Ray or process comes into being."""
import subprocess
import sys

import pytest

from harness.example_process import EXAMPLES

FRAMEWORK = "train_framework_pipeline.py"
MASKED = "train_masked_ppo.py"
PIPELINE = "event_pipeline.py"
LAUNCHER = "train_over_streams.py"
LAUNCHER_NEEDS = ["--redis-url", "redis://127.0.0.1:1/0", "--sim-id", "sim-1"]


@pytest.mark.parametrize("script, args, message", [
    (FRAMEWORK, ["--cycles", "-1"], "argument --cycles: must be at least 1, got -1"),
    (FRAMEWORK, ["--cycles", "0"], "argument --cycles: must be at least 1, got 0"),
    (FRAMEWORK, ["--batch", "0"], "argument --batch: must be at least 1, got 0"),
    (FRAMEWORK, ["--workers", "-1"], "argument --workers: must be at least 0, got -1"),
    (FRAMEWORK, ["--workers", "3", "--num-cpus", "2"], "--workers (3) must be at most --num-cpus (2)"),
    (FRAMEWORK, ["--hidden", "64", "0"], "argument --hidden: must be at least 1, got 0"),
    (FRAMEWORK, ["--max-steps", "0"], "argument --max-steps: must be at least 1, got 0"),
    (FRAMEWORK, ["--episodes", "0"], "argument --episodes: must be at least 1, got 0"),
    (FRAMEWORK, ["--seed", "-1"], "argument --seed: must be between 0 and 2147483647, got -1"),
    (FRAMEWORK, ["--seed", str(2**32)], "argument --seed: must be between 0 and 2147483647, got 4294967296"),
    (FRAMEWORK, ["--num-cpus", "0"], "argument --num-cpus: must be at least 1, got 0"),
    (FRAMEWORK, ["--batch", "1.5"], "argument --batch: invalid int value: '1.5'"),
    (MASKED, ["--iterations", "1"], "argument --iterations: must be at least 2, got 1"),
    (MASKED, ["--batch", "0"], "argument --batch: must be at least 1, got 0"),
    (MASKED, ["--minibatch", "0"], "argument --minibatch: must be at least 1, got 0"),
    (MASKED, ["--batch", "100", "--minibatch", "200"], "--minibatch (200) must be at most --batch (100)"),
    (MASKED, ["--sgd-iters", "0"], "argument --sgd-iters: must be at least 1, got 0"),
    (MASKED, ["--lr", "0"], "argument --lr: must be greater than 0, got 0"),
    (MASKED, ["--lr", "inf"], "argument --lr: must be a finite number, got inf"),
    (MASKED, ["--n-actions", "1"], "argument --n-actions: must be at least 2, got 1"),
    (MASKED, ["--episode-len", "0"], "argument --episode-len: must be at least 1, got 0"),
    (MASKED, ["--seed", "-2"], "argument --seed: must be between 0 and 2147483647, got -2"),
    (PIPELINE, ["--cycles", "1"], "argument --cycles: must be at least 2, got 1"),
    (PIPELINE, ["--samples", "-5"], "argument --samples: must be at least 1, got -5"),
    (PIPELINE, ["--min-gain", "x"], "argument --min-gain: invalid float value: 'x'"),
    (LAUNCHER, [*LAUNCHER_NEEDS, "--cycles", "0"], "argument --cycles: must be at least 2, got 0"),
    (LAUNCHER, [*LAUNCHER_NEEDS, "--samples", "0"], "argument --samples: must be at least 1, got 0"),
    (LAUNCHER, [*LAUNCHER_NEEDS, "--min-gain=-inf"], "argument --min-gain: must be a finite number, got -inf"),
    (LAUNCHER, [*LAUNCHER_NEEDS, "--seed", "-1"], "argument --seed: must be between 0 and 2147483647, got -1"),
    (LAUNCHER, [*LAUNCHER_NEEDS, "--redis-timeout", "0"], "argument --redis-timeout: must be greater than 0, got 0"),
    (LAUNCHER, [*LAUNCHER_NEEDS, "--redis-timeout", "nan"],
     "argument --redis-timeout: must be a finite number, got nan"),
    (LAUNCHER, [*LAUNCHER_NEEDS, "--torch-threads", "0"], "argument --torch-threads: must be at least 1, got 0"),
])
def test_a_wrong_number_is_a_usage_error_before_anything_starts(tmp_path, script, args, message):
    out = tmp_path / "run"
    done = subprocess.run([sys.executable, str(EXAMPLES / script), *args, "--out", str(out)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.splitlines()[-1] == f"{script}: error: {message}"
    assert done.stdout == ""
    assert not out.exists()


@pytest.mark.parametrize("out", ["runs/a:b", "/tmp/x:y/run"])
def test_a_run_folder_the_skill_node_would_split_is_refused(tmp_path, out):
    done = subprocess.run([sys.executable, str(EXAMPLES / PIPELINE), "--out", out], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 2
    line = done.stderr.splitlines()[-1]
    assert line.startswith(f"{PIPELINE}: error: --out must not contain ':' (")
    assert line.endswith("the skill node reads its trusted checkpoint folders from VEXOR_TRUSTED_CHECKPOINT_ROOTS, "
                         "a ':'-separated list")
    assert not (tmp_path / "runs").exists()
