"""The optional libraries of the ledger module: bound when present, fallbacks
when missing, and any other loading failure fails the module. Each case runs
in a fresh interpreter with the library hidden."""
import json
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import importlib.abc, json, sys, types
    import numpy as np

    def hide(*names):
        for name in names:
            sys.modules[name] = None

    class Broken(importlib.abc.MetaPathFinder, importlib.abc.Loader):
        def __init__(self, name):
            self.name = name
        def find_spec(self, fullname, path, target=None):
            if fullname == self.name:
                return importlib.machinery.ModuleSpec(fullname, self)
        def create_module(self, spec):
            return None
        def exec_module(self, module):
            raise RuntimeError("broken on import")

    def step(led, n, action, obs):
        led.add_sim_data(n, {"sim_id": "s", "info": {"n": n}})
        led.add_skill_data(n, {"result": {"action": action, "sensors_filtered": {"observation": obs,
                                                                                 "action_mask": [0, 0, 1]}}})
""")


def run(body):
    code = PRELUDE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_without_the_rl_framework():
    out = run("""
        import logging
        records = []
        logging.getLogger("vexor_train.networking.episode_ledger").addHandler(
            type("H", (logging.Handler,), {"emit": lambda self, r: records.append(r)})())
        hide("ray.rllib.policy.sample_batch")
        from vexor_train.networking import episode_ledger as el
        led = el.EpisodeLedger("e")
        step(led, 0, 1, [1.0, 2.0])
        print(json.dumps({"ppo": el.PPO_AVAILABLE, "batch": led.to_sample_batch() is None,
                          "episode": led.to_single_agent_episode() is None, "logged": len(records),
                          "count": led.get_step_count(), "samples": led.has_policy_samples(),
                          "spaces": el.zantrel_spaces is not None}))
    """)
    assert out == {"ppo": False, "batch": True, "episode": True, "logged": 0, "count": 1, "samples": True,
                   "spaces": True}


def test_without_the_outside_space_library():
    out = run("""
        hide("vexor_core.spaces")
        import gymnasium.spaces as gym
        from vexor_train.networking import episode_ledger as el
        L = el.EpisodeLedger
        masks = np.zeros((1, 3), np.float32)
        print(json.dumps({
            "bindings": [el.zantrel_spaces, el.gym_spaces],
            "coerced": L._coerce_action_to_space(7, gym.Discrete(3)),
            "flat": L._flatten_action_for_rllib([[1, 2]], gym.Discrete(3)).tolist(),
            "same_mask": L._ensure_mask_permits_action(masks, np.array([1]), gym.Discrete(3)) is masks,
            "count": L._count_mask_slots(gym.Discrete(3)),
            "count_box": L._count_mask_slots(gym.Box(0, 1, (4,))),
        }))
    """)
    assert out == {"bindings": [None, None], "coerced": 7, "flat": [1, 2], "same_mask": True, "count": 3,
                   "count_box": 1}


def test_flattening_function_is_the_platforms_when_it_exists():
    out = run("""
        kit = types.ModuleType("vexor_core.utils.space_kit")
        kit.flatten_object_numpy = lambda obj: np.array([len(obj)], np.float64)
        sys.modules["vexor_core.utils.space_kit"] = kit
        from vexor_train.networking import episode_ledger as el
        obs = el.EpisodeLedger._extract_observation({"sensors_filtered": {"observation": {"a": 1, "b": 2}}})
        print(json.dumps({"bound": el.flatten_object_numpy is kit.flatten_object_numpy, "obs": obs.tolist(),
                          "dtype": str(obs.dtype)}))
    """)
    assert out == {"bound": True, "obs": [2.0], "dtype": "float32"}


def test_own_flattening_function_when_the_platform_has_none():
    out = run("""
        hide("vexor_core.utils.space_kit")
        from vexor_train.networking import episode_ledger as el
        f = el.flatten_object_numpy
        try:
            f({"a": 1})
            refused = False
        except (TypeError, ValueError):
            refused = True
        print(json.dumps({"name": f.__name__, "nested": f([[1, 2], [3, 4]]).tolist(), "empty": f([]).shape[0],
                          "refuses_dicts": refused, "dtype": str(f([1]).dtype),
                          "array": f([np.array([1.5]), np.array([2.5])]).tolist()}))
    """)
    assert out == {"name": "flatten_object_numpy", "nested": [1, 2, 3, 4], "empty": 0, "refuses_dicts": True,
                   "dtype": "float32", "array": [1.5, 2.5]}


@pytest.mark.parametrize("name", ["vexor_core.spaces", "ray.rllib.env.single_agent_episode"])
def test_other_loading_failures_fail_the_module(name):
    out = run(f"""
        sys.meta_path.insert(0, Broken({name!r}))
        try:
            from vexor_train.networking import episode_ledger
            failed = None
        except Exception as e:  # the extension reports the failure of its initialisation as its cause
            failed = str(e.__cause__ or e)
        print(json.dumps({{"failed": failed}}))
    """)
    assert out == {"failed": "broken on import"}
