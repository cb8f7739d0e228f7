"""One PPO tutor training cycle from 4,000 steps of episode ledgers, split into
the tutor's own share (ledger conversion and joining, the forward pass, the
advantage estimation) and RLlib's update.

    .venv/bin/python bench/ppo_tutor_bench.py [--steps 4000] [--episode 100] [--cycles 2]

The tutor uses its default configuration (hidden layers 256x256, minibatches
of 128, 10 passes) on local Ray with no remote workers. Each phase is timed
around the tutor's own operation; the first cycle (warm-up) is not counted.
"""
import argparse
import time

import gymnasium.spaces as gym
import numpy as np
import ray

from vexor_train.networking.episode_ledger import EpisodeLedger
from vexor_train.trainer import ppo_tutor

OBS_DIM, N_ACTIONS = 32, 6


def make_ledgers(steps, episode, seed=0):
    rng = np.random.default_rng(seed)
    ledgers = []
    for e in range(steps // episode):
        led = EpisodeLedger(f"episode-{e}")
        cut_off = e % 3 == 2  # still running when the cycle starts
        for s in range(episode):
            mask = [1.0] * N_ACTIONS
            mask[int(rng.integers(N_ACTIONS))] = 0.0
            led.add_sim_data(s, {"sim_id": f"sim-{e % 8}", "result": {
                "info": {}, "sim_terminated": (not cut_off) and s == episode - 1}})
            led.add_skill_data(s, {"sim_id": f"sim-{e % 8}", "result": {
                "action": int(rng.integers(N_ACTIONS)), "teacher_reward": float(rng.normal()),
                "policy_observation": rng.normal(size=OBS_DIM).tolist(),
                "sensors_filtered": {"action_mask": mask}}})
        ledgers.append(led)
    return ledgers


class Phases:
    """Wall time of each wrapped operation of one tutor, summed per cycle."""

    def __init__(self):
        self.times = {}

    def wrap(self, obj, name, label):
        fn = getattr(obj, name)

        def timed(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.times[label] = self.times.get(label, 0.0) + time.perf_counter() - t0

        setattr(obj, name, timed)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--steps", type=int, default=4000)
    ap.add_argument("--episode", type=int, default=100)
    ap.add_argument("--cycles", type=int, default=2)
    args = ap.parse_args()

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    tutor = ppo_tutor.PPOTutor()
    assert tutor.initialize_with_spaces(gym.Box(-np.inf, np.inf, (OBS_DIM,), np.float32), gym.Discrete(N_ACTIONS))
    ledgers = make_ledgers(args.steps, args.episode)

    phases = Phases()
    for led in ledgers:
        phases.wrap(led, "to_sample_batch", "conversion")
    mod_concat = ppo_tutor.concat_samples

    def concat(batches):
        t0 = time.perf_counter()
        try:
            return mod_concat(batches)
        finally:
            phases.times["conversion"] = phases.times.get("conversion", 0.0) + time.perf_counter() - t0

    ppo_tutor.concat_samples = concat
    phases.wrap(tutor, "_compute_forward_pass", "forward pass")
    phases.wrap(tutor, "_compute_gae", "advantages")
    phases.wrap(tutor, "_apply_updates", "RLlib update")

    totals, cycles = {}, []
    for cycle in range(args.cycles + 1):
        phases.times.clear()
        t0 = time.perf_counter()
        result = tutor.train(ledgers)
        wall = time.perf_counter() - t0
        assert result["status"] == "success", result
        if cycle == 0:
            continue
        cycles.append(wall)
        for k, v in phases.times.items():
            totals[k] = totals.get(k, 0.0) + v
    ppo_tutor.concat_samples = mod_concat

    n = len(cycles)
    wall = sum(cycles) / n
    print(f"cycle: {result['samples_trained']} samples from {result['episodes_trained']} episodes, "
          f"mean of {n} cycles {wall * 1e3:.1f} ms")
    own = 0.0
    for label in ("conversion", "forward pass", "advantages", "RLlib update"):
        t = totals.get(label, 0.0) / n
        if label != "RLlib update":
            own += t
        print(f"  {label:14s} {t * 1e3:9.2f} ms  {100 * t / wall:5.1f} %")
    rest = wall - sum(totals.values()) / n
    print(f"  {'other':14s} {rest * 1e3:9.2f} ms  {100 * rest / wall:5.1f} %")
    print(f"tutor's own share (conversion + forward pass + advantages): {own * 1e3:.1f} ms = "
          f"{100 * own / wall:.1f} % of the cycle")
    tutor.shutdown()


if __name__ == "__main__":
    main()
