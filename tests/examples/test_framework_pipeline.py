"""The framework pipeline end to end, as the example runs it (smaller
settings): example agent, network-manager actor, environment steward,
make_skill_tutor, training with one real rollout worker, export, and the
ONNX policy run in ONNX Runtime."""
import pathlib
import re
import subprocess
import sys

import numpy as np
import onnxruntime as ort

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "train_framework_pipeline.py"


def test_the_example_trains_exports_and_runs_the_onnx_policy(tmp_path):
    out = tmp_path / "runs"
    cycles = 2
    done = subprocess.run([sys.executable, str(EXAMPLE), "--cycles", str(cycles), "--batch", "256",
                           "--episodes", "20", "--max-steps", "15", "--out", str(out)],
                          capture_output=True, text=True, timeout=1200)
    text = done.stdout
    assert done.returncode in (0, 1), done.stderr[-3000:]
    # one progress line per cycle, from the tutor's report
    reports = re.findall(r"\[reach_target\]\[Skill\] Training \((\d+)/(\d+)\): .*\| Success Rate: ", text)
    assert reports == [(str(i), str(cycles)) for i in range(1, cycles + 1)], text
    means = [float(m) for m in re.findall(r"Reward Mean: (-?\d+\.\d+)", text)]
    assert len(means) == cycles and all(np.isfinite(means))

    folder = out / "reach_target"
    onnx_path = folder / "reach_target.onnx"
    assert (folder / "rllib_checkpoint.json").is_file() and onnx_path.is_file()
    assert f"ONNX policy: {onnx_path}" in text
    assert re.search(r"ONNX policy \(ONNX Runtime\): reached the target in \d+% of 20 episodes", text)
    verdict = re.search(r"Verdict: (LEARNED|NOT LEARNED) after 2 cycles \((\d+) steps\)", text)
    assert verdict and int(verdict.group(2)) >= 2 * 256
    assert done.returncode == (0 if verdict.group(1) == "LEARNED" else 1)

    session = ort.InferenceSession(str(onnx_path), providers=["CPUExecutionProvider"])
    assert [i.name for i in session.get_inputs()] == ["observation", "action_mask"]
    mask = np.array([[0, 1, 0, 1]], np.float64)
    logits = session.run(["action_dist_inputs"], {"observation": np.zeros((1, 6), np.float32),
                                                  "action_mask": mask})[0]
    # masked actions are never the greedy choice
    assert int(np.argmax(logits)) in (1, 3)
