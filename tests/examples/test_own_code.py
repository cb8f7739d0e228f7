"""The README's "From your own code" script: it type-checks against the
package's stubs, trains two cycles with a progress line each, and leaves its
results, checkpoint and ONNX policy in the folder it was given."""
import csv
import math
import pathlib
import re
import subprocess
import sys

from harness.example_process import EXAMPLES

SCRIPT = EXAMPLES / "from_your_own_code.py"
ROOT = EXAMPLES.parent


def test_the_script_type_checks():
    # In its own process: mypy raises the interpreter's recursion limit and
    # leaves it raised, which would let later deep walks overflow the stack.
    done = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"), str(SCRIPT)],
                          capture_output=True, text=True, timeout=600, cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr


def test_two_cycles_with_progress_and_results_in_the_chosen_folder(tmp_path):
    done = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True,
                          timeout=1200, cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    shown = done.stdout + done.stderr
    assert re.findall(r"\[reach_target\]\[Skill\] Training \((\d)/2\): ", shown) == ["1", "2"], shown
    assert "TracerWarning" not in shown
    results = pathlib.Path(re.search(r"^results: (.+)$", done.stdout, re.M).group(1))
    assert results.parent == tmp_path / "results"
    with open(results / "progress.csv", newline="") as fh:
        rows = list(csv.DictReader(fh))
    assert len(rows) == 2
    # The masked logits sit at RLlib's FLOAT_MIN; the training's own figures
    # (losses, KL, entropy) must stay finite.
    learner = {key: float(row[key]) for row in rows for key in row if key.startswith("info/learner/") and row[key]}
    assert "info/learner/default_policy/mean_kl_loss" in learner
    assert all(math.isfinite(value) for value in learner.values()), learner
    assert f"checkpoint and ONNX policy: {tmp_path / 'reach_target'}" in done.stdout
    assert (tmp_path / "reach_target" / "reach_target.onnx").is_file()
