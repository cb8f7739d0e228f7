"""The examples' signal handling on its own: a SIGTERM that a library loses
on the way (swallowed, turned into a plain KeyboardInterrupt, raised inside
a finalizer) still ends the run with one line and status 143."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from harness.example_process import EXAMPLES

PROGRAM = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, {examples!r})
    import stop_signals

    class Finalized:
        def __del__(self):
            print("ready", flush=True)
            time.sleep(3)  # the signal arrives here

    def wait(seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            time.sleep(0.01)

    def run(case):
        if case == "inside a finalizer":
            Finalized()
            wait(20)
            return 0
        print("ready", flush=True)
        try:
            wait(20)
        except KeyboardInterrupt:
            if case == "raised":
                raise
            if case == "renamed by a library":
                raise KeyboardInterrupt() from None
            if case == "swallowed, then the run ends":
                return 0
        wait(20)  # swallowed: training goes on
        return 0

    sys.exit(stop_signals.run_stoppable(run, sys.argv[1]))
""")


@pytest.mark.parametrize("case", ["raised", "swallowed by a library", "renamed by a library", "inside a finalizer",
                                  "swallowed, then the run ends"])
def test_a_lost_sigterm_still_ends_the_run(case):
    proc = subprocess.Popen([sys.executable, "-c", PROGRAM.format(examples=str(EXAMPLES)), case],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "ready\n"
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=15)
    finally:
        proc.kill()
    assert proc.returncode == 143, err
    assert err == "stopped by SIGTERM: run stopped, Ray shut down\n"
    assert time.monotonic() - sent < 10  # not the 20 s the run would have gone on
