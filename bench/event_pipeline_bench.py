"""The worker nodes' data plane: environment steps per second through the
example simulators, the perceptor node and the skill node (a loaded policy,
training off), and the time one step spends in each hop, next to the floor
of the same stream protocol (bench/event_pipeline_floor.py: bare redis-py
processes, the pipeline's payload sizes, the steward's polling) and to
RLlib's own in-process sampling of the same policy on the same task.

    .venv/bin/python bench/event_pipeline_bench.py [--steps 3000] [--sims 1 4 16]

The simulators and the nodes run as their own processes on a redis-server of
the bench, as in examples/event_pipeline.py; the episode steward runs in the
bench's process, brought up as examples/train_over_streams.py brings it up,
and forwards every action back to its simulator. Training never starts
(the steward's start-up policy acts throughout). The hops come from the
timestamps every stream entry carries:

  simulator   command sent -> observation published
  perceptor   observation -> perceptor output
  skill node  perceptor output -> step record with the action
  steward     step record -> next command sent

The floor runs right after the pipeline with the payload sizes the pipeline
wrote; the table puts each hop of ours beside the floor's. The skill node's
hop is also set beside its budget: the floor's hop plus the RLlib inference
call it must make (timed in this process on the same policy, with the input
the skill node builds) plus 0.3 ms, the call timed twice: after an idle gap
as long as the skill node's own between two steps (its calls come after a
wait, with part of their working set out of the caches) and back to back.
With more simulators than cores the processes share the machine: the CPU
time each process spent per step in the measured window shows who holds
more than its share.

Anchor: RLlib 2.10's local rollout worker sampling the grid task in process
with the same policy ([64, 64] TorchActionMask), training off.
"""
import argparse
import asyncio
import os
import pathlib
import sys
import tempfile
import time
import types
import uuid
import warnings

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import event_pipeline as ep  # noqa: E402
import event_pipeline_floor as floor  # noqa: E402

AGENT = ROOT / "examples" / "agents" / "grid_agent.json"
MAX_STEPS = 25  # the simulators' truncation


def grid_env_class():
    import gymnasium as gym

    from vexor_core import spaces as vs
    from vexor_core.agent.agent import Agent
    from vexor_examples import grid

    sensors = {s.name: s for s in Agent.load(AGENT).get_sensors()}

    class GridTask(gym.Env):
        """The simulator's task in process, observed as the skill's policy sees it."""

        def __init__(self, config=None):
            self.observation_space = vs.Dict({"observation": gym.spaces.Box(-1.0, 1.0, (6,), np.float32),
                                              "action_mask": gym.spaces.Box(0, 1, (4,), np.int8)})
            self.action_space = gym.spaces.Discrete(4)
            self.rng = np.random.default_rng(0)

        def _obs(self):
            raw = {"position": np.array(self.position, np.float32), "target": np.array(self.target, np.float32)}
            raw["target_delta"] = raw["target"] - raw["position"]
            obs = np.concatenate([np.asarray(sensors[n].normalize_sample(raw[n]), np.float32)
                                  for n in ("position", "target", "target_delta")])
            return {"observation": np.clip(obs, -1, 1), "action_mask": grid.action_mask(self.position)}

        def reset(self, *, seed=None, options=None):
            i, j = self.rng.choice(len(grid.FREE_CELLS), 2, replace=False)
            self.position, self.target, self.t = grid.FREE_CELLS[i], grid.FREE_CELLS[j], 0
            return self._obs(), {}

        def step(self, action):
            reward, self.position, reached = grid.reward(self.position, int(action), self.target)
            self.t += 1
            return self._obs(), reward, reached, self.t >= 25 and not reached, {}

    return GridTask


def build_policy(checkpoint_dir):
    """The PPO algorithm of the grid skill ([64, 64] TorchActionMask), whose
    local rollout worker is the anchor."""
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    from vexor_train.model.skill_net import TorchActionMask

    config = (PPOConfig().environment(grid_env_class()).framework("torch")
              .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
              .rollouts(num_rollout_workers=0, rollout_fragment_length=500).resources(num_learner_workers=0)
              .rl_module(rl_module_spec=SingleAgentRLModuleSpec(module_class=TorchActionMask,
                                                                model_config_dict={"fcnet_hiddens": [64, 64]}))
              .debugging(seed=0, log_level="ERROR"))
    algo = config.build()
    algo.get_policy().export_checkpoint(str(checkpoint_dir))
    return algo


def inference_ms(policy, calls=2000, gap_ms=0.0):
    """Mean cost of the skill node's inference call on this policy: one
    batched observation and mask, exploration on. With ``gap_ms`` every call
    follows an idle gap of that length, as the node's calls follow its wait
    for the next input: part of the call's working set has left the caches
    by then, so the same call costs more than back to back."""
    import torch
    from ray.rllib.policy.sample_batch import SampleBatch

    batch = {SampleBatch.OBS: {"observation": torch.zeros((1, 6), dtype=torch.float32),
                               "action_mask": torch.ones((1, 4), dtype=torch.float32)}}
    for _ in range(200):
        policy.compute_actions_from_input_dict(input_dict=batch, explore=True)
    spent = 0.0
    for _ in range(calls):
        if gap_ms > 0:
            time.sleep(gap_ms / 1000)
        started = time.perf_counter()
        policy.compute_actions_from_input_dict(input_dict=batch, explore=True)
        spent += time.perf_counter() - started
    return 1000 * spent / calls


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as fh:
        fields = fh.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def anchor_rate(algo, steps):
    worker = algo.workers.local_worker()
    worker.sample()  # warm-up
    done, started = 0, time.perf_counter()
    while done < steps:
        done += worker.sample().env_steps()
    return done / (time.perf_counter() - started)


async def drive(redis_url, t, sims, steps, warmup, checkpoints, mark):
    """Brings the episode steward up against the simulators and the skill
    node (as examples/train_over_streams.py does) and lets it forward actions
    until ``warmup + steps`` step records went by; returns the command times
    (keyed by the observation each command produced), the stream times and
    the measured window; ``mark()`` is called as the window opens and as it
    closes."""
    import redis.asyncio as aioredis

    from vexor_core.agent.agent import Agent
    from vexor_train.v2.episode_steward import EpisodeStewardEventBase

    agent = Agent.load(AGENT)
    await agent.init()
    skill = agent.get_node_by_name("reach_target")
    # Training never starts: the steward's start-up policy ([64, 64]) acts
    # throughout, so the run measures the data plane alone.
    steward = EpisodeStewardEventBase(
        "bench-steward", agent=agent, skill=skill, redis_url=redis_url, sim_info_topic=t["sim_info"],
        skill_action_topic=t["skill_actions"], sim_input_topic=t["sim_input"], output_topic=t["episodes"],
        consumer_group=f"bench-{uuid.uuid4().hex[:6]}-steward", ppo_training_samples=10 ** 9,
        ppo_config={"fcnet_hiddens": [64, 64]}, checkpoint_dir=str(checkpoints))
    await steward.init()
    await steward.connect()
    for sim_id in sims:
        await steward.initialize_sim_and_skill(sim_id, skill_input_topic=t["observations"],
                                               model_update_topic=t["observations"])
    client = aioredis.Redis.from_url(redis_url)
    running = asyncio.create_task(steward.start())

    async def records():
        if running.done():
            running.result()
            raise RuntimeError("the steward stopped before the measurement ended")
        return await client.xlen(t["skill_actions"])

    try:
        base = await records()
        while await records() < base + warmup:
            await asyncio.sleep(0.01)
        start_ts = time.time()
        mark()
        while await records() < base + warmup + steps:
            await asyncio.sleep(0.01)
        end_ts = time.time()
        mark()
    finally:
        steward._is_running = False
        await asyncio.wait_for(running, 30)
    await client.aclose()
    import redis

    sync = redis.Redis.from_url(redis_url)
    try:
        sent, streams = floor.stream_times(sync, t)
        sizes = floor.payload_sizes(sync, t)
    finally:
        sync.close()
    return sent, streams, start_ts, end_ts, sizes


def run_pipeline(n_sims, steps, warmup, out):
    result = {}

    def body(supervisor):
        logs = out / f"logs-{n_sims}"
        logs.mkdir(parents=True, exist_ok=True)
        url = ep.start_redis(supervisor, None, out / f"redis-{n_sims}", logs)
        args = types.SimpleNamespace(sims=n_sims, agent=str(AGENT), skill="reach_target", max_steps=MAX_STEPS,
                                     seed=0, sim=str(ep.EXAMPLE_SIM))
        t, _ = ep.start_workers(supervisor, url, args, logs, f"bench{n_sims}", out / "steward-checkpoints")
        sims = [f"sim-{i + 1}" for i in range(n_sims)]
        checkpoints = out / "steward-checkpoints"
        roles = {"skill node": ["skill"], "perceptor": ["perceptor"], "simulators": sims}
        marks = []

        def mark():
            by_name = {p.name: p.popen.pid for p in supervisor.processes if p.popen is not None}
            cpu = {role: sum(cpu_seconds(by_name[n]) for n in names) for role, names in roles.items()}
            cpu["steward"] = cpu_seconds(os.getpid())  # the steward runs in this process
            marks.append(cpu)

        sent, streams, start_ts, end_ts, sizes = asyncio.run(drive(url, t, sims, steps, warmup, checkpoints, mark))
        measured = sum(1 for ts in streams["skill_actions"].values() if start_ts <= ts <= end_ts)
        cpu = {role: 1000 * (marks[1][role] - marks[0][role]) / measured for role in marks[0]}
        result.update(rate=measured / (end_ts - start_ts), hops=floor.hops(sent, streams, start_ts, end_ts),
                      sizes=sizes, cpu=cpu)
        return 0

    if ep.supervised(body) != 0:
        raise SystemExit(f"the pipeline with {n_sims} simulator(s) failed (logs in {out})")
    return result


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--steps", type=int, default=3000)
    p.add_argument("--warmup", type=int, default=300)
    p.add_argument("--sims", type=int, nargs="+", default=[1, 4, 16])
    args = p.parse_args()
    warnings.filterwarnings("ignore")
    import ray
    import torch

    torch.set_num_threads(1)
    out = pathlib.Path(tempfile.mkdtemp(prefix="vexor-pipeline-bench-"))
    checkpoint = out / "checkpoints" / "policy"
    checkpoint.parent.mkdir(parents=True)
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    algo = build_policy(checkpoint)
    anchor = anchor_rate(algo, args.steps)
    policy = algo.get_policy()  # still serves in this process once Ray is down
    inference = inference_ms(policy)
    algo.stop()
    ray.shutdown()
    print(f"anchor: RLlib local rollout worker, same policy and task, in process: {anchor:8.0f} steps/s")
    print(f"inference: the skill node's RLlib call on the same policy, in process: {inference:.2f} ms")
    for n in args.sims:
        r = run_pipeline(n, args.steps, args.warmup, out)
        f = floor.run_floor(n, args.steps, args.warmup, out, r["sizes"])
        slowest = max(r["hops"], key=r["hops"].get)
        print(f"\npipeline, {n} simulator(s): {r['rate']:8.0f} steps/s = {r['rate'] / f['rate']:4.2f}x the floor "
              f"({f['rate']:.0f} steps/s), {r['rate'] / anchor:4.2f}x the anchor; slowest hop {slowest}")
        print(f"  {'hop':<12} {'floor ms':>9} {'ours ms':>9} {'above':>9}")
        for hop in r["hops"]:
            mine, base = r["hops"][hop], f["hops"].get(hop, float("nan"))
            print(f"  {hop:<12} {base:9.2f} {mine:9.2f} {mine - base:+9.2f}")
        skill = r["hops"].get("skill node", float("nan"))
        floor_hop = f["hops"].get("skill node", float("nan"))
        # The node's idle time between two steps: its calls come after it.
        gap = max(0.0, 1000 / r["rate"] - r["cpu"].get("skill node", 0.0))
        paced = inference_ms(policy, calls=500, gap_ms=gap)
        for what, cost in ((f"the call after the node's idle gap of {gap:.2f} ms", paced),
                           ("the call timed back to back", inference)):
            budget = floor_hop + cost + 0.3
            print(f"  skill node hop {skill:.2f} ms against its budget {budget:.2f} ms (floor hop + inference "
                  f"{cost:.2f} ms, {what}, + 0.3): {skill - budget:+.2f} ms")
        print(f"  CPU ms per step: " + ", ".join(f"{k} {v:.2f}" for k, v in r["cpu"].items()) +
              f" (cores: {os.cpu_count()})")
        print(f"  payload bytes: " + ", ".join(f"{k} {v}" for k, v in r["sizes"].items()), flush=True)


if __name__ == "__main__":
    main()
