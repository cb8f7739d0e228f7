"""Advantage estimation: the shared C++ estimation (through the PPO tutor's
and the episode steward's ``_compute_gae``, the same code) side by side with
the obvious NumPy/Python recurrence, on the same training batch.

    .venv/bin/python bench/advantages_bench.py [--rows 4000] [--episode 100] [--repeat 20]

The batch holds several episodes back to back: most end terminated, every
third is cut off (no terminated flag) and is bootstrapped from its next value,
as a batch of collected episodes does. Both give the same advantages and
value targets (checked within 1e-6 relative) before anything is timed.
"""
import argparse
import time

import numpy as np
from ray.rllib.policy.sample_batch import SampleBatch

from vexor_train.trainer.ppo_tutor import PPOTutor
from vexor_train.v2.episode_steward import EpisodeStewardEventBase


def make_batch(rows, episode, seed=0):
    rng = np.random.default_rng(seed)
    eps = np.repeat(np.arange((rows + episode - 1) // episode, dtype=np.int64), episode)[:rows]
    ends = np.r_[eps[1:] != eps[:-1], True]
    terminated = ends & (eps % 3 != 2)
    boot = np.where(ends & ~terminated, rng.normal(size=rows), 0.0).astype(np.float32)
    return SampleBatch({
        SampleBatch.REWARDS: rng.normal(size=rows).astype(np.float32),
        SampleBatch.VF_PREDS: rng.normal(size=rows).astype(np.float32),
        SampleBatch.TERMINATEDS: terminated,
        SampleBatch.TRUNCATEDS: np.zeros(rows, bool),
        SampleBatch.EPS_ID: eps,
        SampleBatch.VALUES_BOOTSTRAPPED: boot,
    })


def numpy_gae(batch, gamma, lam):
    """The recurrence written out in NumPy/Python, episode-aware like the core."""
    rewards = batch[SampleBatch.REWARDS]
    values = batch[SampleBatch.VF_PREDS]
    dones = batch[SampleBatch.TERMINATEDS].astype(np.float32)
    truncs = batch[SampleBatch.TRUNCATEDS]
    eps = batch[SampleBatch.EPS_ID]
    boot = batch[SampleBatch.VALUES_BOOTSTRAPPED]
    n = len(rewards)
    advantages = np.zeros_like(rewards)
    value_targets = np.zeros_like(rewards)
    last_gae = 0.0
    for t in reversed(range(n)):
        if t == n - 1 or dones[t] or truncs[t] or eps[t + 1] != eps[t]:
            next_value = 0.0 if dones[t] or np.isnan(boot[t]) else float(boot[t])
            last_gae = 0.0
        else:
            next_value = float(values[t + 1])
        delta = float(rewards[t]) + gamma * next_value * (1.0 - float(dones[t])) - float(values[t])
        last_gae = delta + gamma * lam * (1.0 - float(dones[t])) * last_gae
        advantages[t] = last_gae
        value_targets[t] = advantages[t] + values[t]
    a = advantages.astype(np.float64)
    advantages = ((a - a.mean()) / (a.std() + 1e-8)).astype(np.float32)
    return advantages, value_targets


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=4000)
    ap.add_argument("--episode", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=20)
    args = ap.parse_args()

    gamma, lam = 0.99, 0.95
    tutor = PPOTutor({"gamma": gamma, "lambda": lam})
    batch = make_batch(args.rows, args.episode)

    steward = EpisodeStewardEventBase("bench", enable_ppo_training=False,
                                      ppo_config={"gamma": gamma, "lambda": lam})
    steward_batch = make_batch(args.rows, args.episode)
    tutor._compute_gae(batch)
    steward._compute_gae(steward_batch)
    ref_adv, ref_targets = numpy_gae(batch, gamma, lam)
    for name, ours, ref in (("advantages", batch["advantages"], ref_adv),
                            ("value_targets", batch["value_targets"], ref_targets),
                            ("steward adv", steward_batch["advantages"], ref_adv),
                            ("steward vt", steward_batch["value_targets"], ref_targets)):
        # Relative to each value, with the normalised scale (1) as the floor.
        err = np.max(np.abs(ours.astype(np.float64) - ref) / np.maximum(1.0, np.abs(ref)))
        bit_equal = np.array_equal(ours, ref)
        print(f"{name:14s} max relative difference {err:.2e}  bit-equal: {bit_equal}")
        assert err <= 1e-6, name

    core = best_of(lambda: tutor._compute_gae(batch), args.repeat)
    on_steward = best_of(lambda: steward._compute_gae(steward_batch), args.repeat)
    python = best_of(lambda: numpy_gae(batch, gamma, lam), max(3, args.repeat // 4))
    episodes = int(batch[SampleBatch.EPS_ID][-1]) + 1
    print(f"batch: {args.rows} rows, {episodes} episodes")
    print(f"C++ estimation (batch in, columns written): {core * 1e6:9.1f} us")
    print(f"NumPy/Python recurrence:                    {python * 1e6:9.1f} us")
    print(f"the same through the episode steward:       {on_steward * 1e6:9.1f} us")
    print(f"speed-up: {python / core:.1f}x (tutor), {python / on_steward:.1f}x (steward)")


if __name__ == "__main__":
    main()
