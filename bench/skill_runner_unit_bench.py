"""One step of the skill runner unit against the bare policy call it wraps.

A unit serving a learned skill with a restored TorchActionMask policy (a
32-float observation, 6 masked actions, hidden layers [64, 64]) answers
compute_step on the policy road: sensor conversion, the teacher's
transformation and mask, filtering, normalisation, flattening, the batched
policy input, inference, unbatching, the teacher's action transformation,
coercion and the teacher's three verdicts. The baseline is the same policy's
compute_single_action on the same observation and mask. Both run with
exploration on, one step at a time; the figure is the median over --steps
steps (after a warm-up), and the ratio unit / bare (target: at most 1.3).
The unit's own work is also timed alone, with a policy that answers at once.

    .venv/bin/python bench/skill_runner_unit_bench.py [--steps 2000]
"""
import argparse
import asyncio
import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

OBS = 32
ACTIONS = 6


class Teacher:
    """A light teacher: the observation as it comes, all actions allowed."""

    async def filtered_sensor_space(self):
        return ["obs"]

    async def transform_sensors(self, sensors, previous_action=None):
        return sensors

    async def compute_action_mask(self, vexor_obs, previous_action=None):
        return np.ones(ACTIONS, np.int8)

    async def transform_action(self, vexor_obs, action):
        return action

    async def compute_reward(self, vexor_obs, action, sim_reward=0.0):
        return float(sim_reward)

    async def compute_success_criteria(self, vexor_obs, action):
        return False

    async def compute_termination(self, vexor_obs, action):
        return False


async def time_unit(unit, sensors, steps, warmup):
    for _ in range(warmup):
        await unit.compute_step(sensors, 0.0)
    out = []
    for _ in range(steps):
        t0 = time.perf_counter()
        await unit.compute_step(sensors, 0.0)
        out.append(time.perf_counter() - t0)
    return out


def time_bare(policy, obs, steps, warmup):
    for _ in range(warmup):
        policy.compute_single_action(obs, explore=True)
    out = []
    for _ in range(steps):
        t0 = time.perf_counter()
        policy.compute_single_action(obs, explore=True)
        out.append(time.perf_counter() - t0)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=2000)
    parser.add_argument("--warmup", type=int, default=200)
    args = parser.parse_args()

    import ray

    ray.init(num_cpus=1, include_dashboard=False, log_to_driver=False, object_store_memory=80_000_000)
    import torch

    torch.set_num_threads(1)
    import vexor_core.spaces as vs
    from harness.unit_world import Agent, export_policy
    from vexor_core.agent.sensors import Sensor
    from vexor_core.agent.skill.skill import Skill
    from vexor_core.networking.config.skill_runner_context import SkillRunnerContext
    from vexor_train.v2 import SkillRunnerUnit, skill_runner_unit

    with tempfile.TemporaryDirectory() as root:
        export_policy(pathlib.Path(root) / "policy", obs_width=OBS, n_actions=ACTIONS, hiddens=(64, 64))
        skill_runner_unit.TRUSTED_CHECKPOINT_ROOTS = [root]
        sensor = Sensor("obs", vs.Box(-1.0, 1.0, (OBS,), np.float32))
        skill = Skill("bench", vs.Discrete(ACTIONS), teacher=Teacher, sim_sensor_space=vs.Dict({"obs": sensor.space}))
        unit = SkillRunnerUnit(SkillRunnerContext(agent=Agent([skill], sensor_list=[sensor]), skill=skill))

        async def prepare():
            await unit.init()
            await unit.update_model(str(pathlib.Path(root) / "policy"))

        asyncio.run(prepare())

    rng = np.random.default_rng(0)
    values = rng.uniform(-1, 1, OBS).astype(np.float32)
    sensors = {"obs": values}
    obs = {"observation": values, "action_mask": np.ones(ACTIONS, np.int8)}
    policy = unit.policy

    # Two rounds of half the steps each, alternating, so drift of a shared
    # machine shows in both figures.
    half = args.steps // 2
    unit_times = asyncio.run(time_unit(unit, sensors, half, args.warmup))
    bare_times = time_bare(policy, obs, half, args.warmup)
    unit_times += asyncio.run(time_unit(unit, sensors, args.steps - half, 0))
    bare_times += time_bare(policy, obs, args.steps - half, 0)
    # The unit's own work alone: the same step with a policy that answers at once.
    class Instant:
        observation_space = policy.observation_space

        def compute_actions_from_input_dict(self, input_dict, explore=None):
            return (np.array([1]), [], {})

    unit.policy = Instant()
    own_times = asyncio.run(time_unit(unit, sensors, args.steps, args.warmup))
    unit.policy = policy
    u, b = statistics.median(unit_times), statistics.median(bare_times)
    print(f"compute_step (policy road)      median {u * 1e6:8.1f} us over {len(unit_times)} steps")
    print(f"compute_single_action (bare)    median {b * 1e6:8.1f} us over {len(bare_times)} steps")
    print(f"unit's own work (instant policy) median {statistics.median(own_times) * 1e6:8.1f} us")
    print(f"ratio unit / bare               {u / b:8.3f}   (target <= 1.3)")
    ray.shutdown()


if __name__ == "__main__":
    main()
