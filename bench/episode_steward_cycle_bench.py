"""Where a training cycle of the episode steward spends its time: its own work
(batch assembly from the episode ledgers, the policy's forward pass over the
batch, advantage estimation) against RLlib's PPO update itself, and the whole
cycle (with checkpoint) for reference.

    .venv/bin/python bench/episode_steward_cycle_bench.py [--rows 4000] [--episode 200] [--repeat 3]

The steward uses its default PPO settings (256x256 network, minibatches of
128, 10 passes), a 32-float observation and 6 discrete actions.
"""
import argparse
import asyncio
import shutil
import tempfile
import time

import gymnasium.spaces as gym
import numpy as np
import torch
import ray
import vexor_core.spaces as z

from vexor_train.v2.episode_steward import EpisodeLedger, EpisodeStewardEventBase, concat_samples

OBS, ACTIONS = 32, 6


def ledger(index, steps, rng):
    episode_id = f"ep-{index}"
    led = EpisodeLedger(episode_id)
    for s in range(steps):
        last = s == steps - 1
        flags = {"sim_terminated": last and index % 3 != 2, "truncated": last and index % 3 == 2}
        led.add_sim_data(s, {"episode_id": episode_id, "episode_step": s, "sim_id": "sim-1", "result": flags})
        led.add_skill_data(s, {"episode_id": episode_id, "episode_step": s, "sim_id": "sim-1",
                               "result": {"action": int(rng.integers(ACTIONS)),
                                          "policy_observation": rng.normal(size=OBS).tolist(),
                                          "action_mask": [1.0] * ACTIONS, "reward": float(rng.normal()), **flags}})
    led.mark_complete()
    return led


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=4000)
    ap.add_argument("--episode", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    root = tempfile.mkdtemp(prefix="steward-bench-")
    steward = EpisodeStewardEventBase("bench", observation_space=gym.Box(-np.inf, np.inf, (OBS,), np.float32),
                                      action_space=z.Discrete(ACTIONS), checkpoint_dir=f"{root}/checkpoints")
    assert steward._ppo_initialized
    policy = steward.ppo_algorithm.get_policy()
    rng = np.random.default_rng(0)
    episodes = [ledger(i, args.episode, rng) for i in range(args.rows // args.episode)]
    config = steward.ppo_algorithm.config

    split = {"batch assembly": [], "forward pass": [], "advantages": [], "RLlib update": []}
    for _ in range(args.repeat):
        batch, t = timed(lambda: concat_samples([e.to_sample_batch(steward.action_space) for e in episodes]))
        split["batch assembly"].append(t)
        def behaviour_columns():
            with torch.no_grad():
                logits, values = steward._forward_policy_model(policy, batch["obs"], "cpu")
                dist = steward._build_policy_action_dist(policy, logits)
                batch["action_logp"] = dist.logp(torch.as_tensor(batch["actions"])).numpy()
            batch["action_dist_inputs"] = logits.numpy()
            batch["vf_preds"] = values.numpy().reshape(-1)
        split["forward pass"].append(timed(behaviour_columns)[1])
        split["advantages"].append(timed(lambda: steward._compute_gae(batch))[1])
        split["RLlib update"].append(timed(lambda: steward._run_ppo_updates(
            policy, batch, config.num_sgd_iter, config.sgd_minibatch_size))[1])
    whole = []
    for _ in range(args.repeat):
        result, t = timed(lambda: asyncio.run(steward._perform_ppo_training(episodes)))
        assert result["status"] == "success", result
        whole.append(t)

    best = {k: min(v) for k, v in split.items()}
    own = best["batch assembly"] + best["forward pass"] + best["advantages"]
    total = own + best["RLlib update"]
    print(f"cycle of {len(batch)} rows ({len(episodes)} episodes), best of {args.repeat}:")
    for k, v in best.items():
        print(f"  {k:15s} {v * 1e3:9.1f} ms  {100 * v / total:5.1f}%")
    print(f"steward's own share (assembly + forward + advantages): {100 * own / total:.1f}% of the cycle")
    print(f"whole cycle (_perform_ppo_training, checkpoint included): {min(whole) * 1e3:.1f} ms")
    steward.ppo_algorithm.stop()
    ray.shutdown()
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
