"""ONNX export time and inference latency of the action-mask policy module.

For a TorchActionMask module (RLlib's default MLP sizes and a small one):
- the time of one export_policy_and_skill_to_onnx (sample, reference pass,
  export, reload, check, ONNX Runtime validation): the first of the process
  and the median of the following ones;
- the latency of one observation (batch of one, observation and mask) through
  ONNX Runtime on the CPU and through the PyTorch module (no gradients), and
  their ratio (one thread each, best of five interleaved rounds); "raw nets"
  is the PPO networks' own pass without RLlib's call wrappers or the mask.

    .venv/bin/python bench/onnx_bench.py [--repeat 5] [--calls 2000]
"""
import argparse
import asyncio
import os
import statistics
import tempfile
import time
import types
import warnings

import gymnasium as gym
import numpy as np
import onnxruntime
import torch
from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
from ray.rllib.algorithms.ppo.torch.ppo_torch_rl_module import PPOTorchRLModule
from ray.rllib.core.rl_module.rl_module import RLModuleConfig

from vexor_core import spaces as vexor_spaces
from vexor_core.agent.skill.skill import Skill
from vexor_train.model.skill_net import TorchActionMask
from vexor_train.utils.onnx_aide import export_policy_and_skill_to_onnx


def build_policy(obs_width, n_actions, hiddens):
    obs_space = vexor_spaces.Dict({
        "observation": gym.spaces.Box(-1.0, 1.0, (obs_width,), np.float32),
        "action_mask": gym.spaces.Box(0, 1, (n_actions,), np.int8),
    })
    config = RLModuleConfig(observation_space=obs_space, action_space=gym.spaces.Discrete(n_actions),
                            model_config_dict={"fcnet_hiddens": list(hiddens)}, catalog_class=PPOCatalog)
    return types.SimpleNamespace(observation_space=obs_space, model=TorchActionMask(config))


def per_call(fn, calls):
    for _ in range(min(200, calls)):
        fn()
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def bench(obs_width, n_actions, hiddens, repeat, calls):
    policy = build_policy(obs_width, n_actions, hiddens)
    with tempfile.TemporaryDirectory() as ckpt:
        skill = Skill("bench", checkpoint_uri=ckpt)
        export_times = []
        for _ in range(repeat):
            start = time.perf_counter()
            asyncio.run(export_policy_and_skill_to_onnx(policy, skill, None))
            export_times.append(time.perf_counter() - start)
        path = os.path.join(ckpt, "bench.onnx")
        options = onnxruntime.SessionOptions()
        options.intra_op_num_threads = 1
        options.inter_op_num_threads = 1
        session = onnxruntime.InferenceSession(path, options, providers=["CPUExecutionProvider"])

        rng = np.random.default_rng(0)
        obs = rng.uniform(-1, 1, (1, obs_width)).astype(np.float32)
        mask = np.ones((1, n_actions), np.float64)
        mask[0, ::2] = 0.0
        feed = {"observation": obs, "action_mask": mask}
        names = ["vf_preds", "action_dist_inputs"]
        t_obs, t_mask = torch.from_numpy(obs), torch.from_numpy(mask)
        model = policy.model

        def run_ort():
            session.run(names, feed)

        def run_torch():
            # the same pass the file holds (values and masked logits); the
            # masked pass replaces the batch's observation entry, so each call
            # gets a fresh batch
            with torch.no_grad():
                model({"obs": {"observation": t_obs, "action_mask": t_mask}})

        def run_torch_raw():
            # the raw limit: the PPO networks alone, no RLlib call wrappers, no mask
            with torch.no_grad():
                PPOTorchRLModule._forward_train(model, {"obs": t_obs})

        # interleaved rounds, best of each, so neither runtime gets a quieter machine
        rounds = {run_ort: [], run_torch: [], run_torch_raw: []}
        for _ in range(5):
            for fn, times in rounds.items():
                times.append(per_call(fn, calls))
        ort_s, torch_s, raw_s = (min(times) for times in rounds.values())
        size = os.path.getsize(path)
    return export_times[0], statistics.median(export_times[1:]), ort_s, torch_s, raw_s, size


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="exports per network")
    parser.add_argument("--calls", type=int, default=2000, help="inference calls per runtime")
    args = parser.parse_args()
    torch.set_num_threads(1)
    warnings.simplefilter("ignore")
    print(f"torch {torch.__version__}, onnxruntime {onnxruntime.__version__}, one thread each")
    print(f"{'network':<22}{'1st export':>12}{'export':>10}{'ORT':>10}{'torch':>10}{'raw nets':>10}"
          f"{'ORT/torch':>11}{'ORT/raw':>9}{'file':>8}")
    for obs_width, n_actions, hiddens in ((16, 8, (32,)), (64, 16, (256, 256))):
        first, export_s, ort_s, torch_s, raw_s, size = bench(obs_width, n_actions, hiddens,
                                                             max(2, args.repeat), args.calls)
        label = f"{obs_width}->{list(hiddens)}->{n_actions}"
        print(f"{label:<22}{first * 1e3:>9.1f} ms{export_s * 1e3:>7.1f} ms{ort_s * 1e6:>7.1f} us"
              f"{torch_s * 1e6:>7.1f} us{raw_s * 1e6:>7.1f} us{ort_s / torch_s:>11.3f}{ort_s / raw_s:>9.3f}"
              f"{size / 1024:>5.0f} KB")


if __name__ == "__main__":
    main()
