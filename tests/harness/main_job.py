"""The main job's command (scripts/main.sh) run as its own process, marked as
the examples are (every process it starts carries the mark), and whether the
programs it starts take the thread and Redis time-out options it passes."""
import functools
import pathlib
import queue
import subprocess
import sys
import threading
import uuid

from harness.example_process import EXAMPLES, ExampleProcess


class MainScript(ExampleProcess):
    def __init__(self, script, *args, env):
        self.mark = uuid.uuid4().hex
        self.proc = subprocess.Popen(["bash", str(script), *map(str, args)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=dict(env, VEXOR_TEST_RUN_MARK=self.mark))
        self.stdout = []
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()


@functools.lru_cache(maxsize=None)
def programs_take_new_options():
    """True when the launcher and the skill node take --torch-threads and the
    launcher --redis-timeout, as the main job passes them."""
    launcher = (EXAMPLES / "train_over_streams.py").read_text()
    node = subprocess.run([str(pathlib.Path(sys.executable).parent / "vexor-skill-node"), "--help"],
                          capture_output=True, text=True, timeout=120).stdout
    return "--redis-timeout" in launcher and "--torch-threads" in launcher and "--torch-threads" in node
