"""Argument checks of examples/train_masked_ppo.py, made before anything starts."""
import pathlib
import subprocess
import sys

import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "train_masked_ppo.py"


@pytest.mark.parametrize("iterations", ["0", "1"])
def test_too_few_iterations_are_refused_before_training(iterations):
    # The run judges learning by comparing its first and last iteration.
    run = subprocess.run([sys.executable, str(EXAMPLE), "--iterations", iterations], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 2
    assert "argument --iterations: must be at least 2, got " + iterations in run.stderr
    assert "Training" not in run.stdout
