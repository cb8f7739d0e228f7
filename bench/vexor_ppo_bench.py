"""Wall time of one training iteration: VexorPPO against RLlib's plain PPO.

Both algorithms are built in one process from the same settings (environment,
batch sizes, model, seed) and differ only in the algorithm class. Iterations
alternate between the two so drifts of the machine hit both alike; the ratio
of the medians is reported (target: at most 1.05).

    .venv/bin/python bench/vexor_ppo_bench.py [--iters 20] [--stack hybrid|old]
                                              [--module mask|default]

The default compares them with the masking module (TorchActionMask) on the
masked example task, hybrid API stack, 1000 steps per iteration.
"""
import argparse
import logging
import warnings
import os
import statistics
import sys
import time

import ray
import torch
from ray.rllib.algorithms.ppo import PPO

from vexor_train.trainer.algorithm_setup import VexorPPOConfig
from vexor_train.trainer.vexor_ppo import VexorPPO

logging.getLogger("ray").setLevel(logging.ERROR)
warnings.filterwarnings("ignore", "overflow encountered", RuntimeWarning)
warnings.filterwarnings("ignore", category=DeprecationWarning)


def make_config(algo_class, args):
    cfg = VexorPPOConfig(algo_class=algo_class)
    model = {"fcnet_hiddens": [64, 64]}
    experimental = {"_enable_new_api_stack": args.stack == "hybrid"}
    if args.module == "mask":
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
        from masked_env import MaskedEnv
        from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec
        from vexor_train.model.skill_net import TorchActionMask

        cfg = (cfg.environment(MaskedEnv, env_config={"n_actions": 6, "episode_len": 20, "seed": 0})
               .rl_module(rl_module_spec=SingleAgentRLModuleSpec(module_class=TorchActionMask,
                                                                 model_config_dict=model)))
        experimental["_disable_preprocessor_api"] = True
    else:
        cfg = cfg.environment("CartPole-v1")
    return (cfg.framework("torch")
            .rollouts(num_rollout_workers=0)
            .training(train_batch_size=args.batch, sgd_minibatch_size=args.minibatch, num_sgd_iter=args.sgd_iters,
                      model=model)
            .reporting(min_sample_timesteps_per_iteration=0)
            .debugging(log_level="ERROR", seed=0)
            .experimental(**experimental))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--iters", type=int, default=20)
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--batch", type=int, default=1000)
    p.add_argument("--minibatch", type=int, default=250)
    p.add_argument("--sgd-iters", type=int, default=4)
    p.add_argument("--stack", choices=["hybrid", "old"], default="hybrid")
    p.add_argument("--module", choices=["default", "mask"], default="mask",
                   help="mask: TorchActionMask on the masked example task; default: RLlib's module on CartPole")
    p.add_argument("--threads", type=int, default=1, help="torch threads (both algorithms)")
    args = p.parse_args()
    torch.set_num_threads(args.threads)

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    algos = {"PPO": make_config(PPO, args).build(), "VexorPPO": make_config(VexorPPO, args).build()}
    assert type(algos["VexorPPO"]) is VexorPPO and type(algos["PPO"]) is PPO
    times = {name: [] for name in algos}
    for i in range(args.warmup + args.iters):
        order = list(algos) if i % 2 == 0 else list(reversed(list(algos)))
        for name in order:
            t0 = time.perf_counter()
            algos[name].train()
            dt = time.perf_counter() - t0
            if i >= args.warmup:
                times[name].append(dt)

    # What the diagnostics themselves cost, measured apart from the runs above.
    vexor = algos["VexorPPO"]
    spent = []
    original = VexorPPO._emit_training_diagnostics

    def timed(self, train_batch, train_results):
        t0 = time.perf_counter()
        original(self, train_batch, train_results)
        spent.append(time.perf_counter() - t0)

    if args.stack == "hybrid":
        VexorPPO._emit_training_diagnostics = timed
        for _ in range(3):
            vexor.train()
        VexorPPO._emit_training_diagnostics = original

    med = {n: statistics.median(t) for n, t in times.items()}
    mean = {n: statistics.fmean(t) for n, t in times.items()}
    print(f"stack={args.stack} module={args.module} batch={args.batch} minibatch={args.minibatch} "
          f"sgd_iters={args.sgd_iters} iterations={args.iters} (after {args.warmup} warm-up) "
          f"torch_threads={args.threads}")
    for n in algos:
        print(f"  {n:9s} median {med[n] * 1e3:8.1f} ms   mean {mean[n] * 1e3:8.1f} ms   "
              f"min {min(times[n]) * 1e3:8.1f} ms")
    if spent:
        print(f"  diagnostics per step: {statistics.median(spent) * 1e3:.2f} ms (median of {len(spent)})")
    paired = [v / p for v, p in zip(times["VexorPPO"], times["PPO"])]
    print(f"ratio VexorPPO / PPO (median): {med['VexorPPO'] / med['PPO']:.3f}")
    print(f"ratio VexorPPO / PPO (median of paired iterations): {statistics.median(paired):.3f}")
    print(f"ratio VexorPPO / PPO (mean):   {mean['VexorPPO'] / mean['PPO']:.3f}")
    for a in algos.values():
        a.stop()
    ray.shutdown()


if __name__ == "__main__":
    main()
