"""Type substitution: every public function and method of every extension
module, called with values of the wrong kind (a tuple or an iterator where a
list is expected, dict and str subclasses, None, self-referencing and very
deep containers, objects whose special methods raise). A Python exception is
the expected answer; a crash of the interpreter fails the test.

The calls run in child processes (harness/binding_fuzz.py), several at once,
each confined to a temporary folder. A call that blocks is abandoned after a
time limit, which is not a failure.
"""
import collections
import concurrent.futures
import json
import os
import queue
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

from harness.binding_fuzz import KINDS

SEED = int(os.environ.get("VEXOR_FUZZ_SEED", "20261217"))
CALL_SECONDS = 5.0
BATCH = 120

# Callables not called at all, with the reason.
SKIP = {
    # Console programs: they read the harness's own command line and serve
    # until stopped.
    ("vexor_train.v2.nodes.skill", "main"),
    ("vexor_train.v2.nodes.perceptor", "main"),
}

TESTS = os.path.dirname(os.path.abspath(__file__))


def _child_env(home):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("REDIS", "RAY_", "KUBE", "AGENT", "PERCEPTOR", "VEXOR_"))}
    env.update(HOME=str(home), TMPDIR=str(home), RAY_ENABLE_AUTO_CONNECT="0", PYTHONHASHSEED=str(SEED),
               PYTHONPATH=os.pathsep.join([TESTS] + [p for p in [os.environ.get("PYTHONPATH")] if p]),
               PYTHONFAULTHANDLER="1")
    return env


def _plan(entries, rng):
    """(callable, kinds) for each call: every kind in every place, then one
    seeded mix of kinds per callable."""
    names = sorted(KINDS)
    calls = []
    for entry in entries:
        if (entry["module"], entry["qualname"]) in SKIP:
            continue
        counts = [entry["required"]] + ([entry["required"] + entry["optional"]] if entry["optional"] else [])
        for kind in names:
            for count in counts:
                calls.append({"entry": entry, "kinds": {"args": [kind] * count, "self": kind, "kw": kind}})
        count = entry["required"] + rng.randint(0, entry["optional"])
        calls.append({"entry": entry, "kinds": {"args": [rng.choice(names) for _ in range(count)],
                                                "self": rng.choice(names), "kw": rng.choice(names)}})
    return calls


class Batch:
    """Runs a list of calls in child processes, a new child after each
    abandoned or crashed call, and records what happened to each call."""

    def __init__(self, calls, workdir):
        self.calls = calls
        self.workdir = workdir
        self.crashes = []
        self.abandoned = []
        self.blocked = set()
        self.done = set()

    def run(self):
        start = 0
        while start < len(self.calls):
            start = self._child(start)
        return self

    def _attribute(self, start, current, code, tail):
        """Finds the call that crashed the child that died in call `current`:
        that call alone, else the first of the child's calls whose garbage
        collection crashes, else `current` as it was seen."""
        before = len(self.crashes)
        self._child(current, current + 1, careful=True, how="alone")
        if len(self.crashes) == before and start < current:
            self._child(start, current + 1, careful=True, how="after the calls before it")
        if len(self.crashes) == before:
            self.crashes.append((current, code, tail, "not reproduced"))

    def _child(self, start, stop=None, careful=False, how=""):
        """Runs calls from `start` (to `stop`) in one child; the index to go on from."""
        stop = len(self.calls) if stop is None else stop
        todo = [(i, self.calls[i]) for i in range(start, stop) if _key(self.calls[i]) not in self.blocked]
        if not todo:
            return stop
        mode = "run-careful" if careful else "run"
        plan = os.path.join(self.workdir, f"plan-{start}-{stop}-{mode}.json")
        with open(plan, "w") as f:
            json.dump(todo, f)
        err_path = os.path.join(self.workdir, f"stderr-{start}-{stop}-{mode}.txt")
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([sys.executable, "-m", "harness.binding_fuzz", mode, plan],
                                    cwd=self.workdir, env=_child_env(self.workdir), stdout=subprocess.PIPE,
                                    stderr=err, start_new_session=True)
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(l.decode().strip()) for l in proc.stdout] + [lines.put(None)],
                                  daemon=True)
        reader.start()
        current = None
        # The first call also waits for the child's imports.
        deadline = time.monotonic() + CALL_SECONDS + 60
        while True:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                # Abandon the call that blocks (or the child that never started).
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                if current is None:
                    raise AssertionError(f"fuzz child did not start: {_tail(err_path)}")
                self.abandoned.append(current)
                self.blocked.add(_key(self.calls[current]))
                return current + 1
            if line is None:
                code = proc.wait()
                if current is None:
                    raise AssertionError(f"fuzz child failed before its first call ({code}): {_tail(err_path)}")
                # Died inside call `current`, or later than an earlier call
                # that corrupted memory: a careful run of the same calls
                # finds that one.
                if code < 0 or code >= 128:
                    if careful:
                        self.crashes.append((current, code, _tail(err_path), how))
                    else:
                        self._attribute(start, current, code, _tail(err_path))
                return current + 1
            if line == "END":
                proc.wait()
                return stop
            tag, index = line.split()
            if tag == "S":
                current = int(index)
                deadline = time.monotonic() + CALL_SECONDS
            else:
                self.done.add(int(index))


def _key(call):
    return call["entry"]["module"], call["entry"]["qualname"]


def _tail(path, lines=12):
    with open(path, "rb") as f:
        return "\n".join(f.read().decode(errors="replace").splitlines()[-lines:])


def _describe(call):
    k = call["kinds"]
    where = f'{call["entry"]["module"]}.{call["entry"]["qualname"]}'
    self_part = f'self={k["self"]}, ' if call["entry"]["method"] else ""
    return f'{where}({self_part}args={k["args"]}, keywords={k["kw"] if call["entry"]["kw_names"] else "-"})'


@pytest.fixture(scope="module")
def entries(tmp_path_factory):
    home = tmp_path_factory.mktemp("fuzz-discover")
    done = subprocess.run([sys.executable, "-m", "harness.binding_fuzz", "discover"], cwd=home,
                          env=_child_env(home), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    found = json.loads(done.stdout)
    assert found, "no extension modules found"
    return found


def test_discovery_covers_functions_methods_and_coroutines(entries):
    modules = {e["module"] for e in entries}
    assert len(modules) >= 30
    by_kind = collections.Counter("method" if e["method"] else "function" for e in entries)
    assert by_kind["method"] and by_kind["function"]
    assert any(e["coroutine"] for e in entries)
    # Names a module imported are not its own.
    assert not any(e["qualname"] in ("np", "json", "get_logger") for e in entries)


def test_hostile_values_never_crash_the_interpreter(entries, tmp_path):
    rng = random.Random(SEED)
    calls = _plan(entries, rng)
    rng.shuffle(calls)
    # Calls of one module share a child, so each child imports little.
    calls.sort(key=lambda c: c["entry"]["module"])
    batches = [calls[i:i + BATCH] for i in range(0, len(calls), BATCH)]
    workers = max(1, min(8, os.cpu_count() or 1))
    dirs = []
    for n in range(len(batches)):
        d = tmp_path / f"batch-{n}"
        d.mkdir()
        dirs.append(str(d))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(lambda b: Batch(*b).run(), zip(batches, dirs)))
    # One entry per callable: its first crash in full, the other inputs that crashed it.
    by_callable = collections.defaultdict(list)
    for batch in results:
        for index, code, tail, how in batch.crashes:
            died = f"signal {signal.Signals(-code).name}" if code < 0 else f"exit status {code}"
            by_callable[_key(batch.calls[index])].append((_describe(batch.calls[index]), f"{died} ({how})", tail))
    crashes = []
    for key in sorted(by_callable):
        (first, died, tail), *others = by_callable[key]
        crashes.append(f"{first}: {died}\n    {tail[-1200:]}")
        crashes += [f"  also {text}: {d}" for text, d, _ in others]
    abandoned = sorted({f"{m}.{q}" for batch in results for m, q in batch.blocked})
    if abandoned:
        print(f"abandoned (blocked longer than {CALL_SECONDS} s): {', '.join(abandoned)}")
    assert not by_callable, (f"seed {SEED}: {len(by_callable)} callable(s) crashed the interpreter:\n"
                             + "\n".join(crashes))


def test_harness_tells_crashes_from_exceptions_and_abandons_blocked_calls(tmp_path):
    def call(module, qualname, args):
        entry = {"module": module, "qualname": qualname, "method": False, "kw_names": []}
        return {"entry": entry, "kinds": {"args": args, "self": "None", "kw": "None"}}

    calls = [
        call("json", "dumps", ["self-list"]),  # ValueError: a Python exception is fine
        call("signal", "pause", []),  # blocks until abandoned
        call("faulthandler", "_sigsegv", []),  # crashes the interpreter
        call("json", "dumps", ["deep-dict"]),  # RecursionError
    ]
    batch = Batch(calls, str(tmp_path)).run()
    assert batch.blocked == {("signal", "pause")}
    assert [(index, code, how) for index, code, _, how in batch.crashes] == [(2, -signal.SIGSEGV, "alone")]
    # The calls after the abandoned and the crashed one ran in new children.
    assert batch.done == {0, 3}
