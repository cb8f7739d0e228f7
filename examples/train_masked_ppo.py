"""Train a masked skill with VexorPPO, then checkpoint it and export it to ONNX.

The task (``masked_env.MaskedEnv``): every step shows a target action as a
one-hot vector together with a mask of the actions allowed right now (about
half of them, the target always among them). Choosing the target pays 1, any
other allowed action 0, and choosing a forbidden action is an error that ends
the run: the policy must never sample a masked action, from the first random
step on. ``TorchActionMask`` guarantees that by adding log(mask) to the
logits; what PPO has to learn is to pick the target.

The run:
  1. trains ``VexorPPO`` with ``TorchActionMask`` (hybrid API stack), one
     progress line per iteration;
  2. saves an algorithm checkpoint;
  3. exports the policy to ONNX with ``export_policy_and_skill_to_onnx``
     (which also checks the file and compares it with PyTorch once);
  4. runs the ONNX file in ONNX Runtime on fresh observations of the task and
     compares its logits and greedy actions with the trained module;
  5. prints where the files are, RLlib's results among them (progress.csv,
     result.json and TensorBoard event files under <out>/results/).

    python examples/train_masked_ppo.py [--iterations 8] [--out DIR]

Everything runs locally on a small Ray (2 CPUs) and finishes in a few minutes.
Ctrl-C stops it with status 130, SIGTERM with 143 (one line, Ray shut down).
"""
import argparse
import asyncio
import logging
import os
import pathlib
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import checked_options  # noqa: E402
import onnx_inputs  # noqa: E402
import stop_signals  # noqa: E402
from masked_env import MaskedEnv  # noqa: E402

SKILL_NAME = "pick_target"


def build_config(args):
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    from vexor_train.model.skill_net import TorchActionMask
    from vexor_train.trainer.algorithm_setup import VexorPPOConfig

    env_config = {"n_actions": args.n_actions, "episode_len": args.episode_len, "strict": True, "seed": args.seed}
    return (
        VexorPPOConfig()
        .environment(MaskedEnv, env_config=env_config)
        .framework("torch")
        # RL modules and learners on the classic rollout workers; the dictionary
        # observation reaches the module as it is (observation + action_mask).
        .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
        .rollouts(num_rollout_workers=0, rollout_fragment_length=args.batch)
        .resources(num_learner_workers=0)
        # Each reward depends on the current choice alone: a short horizon keeps
        # the advantages about that choice instead of the noise of later steps.
        .training(train_batch_size=args.batch, sgd_minibatch_size=args.minibatch, num_sgd_iter=args.sgd_iters,
                  lr=args.lr, entropy_coeff=0.0, gamma=0.5, lambda_=0.95)
        .rl_module(rl_module_spec=SingleAgentRLModuleSpec(module_class=TorchActionMask,
                                                          model_config_dict={"fcnet_hiddens": [64, 64]}))
        .reporting(min_sample_timesteps_per_iteration=0)
        .debugging(seed=args.seed, log_level="ERROR")
    )


def result_logger(results_dir):
    """RLlib's logger creator writing this run's results under ``results_dir``
    (RLlib's own default is a folder in ~/ray_results)."""
    from ray.tune.logger import UnifiedLogger

    def create(config):
        results_dir.mkdir(parents=True, exist_ok=True)
        logdir = tempfile.mkdtemp(prefix=time.strftime("VexorPPO_MaskedEnv_%Y-%m-%d_%H-%M-%S_"), dir=results_dir)
        return UnifiedLogger(config, logdir, loggers=None)

    return create


def train(algo, iterations):
    print(f"{'iter':>4}  {'reward_mean':>11}  {'episode_len':>11}  {'steps':>7}  {'time':>6}")
    history = []
    for i in range(1, iterations + 1):
        t0 = time.perf_counter()
        result = algo.train()
        reward, length = result["episode_reward_mean"], result["episode_len_mean"]
        history.append(reward)
        print(f"{i:4d}  {reward:11.2f}  {length:11.1f}  {result['num_env_steps_sampled']:7d}  "
              f"{time.perf_counter() - t0:5.1f}s", flush=True)
    return history


def check_onnx(onnx_path, module, args, episodes=3):
    """Run the ONNX file on real observations; compare with the PyTorch module."""
    import onnxruntime as ort
    import torch
    from ray.rllib.policy.sample_batch import SampleBatch

    session = ort.InferenceSession(onnx_path, providers=["CPUExecutionProvider"])
    inputs = [i.name for i in session.get_inputs()]
    env = MaskedEnv({"n_actions": args.n_actions, "episode_len": args.episode_len, "strict": True,
                     "seed": args.seed + 1000})
    steps = agree = masked = reward = 0
    worst = 0.0
    for ep in range(episodes):
        obs, _ = env.reset()
        done = False
        while not done:
            feed = {"observation": obs["observation"][None].astype(np.float32),
                    "action_mask": obs["action_mask"][None].astype(np.float64)}
            feed = {k: v for k, v in feed.items() if k in inputs}
            _, onnx_logits = session.run(["vf_preds", "action_dist_inputs"], feed)
            with torch.no_grad():
                batch = {SampleBatch.OBS: {"observation": torch.from_numpy(obs["observation"][None]),
                                           "action_mask": torch.from_numpy(obs["action_mask"][None])}}
                torch_logits = module.forward_inference(batch)[SampleBatch.ACTION_DIST_INPUTS].numpy()
            allowed = obs["action_mask"] == 1
            worst = max(worst, float(np.max(np.abs(onnx_logits[0][allowed] - torch_logits[0][allowed]))))
            action = int(np.argmax(onnx_logits[0]))
            agree += action == int(np.argmax(torch_logits[0]))
            masked += not allowed[action]
            obs, r, terminated, truncated, _ = env.step(action)
            reward += r
            steps += 1
            done = terminated or truncated
    return {"steps": steps, "agree": agree, "masked": masked, "reward_per_episode": reward / episodes,
            "max_logit_diff": worst, "inputs": onnx_inputs.describe(session)}


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--iterations", type=checked_options.whole(2), default=8,
                   help="training iterations (at least 2: the run compares the first and the last)")
    p.add_argument("--batch", type=checked_options.whole(1), default=1000,
                   help="environment steps per training iteration")
    p.add_argument("--minibatch", type=checked_options.whole(1), default=250, help="at most --batch")
    p.add_argument("--sgd-iters", type=checked_options.whole(1), default=6)
    p.add_argument("--lr", type=checked_options.number(positive=True), default=3e-3)
    p.add_argument("--n-actions", type=checked_options.whole(2), default=6)
    p.add_argument("--episode-len", type=checked_options.whole(1), default=20)
    p.add_argument("--seed", type=checked_options.seed, default=0)
    p.add_argument("--out", default=None, help="output folder (default: a new temporary folder)")
    args = p.parse_args(argv)
    if args.minibatch > args.batch:
        p.error(f"--minibatch ({args.minibatch}) must be at most --batch ({args.batch})")
    return args


def main(argv=None):
    return stop_signals.run_stoppable(run, parse_args(argv))


def run(args):
    logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(name)s: %(message)s")
    # RLlib's one-off batch summary averages logits pushed to the float floor
    # by the mask, and tracing for ONNX remarks on RLlib's shape checks.
    warnings.filterwarnings("ignore", "overflow encountered", RuntimeWarning)
    warnings.filterwarnings("ignore", category=DeprecationWarning)
    out = pathlib.Path(args.out or tempfile.mkdtemp(prefix="vexor-masked-ppo-")).resolve()
    out.mkdir(parents=True, exist_ok=True)

    import ray
    import torch

    warnings.filterwarnings("ignore", category=torch.jit.TracerWarning)
    # Ray's system monitor asks for GPUtil to watch GPUs, which a CPU run has
    # none of (its CPU and memory figures still reach the results). A filter,
    # as Ray's logging set-up resets the levels of its own loggers.
    logging.getLogger("ray.tune.utils.util").addFilter(lambda record: "gputil" not in record.getMessage())
    torch.set_num_threads(1)
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    stop_signals.install()
    from vexor_core.agent.agent import Agent
    from vexor_core.agent.skill.skill import Skill
    from vexor_train.utils.onnx_aide import export_policy_and_skill_to_onnx

    started = time.perf_counter()
    try:
        algo = build_config(args).build(logger_creator=result_logger(out / "results"))
        print(f"Training {type(algo).__name__} with {type(algo.get_policy().model).__name__} on MaskedEnv "
              f"({args.n_actions} actions, {args.episode_len} steps per episode, best reward {args.episode_len})")
        history = train(algo, args.iterations)

        checkpoint = algo.save(str(out / "checkpoint")).checkpoint.path
        env = MaskedEnv({"n_actions": args.n_actions})
        skill = Skill(SKILL_NAME, action_space=env.action_space, checkpoint_uri=checkpoint)
        policy = algo.get_policy()
        asyncio.run(export_policy_and_skill_to_onnx(policy, skill, Agent("masked-example", [skill])))
        onnx_path = f"{checkpoint}/{SKILL_NAME}.onnx"
        check = check_onnx(onnx_path, policy.model, args)
        logdir = algo.logdir
        algo.stop()
    finally:
        stop_signals.ignore()
        ray.shutdown()
        stop_signals.install()

    first, last = history[0], history[-1]
    print()
    print(f"reward mean: {first:.2f} -> {last:.2f} over {len(history)} iterations "
          f"({'improved' if last > first else 'did NOT improve'}); no forbidden action in "
          f"{len(history) * args.batch} training steps (the task stops at the first one)")
    print(f"ONNX Runtime on {check['steps']} fresh steps: greedy action agrees with PyTorch "
          f"{check['agree']}/{check['steps']}, masked actions chosen {check['masked']}, "
          f"max |logit diff| on allowed actions {check['max_logit_diff']:.2e}, "
          f"reward per episode {check['reward_per_episode']:.1f}")
    print(f"checkpoint: {checkpoint}")
    print(f"onnx model: {onnx_path}  (inputs {check['inputs']}; outputs vf_preds, action_dist_inputs)")
    print(f"results (RLlib's progress.csv, result.json, TensorBoard events): {logdir}")
    print(f"total time: {time.perf_counter() - started:.0f}s")
    ok = last > first and check["masked"] == 0 and check["agree"] == check["steps"] and check["max_logit_diff"] < 1e-3
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
