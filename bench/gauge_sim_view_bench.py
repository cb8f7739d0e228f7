"""Replaying a benchmark file: gauge_sim_view against the obvious NumPy /
pure-Python code doing the same steps.

A benchmark file of 10,000 steps is written to a temporary directory and
read back. Every step is replayed: its raw simulator observation is rebuilt
from the recorded teacher state by inverting the agent's sensor lambdas
(a Box simulator space of eight elements and eight single-subscript sensors),
and a policy action (a float32 array) is compared with the recorded action
(NumPy's text form of an array). The two versions are checked to agree on
the first 200 steps before they are timed. A second baseline parses each
sensor lambda only once (as gauge_sim_view does); both ratios are printed.

    .venv/bin/python bench/gauge_sim_view_bench.py [--steps N] [--repeats R]
"""
import argparse
import ast
import functools
import json
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from harness.action_rules import parse_text_action  # noqa: E402
from vexor_core.spaces import Box
from vexor_train import gauge_sim_view as g


class Sensor:
    def __init__(self, name, lambda_str=None):
        self.name = name
        if lambda_str is not None:
            self.lambda_str = lambda_str


# --------------------------------------------------- the obvious versions ---

def obvious_key(lambda_str):
    lam = ast.parse(lambda_str.strip(), mode="eval").body
    param = lam.args.args[0].arg
    keys = []
    for node in ast.walk(lam.body):
        if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name) and node.value.id == param:
            s = node.slice
            if isinstance(s, ast.Constant):
                key = s.value
            elif isinstance(s, ast.Tuple):
                key = tuple(e.value for e in s.elts)
            else:
                raise ValueError(ast.dump(s))
            if key not in keys:
                keys.append(key)
    if len(keys) != 1:
        raise ValueError(lambda_str)
    return keys[0]


def obvious_lookup(state, name):
    if name in state:
        return state[name]
    obs = state.get("observation")
    if isinstance(obs, dict) and name in obs:
        return obs[name]
    raise KeyError(name)


KEY = obvious_key  # replaced by a cached version for the second baseline


def obvious_reconstruct(state, sensors, space):
    mapped = [s for s in sensors if getattr(s, "lambda_str", None) is not None]
    shape = tuple(int(d) for d in space.shape)
    n = int(np.prod(shape))
    base = np.zeros(n, dtype=np.float32)
    low = np.asarray(space.low, dtype=np.float32).reshape(-1)
    if low.size == n:
        base = low.copy()
    elif low.size == 1:
        base[:] = low[0]
    written = {}
    for s in mapped:
        if not s.lambda_str:
            continue
        key = KEY(s.lambda_str)
        idx = int(np.ravel_multi_index(np.asarray(key if isinstance(key, tuple) else (key,), dtype=np.int64), shape))
        v = float(np.asarray(obvious_lookup(state, s.name), dtype=np.float32).reshape(-1)[0])
        if idx in written and written[idx] != v:
            raise ValueError(f"Conflicting values for sim flat index {idx}")
        written[idx] = v
        base[idx] = v
    return space.coerce_sample(base.reshape(shape))


def obvious_parse(value):
    if value is None or type(value) in (bool, int, float):
        return value
    if isinstance(value, (np.ndarray, list, tuple)):
        return np.asarray(value, dtype=np.float32)
    if isinstance(value, dict):
        return {k: obvious_parse(v) for k, v in value.items()}
    if isinstance(value, str):
        return parse_text_action(value)
    return np.asarray(value, dtype=np.float32)


def obvious_close(a, b, rtol=1e-5, atol=1e-8):
    pa, pb = obvious_parse(a), obvious_parse(b)
    if pa is None or pb is None:
        return pa is None and pb is None
    x = np.asarray(pa, dtype=np.float64).reshape(-1)
    y = np.asarray(pb, dtype=np.float64).reshape(-1)
    return x.shape == y.shape and bool(np.allclose(x, y, rtol=rtol, atol=atol))


# -------------------------------------------------------------- the file ---

def write_benchmark_file(path, steps, rng):
    names = [f"s{i}" for i in range(8)]
    episodes, actions = {}, []
    per_episode = 100
    for e in range(steps // per_episode):
        records = []
        for _ in range(per_episode):
            values = rng.uniform(-5, 5, size=8)
            action = rng.uniform(-1, 1, size=3).astype(np.float32)
            actions.append(action)
            records.append({"state": {n: float(v) for n, v in zip(names, values)}, "action": str(action),
                            "top_selector_action": None, "teacher_reward": 0.0, "coordinated_reward": None,
                            "teacher_success": False, "teacher_terminal": False})
        episodes[f"episode-{e}"] = records
    report = {"skill": {"scenario-0": {"scenario_data": "", **episodes, "aggregate": {}}}}
    with open(path, "w") as f:
        json.dump(report, f)
    return names, actions


def replay(steps, actions, sensors, space, reconstruct, close):
    matches = 0
    for step, action in zip(steps, actions):
        reconstruct(step["state"], sensors, space)
        matches += close(action, step["action"])
    return matches


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=10_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "benchmark.json")
        names, actions = write_benchmark_file(path, args.steps, rng)
        with open(path) as f:
            report = json.load(f)
    entry = report["skill"]["scenario-0"]
    steps = [s for k, v in entry.items() if k.startswith("episode-") for s in v]
    sensors = [Sensor(n, f"lambda sensors: sensors[{i}]") for i, n in enumerate(names)]
    space = Box(-10.0, 10.0, (8,))

    for step, action in zip(steps[:200], actions):
        a = g.reconstruct_raw_sim_from_benchmark_state(step["state"], sensors, space)
        b = obvious_reconstruct(step["state"], sensors, space)
        assert np.array_equal(a, b)
        assert g.actions_close_benchmark(action, step["action"]) == obvious_close(action, step["action"])

    t_py = best(lambda: replay(steps, actions, sensors, space, obvious_reconstruct, obvious_close), args.repeats)
    global KEY
    KEY = functools.lru_cache(maxsize=None)(obvious_key)
    t_py_cached = best(lambda: replay(steps, actions, sensors, space, obvious_reconstruct, obvious_close), args.repeats)
    t_cc = best(lambda: replay(steps, actions, sensors, space, g.reconstruct_raw_sim_from_benchmark_state,
                               g.actions_close_benchmark), args.repeats)
    assert replay(steps, actions, sensors, space, g.reconstruct_raw_sim_from_benchmark_state,
                  g.actions_close_benchmark) == len(steps)
    print(f"replay of {len(steps)} steps (reconstruction + action comparison)")
    print(f"  NumPy / pure Python : {t_py * 1e3:9.1f} ms  ({t_py / len(steps) * 1e6:6.1f} us/step)")
    print(f"  same, lambdas cached: {t_py_cached * 1e3:9.1f} ms  ({t_py_cached / len(steps) * 1e6:6.1f} us/step)")
    print(f"  gauge_sim_view      : {t_cc * 1e3:9.1f} ms  ({t_cc / len(steps) * 1e6:6.1f} us/step)")
    print(f"  ratio               : {t_py / t_cc:9.2f}x  (vs cached lambdas: {t_py_cached / t_cc:.2f}x)")


if __name__ == "__main__":
    main()
