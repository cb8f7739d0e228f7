"""Resident memory of every process of the main job over a run of training
cycles: the simulators, the perceptor node, the skill node, the launcher
with its episode steward (and the Ray processes it starts), and the
redis-server, each read when the launcher reports a training cycle.

    .venv/bin/python bench/main_job_memory_bench.py [--cycles 20] [--samples 400] [--sims 1]

The job is examples/event_pipeline.py's, started the same way. The first
table gives every process's resident size at each cycle; the second its
resident size after the first cycle and after the last, and its growth per
cycle: the least-squares slope over the cycles after the first quarter
(start-up, imports and the first model loads are done by then), the last
cycle left out: its line comes as the launcher goes on to the run's ONNX
check, which loads a policy of its own (half a MiB the moment the launcher
is sampled, and nothing a training cycle keeps). A process
whose memory is flat grows by a few KiB per cycle at most; steady growth is
a store that is never freed. The last column is the slope over the run's
second half alone (the last cycle left out as above).

Some stores fill for a while before they stay level, and a short run sees
only their filling: the steward remembers the stream entries it settled for
two minutes, and both the steward (the episodes it retired) and the skill
node (the last action of each episode) remember the latest 4,096 episodes,
which this job plays in its first 50 to 60 cycles (some 80 episodes a
cycle once the policy learns). A run past them (--cycles 150: eight minutes)
shows in its second half whether what is left is flat; the launcher keeps
growing by the few KiB of its run history (a table row and a result per
cycle).
"""
import argparse
import os
import pathlib
import re
import sys
import tempfile
import threading
import time
import types
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import event_pipeline as ep  # noqa: E402

CYCLE_LINE = re.compile(rb"^\s*(\d+)\s+\d+\s")


def resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as fh:
            for line in fh:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def children_of():
    """pid -> child pids, for every process of the machine."""
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as fh:
                text = fh.read()
        except OSError:
            continue
        ppid = int(text.rpartition(")")[2].split()[1])
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def descendants(pid, tree):
    out, todo = [], list(tree.get(pid, []))
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(tree.get(p, []))
    return out


def snapshot(supervisor):
    """Resident KiB of each supervised process and, as "<name> children", of
    the processes it started (Ray's, for the launcher)."""
    tree = children_of()
    sizes = {}
    for process in supervisor.processes:
        if process.popen is None or process.popen.poll() is not None:
            continue
        own = resident_kib(process.popen.pid)
        if own is not None:
            sizes[process.name] = own
        kids = [k for k in (resident_kib(p) for p in descendants(process.popen.pid, tree)) if k is not None]
        if kids:
            sizes[f"{process.name} children"] = sum(kids)
    return sizes


def watch_cycles(supervisor, log_path, samples, stop):
    """Reads the launcher's log as it grows; at each training cycle line,
    records the cycle number and a snapshot."""
    seen = set()
    offset = 0
    while not stop.is_set():
        try:
            with open(log_path, "rb") as fh:
                fh.seek(offset)
                data = fh.read()
        except OSError:
            data = b""
        cut = data.rfind(b"\n") + 1
        offset += cut
        for line in data[:cut].splitlines():
            m = CYCLE_LINE.match(line)
            if m and int(m.group(1)) not in seen:
                seen.add(int(m.group(1)))
                samples.append((int(m.group(1)), snapshot(supervisor)))
        time.sleep(0.2)


def slope(points):
    n = len(points)
    if n < 2:
        return float("nan")
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else float("nan")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cycles", type=int, default=20)
    p.add_argument("--samples", type=int, default=400)
    p.add_argument("--sims", type=int, default=1)
    a = p.parse_args()
    out = pathlib.Path(tempfile.mkdtemp(prefix="vexor-memory-bench-"))
    args = types.SimpleNamespace(sims=a.sims, agent=str(ep.HERE / "agents" / "grid_agent.json"), skill="reach_target",
                                 max_steps=25, seed=0, sim=str(ep.EXAMPLE_SIM), cycles=a.cycles, samples=a.samples, min_gain=-1e9)
    samples, stop = [], threading.Event()

    def body(supervisor):
        logs = out / "logs"
        logs.mkdir(parents=True, exist_ok=True)
        url = ep.start_redis(supervisor, None, out / "redis", logs)
        run_id = uuid.uuid4().hex[:6]
        t, group = ep.start_workers(supervisor, url, args, logs, run_id, out / "checkpoints")
        launcher = ep.launcher_process(args, url, out, logs, run_id, t, group)
        watcher = threading.Thread(target=watch_cycles, args=(supervisor, launcher.log_path, samples, stop),
                                   daemon=True)
        supervisor.start(launcher)
        watcher.start()
        try:
            code = supervisor.watch(launcher)
        finally:
            stop.set()
            watcher.join()
        if code != 0:
            print(f"the launcher ended with exit code {code} (log: {launcher.log_path})", flush=True)
        return 0

    if ep.supervised(body) != 0 or not samples:
        raise SystemExit(f"the main job failed before a training cycle was reported (logs in {out})")
    samples.sort()
    first_cycle, last_cycle = samples[0][0], samples[-1][0]
    settled = [(c, s) for c, s in samples if first_cycle + (last_cycle - first_cycle) // 4 < c < last_cycle]
    names = sorted({name for _, s in samples for name in s})
    print(f"main job, {a.sims} simulator(s), {len(samples)} training cycles of {a.samples} steps "
          f"(growth fitted over cycles {settled[0][0] if settled else '?'}..{settled[-1][0] if settled else '?'})")
    print(f"  resident KiB per cycle\n  {'cycle':>5} " + " ".join(f"{name:>16}" for name in names))
    for cycle, sizes in samples:
        print(f"  {cycle:>5} " + " ".join(f"{sizes.get(name, float('nan')):>16}" for name in names))
    half = first_cycle + (last_cycle - first_cycle) // 2
    print(f"  {'process':<22} {'first MiB':>10} {'last MiB':>10} {'KiB/cycle':>10} {'2nd half':>10}")
    for name in names:
        series = [(c, s[name]) for c, s in samples if name in s]
        fit = [(c, s[name]) for c, s in settled if name in s]
        late = [(c, size) for c, size in fit if c >= half]
        print(f"  {name:<22} {series[0][1] / 1024:10.1f} {series[-1][1] / 1024:10.1f} {slope(fit):10.1f} "
              f"{slope(late):10.1f}")


if __name__ == "__main__":
    main()
