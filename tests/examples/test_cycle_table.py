"""The launcher's cycle table and report on a disk that refuses a write: one
error line, no part file left, every row written at the next cycle, no cycle
shown twice."""
import builtins
import csv
import importlib.util
import os

import pytest

from harness.example_process import EXAMPLES


@pytest.fixture(scope="module")
def launcher():
    spec = importlib.util.spec_from_file_location("train_over_streams", EXAMPLES / "train_over_streams.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class Steward:
    def __init__(self):
        self.training_cycle_results = []


def cycle(n):
    return {"cycle": n, "status": "success", "samples_trained": 10, "timestamp": 100.0 + n,
            "cycle_episode_stats": {"mean_reward": 0.5, "mean_episode_length": 4.0}}


def refusing_open(monkeypatch, failures):
    real = builtins.open

    def once(path, mode="r", *args, **kwargs):
        if str(path).endswith(".part") and failures:
            failures.pop()
            fh = real(path, mode, *args, **kwargs)
            fh.close()
            raise OSError(28, "No space left on device", str(path))
        return real(path, mode, *args, **kwargs)
    monkeypatch.setattr(builtins, "open", once)


@pytest.mark.parametrize("fail", ["open", "replace"])
def test_a_refused_table_write_is_one_line_and_written_again(launcher, fail, tmp_path, monkeypatch, capsys):
    steward = Steward()
    report = launcher.CycleReport(steward, 100.0, launcher.CycleTable(tmp_path / "cycles.csv"))
    steward.training_cycle_results.append(cycle(1))
    report.show_new()
    if fail == "open":
        refusing_open(monkeypatch, [True])
    else:
        real = os.replace
        failures = [True]

        def replace(src, dst):
            if failures:
                failures.pop()
                raise OSError(28, "No space left on device", str(dst))
            return real(src, dst)
        monkeypatch.setattr(os, "replace", replace)
    steward.training_cycle_results.append(cycle(2))
    report.show_new()
    out = capsys.readouterr()
    [error] = out.err.splitlines()
    assert error.startswith(f"error: cycle table {tmp_path / 'cycles.csv'} not written ([Errno 28]")
    assert sorted(os.listdir(tmp_path)) == ["cycles.csv"]
    with open(tmp_path / "cycles.csv") as fh:
        assert [r["cycle"] for r in csv.DictReader(fh)] == ["1"]

    steward.training_cycle_results.append(cycle(3))
    report.show_new()
    report.show_new()
    out = capsys.readouterr()
    assert out.err == "" and len(out.out.splitlines()) == 1  # cycle 3, once
    with open(tmp_path / "cycles.csv") as fh:
        assert [r["cycle"] for r in csv.DictReader(fh)] == ["1", "2", "3"]


def result(reward, status="success", trained=True, message=None):
    entry = {"status": status, "cycle_episode_stats": {"mean_reward": reward}}
    if trained:
        entry["episodes_trained"] = 50
    if message:
        entry["message"] = message
    return entry


@pytest.mark.parametrize("cycles, learned, says", [
    ([result(0.1), result(0.9)], True, "(learned)"),
    ([result(0.1), result(0.2)], False, "did NOT learn (a rise of 0.25 counts))"),
    # trained, but its checkpoint was not written: the run still learned
    ([result(0.1), result(0.5, "failed", message="Failed to export ONNX policy: [Errno 28] No space left"),
      result(0.9)], True, "(learned; 1 checkpoint not written)"),
    ([result(0.1), result(0.5, message="Checkpoint not written: [Errno 28] No space left"),
      result(0.6, "failed", message="Failed to export ONNX policy: disk"), result(0.9)],
     True, "(learned; 2 checkpoints not written)"),
    # failed before its updates were applied
    ([result(0.1), result(0.5, "error", trained=False, message="boom"), result(0.9)], False,
     "did NOT learn (a rise of 0.25 counts); 1 cycle failed)"),
    ([result(0.1)], False, "verdict: no learning curve (1 cycle recorded, 0 failed)"),
])
def test_verdict_counts_a_trained_cycle_whose_checkpoint_was_lost(launcher, cycles, learned, says):
    got, line = launcher.verdict(cycles, 0.25)
    assert got is learned
    assert line.endswith(says), line
