"""One observation through RLlib's inference call of a TorchActionMask policy
(`compute_actions_from_input_dict`, explore on, as the skill node calls it)
next to the module's own exploration pass (`forward_exploration`, as RLlib
calls it) plus sampling from the module's exploration distribution, for the
same [64, 64] network, and plain torch (the actor's layers, no RLlib).

    .venv/bin/python bench/action_mask_inference_bench.py [--calls 3000] [--repeat 3] [--threads 1]

Prints microseconds per call of each and the ratio of the RLlib call to the
module's own pass (same process, interleaved rounds); then the same two
with what the module declares undone (RLlib's spec checks, RLlib's
categorical distribution, torch's mode walk), as RLlib runs a module that
declares nothing.
"""
import argparse
import pathlib
import sys
import time
import warnings

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "examples"))


def build_policy():
    import tempfile

    from event_pipeline_bench import build_policy as grid_policy

    algo = grid_policy(pathlib.Path(tempfile.mkdtemp()) / "policy")
    return algo, algo.get_policy()


def undo_declarations(module):
    """The module as RLlib runs one that declares nothing: specs checked on
    every call, RLlib's categorical, torch's own train/eval walk."""
    import types

    import torch
    from ray.rllib.algorithms.ppo.torch.ppo_torch_rl_module import PPOTorchRLModule
    from ray.rllib.core.models.specs.checker import convert_to_canonical_format
    from ray.rllib.models.torch.torch_distributions import TorchCategorical

    for name in ("input_specs_inference", "output_specs_inference", "input_specs_exploration",
                 "output_specs_exploration"):
        setattr(module, "_" + name, convert_to_canonical_format(getattr(PPOTorchRLModule, name)(module)))
    module.action_dist_cls = TorchCategorical
    module.train = types.MethodType(torch.nn.Module.train, module)


def observation(rng):
    mask = np.ones((1, 4), np.int8)
    mask[0, rng.integers(4)] = 0
    return {"observation": rng.uniform(-1, 1, (1, 6)).astype(np.float32), "action_mask": mask}


def per_call(fn, calls, rng):
    inputs = [observation(rng) for _ in range(64)]
    for i in range(50):
        fn(inputs[i % 64])
    started = time.perf_counter()
    for i in range(calls):
        fn(inputs[i % 64])
    return (time.perf_counter() - started) / calls * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=3000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=1, help="torch threads (0: torch's default)")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    import ray
    import torch

    from ray.rllib.policy.sample_batch import SampleBatch

    ray.init(num_cpus=1, include_dashboard=False, log_to_driver=False)
    if args.threads:
        torch.set_num_threads(args.threads)
    algo, policy = build_policy()
    module = policy.model
    dist_cls = module.get_exploration_action_dist_cls()

    def rllib_call(obs):
        return policy.compute_actions_from_input_dict(input_dict={SampleBatch.OBS: obs}, explore=True)

    def module_pass(obs):
        with torch.no_grad():
            batch = {SampleBatch.OBS: {k: torch.from_numpy(v) for k, v in obs.items()}}
            out = module.forward_exploration(batch)
            return dist_cls.from_logits(out[SampleBatch.ACTION_DIST_INPUTS]).sample()

    # The same layers without RLlib: the floor of any framework call.
    encoder = module.encoder.encoder.net.mlp
    pi = module.pi.net.mlp

    def plain_torch(obs):
        with torch.no_grad():
            logits = pi(encoder(torch.from_numpy(obs["observation"])))
            logits = logits + torch.clamp(torch.log(torch.from_numpy(obs["action_mask"]).float()), min=-3.4e38)
            return torch.distributions.Categorical(logits=logits).sample()

    rng = np.random.default_rng(0)

    def measure():
        rows = {"rllib": [], "module": [], "torch": []}
        for _ in range(args.repeat):
            rows["rllib"].append(per_call(rllib_call, args.calls, rng))
            rows["module"].append(per_call(module_pass, args.calls, rng))
            rows["torch"].append(per_call(plain_torch, args.calls, rng))
        return {k: min(v) for k, v in rows.items()}

    def report(best, title):
        print(title)
        print(f"  compute_actions_from_input_dict  {best['rllib']:8.1f} us/call")
        print(f"  module pass + sampling           {best['module']:8.1f} us/call")
        print(f"  plain torch                      {best['torch']:8.1f} us/call")
        print(f"  ratio rllib / module             {best['rllib'] / best['module']:8.2f}x")

    report(measure(), "TorchActionMask")
    undo_declarations(module)
    dist_cls = module.get_exploration_action_dist_cls()
    report(measure(), "TorchActionMask with RLlib's defaults")
    algo.stop()
    ray.shutdown()


if __name__ == "__main__":
    main()
