"""The main job's command checks its options before any set-up: a wrong
option is refused at once, and --help answers without building anything."""
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.mark.parametrize("args, status, stream, text", [
    (["--bogus"], 2, "stderr", "main.sh: error: unrecognized arguments: --bogus"),
    (["--cycles", "1"], 2, "stderr", "--cycles must be at least 2"),
    (["--sims", "x"], 2, "stderr", "argument --sims: invalid int value: 'x'"),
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
