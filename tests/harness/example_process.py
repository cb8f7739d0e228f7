"""An example program run as its own process, with a mark in its environment
that every process it starts (Ray's raylet, GCS and workers) inherits, so a
test can tell whether any of them outlived the run."""
import os
import pathlib
import queue
import subprocess
import sys
import threading
import time
import uuid

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


class ExampleProcess:
    def __init__(self, script, *args):
        self.mark = uuid.uuid4().hex
        env = dict(os.environ, VEXOR_TEST_RUN_MARK=self.mark)
        self.proc = subprocess.Popen([sys.executable, str(EXAMPLES / script), *map(str, args)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.stdout = []
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def wait_for_line(self, text, timeout):
        """Lines until one that contains ``text``; fails on the time limit or
        when the program ends first."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                raise AssertionError(f"ended before {text!r}:\n{''.join(self.stdout)}\n{self.proc.stderr.read()}")
            self.stdout.append(line)
            if text in line:
                return
        raise AssertionError(f"no {text!r} within {timeout} s:\n{''.join(self.stdout)}")

    def finish(self, timeout):
        """Exit status and the rest of stdout and stderr."""
        err = self.proc.stderr.read()
        self.proc.wait(timeout=timeout)
        while (line := self._lines.get(timeout=timeout)) is not None:
            self.stdout.append(line)
        return self.proc.returncode, "".join(self.stdout), err

    def marked_processes(self):
        """Processes alive now that carry this run's mark."""
        found = []
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if self.mark.encode() in (entry / "environ").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                pass
        return found

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)


def wait_until_gone(run, timeout):
    """The run's marked processes, after waiting up to ``timeout`` for none."""
    deadline = time.monotonic() + timeout
    left = run.marked_processes()
    while left and time.monotonic() < deadline:
        time.sleep(0.2)
        left = run.marked_processes()
    return left
