"""The main job's command checks its options before any set-up: a wrong
option is refused at once, and --help answers without building anything."""
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.parametrize("args, status, stream, text", [
    (["--bogus"], 2, "stderr", "main.sh: error: unrecognized arguments: --bogus"),
    (["--cycles", "1"], 2, "stderr", "argument --cycles: must be at least 2, got 1"),
    (["--cycles", "-1"], 2, "stderr", "argument --cycles: must be at least 2, got -1"),
    (["--samples", "0"], 2, "stderr", "argument --samples: must be at least 1, got 0"),
    (["--sims", "x"], 2, "stderr", "argument --sims: invalid int value: 'x'"),
    (["--sims", "0"], 2, "stderr", "argument --sims: must be at least 1, got 0"),
    (["--max-steps", "0"], 2, "stderr", "argument --max-steps: must be at least 1, got 0"),
    (["--min-gain", "nan"], 2, "stderr", "argument --min-gain: must be a finite number, got nan"),
    (["--seed", "-3"], 2, "stderr", "argument --seed: must be between 0 and 2147483647, got -3"),
    # the checkpoints under --out are handed to the skill node in a ":"-separated list
    (["--out", "/tmp/run:2"], 2, "stderr", "--out must not contain ':' (/tmp/run:2): the skill node reads its "
                                           "trusted checkpoint folders from VEXOR_TRUSTED_CHECKPOINT_ROOTS"),
    (["--help"], 0, "stdout", "usage: main.sh"),
])
def test_options_are_checked_before_set_up(args, status, stream, text):
    done = subprocess.run(["bash", str(ROOT / "scripts" / "main.sh"), *args], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == status
    assert text in getattr(done, stream)
    # set-up ends with the build's line; none of it ran
    assert "[build]" not in done.stdout + done.stderr
    assert "[setup]" not in done.stdout + done.stderr
