"""Sampling of the framework pipeline against RLlib sampling the same task in
process, with the same policy: the grid skill's TorchActionMask ([64, 64]),
1,000-step fragments, training off.

    .venv/bin/python bench/framework_sampling_bench.py [--fragments 4] [--workers 0 1] [--repeat 3] [--torch-threads 1]

Pipeline: the skill's tutor (as examples/train_framework_pipeline.py builds
it) with the network-manager actor and the environment steward: every
environment step goes through VexorEnv, the skill's runner and the in-process
grid simulator. Anchor: a PPO algorithm on the grid task written as a plain
Gymnasium environment that observes as the skill's policy does. Both sample
in the same run, alternately; each figure is the best of the rounds.
"""
import argparse
import json
import os
import pathlib
import sys
import tempfile
import time
import warnings

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "examples"))

FRAGMENT = 1000


def pipeline_algo(workers, root):
    from vexor_core.agent.agent import Agent
    from vexor_core.config.trainer_config import TrainerConfig
    from vexor_train.actor.sim_steward_actor import NetworkMgrActor
    from vexor_train.env.env_steward import EnvSteward
    from vexor_train.trainer.make_skill_tutor import make_skill_tutor

    agent = Agent.from_json(json.loads((ROOT / "examples" / "agents" / "grid_agent.json").read_text()))
    skill = agent.get_top_skill()
    skill.set_checkpoint_uri(str(root / f"{skill.get_name()}-{workers}"))
    cfg = skill.skill_config
    cfg.learning.train_batch_size = FRAGMENT
    cfg.resources.workers = workers
    cfg.resources.num_cpus_per_worker = 1
    cfg.resources.rollout_fragment_length = FRAGMENT
    cfg.model.fc_layers = [64, 64]
    config = TrainerConfig.model_validate({
        "env": {"name": "grid", "init": {"sim": "vexor_examples.grid_local:GridLocalSim", "max_steps": 25}},
        "flags": {"seed": 0}, "max_sims": 8})
    network_mgr = NetworkMgrActor.create_actor(config)
    EnvSteward(f"bench-{os.getpid()}-{workers}", network_mgr)
    tutor = make_skill_tutor(agent, skill, config)
    return tutor.init(), network_mgr


def anchor_algo(workers):
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    from event_pipeline_bench import grid_env_class
    from vexor_train.model.skill_net import TorchActionMask

    config = (PPOConfig().environment(grid_env_class()).framework("torch")
              .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
              .rollouts(num_rollout_workers=workers, rollout_fragment_length=FRAGMENT)
              .resources(num_learner_workers=0, num_cpus_per_worker=1)
              .training(train_batch_size=FRAGMENT)
              .rl_module(rl_module_spec=SingleAgentRLModuleSpec(module_class=TorchActionMask,
                                                                model_config_dict={"fcnet_hiddens": [64, 64]}))
              .debugging(seed=0, log_level="ERROR"))
    return config.build()


def sampler(algo, workers):
    if workers == 0:
        return lambda: algo.workers.local_worker().sample().env_steps()
    return lambda: sum(b.env_steps() for b in algo.workers.foreach_worker(lambda w: w.sample(),
                                                                            local_worker=False))


def rate(sample, fragments):
    sample()  # warm-up: environments built, first episodes started
    done, started = 0, time.perf_counter()
    for _ in range(fragments):
        done += sample()
    return done / (time.perf_counter() - started)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fragments", type=int, default=4)
    parser.add_argument("--workers", type=int, nargs="+", default=[0, 1])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--torch-threads", type=int, default=1,
                        help="PyTorch threads of this process, as the example sets them (default 1)")
    args = parser.parse_args()
    import torch

    torch.set_num_threads(args.torch_threads)
    warnings.filterwarnings("ignore")
    os.environ.setdefault("PYTHONWARNINGS", "ignore")
    import ray

    ray.init(num_cpus=4, include_dashboard=False, log_to_driver=False,
             runtime_env={"env_vars": {"PYTHONWARNINGS": "ignore"}})
    root = pathlib.Path(tempfile.mkdtemp(prefix="vexor-sampling-"))
    os.chmod(root, 0o700)
    print(f"{'workers':>7} {'pipeline steps/s':>17} {'in-process steps/s':>19} {'ratio':>6}")
    for workers in args.workers:
        pipeline, network_mgr = pipeline_algo(workers, root)
        anchor = anchor_algo(workers)
        ours, theirs = [], []
        for _ in range(args.repeat):
            ours.append(rate(sampler(pipeline, workers), args.fragments))
            theirs.append(rate(sampler(anchor, workers), args.fragments))
        print(f"{workers:>7} {max(ours):>17.0f} {max(theirs):>19.0f} {max(ours) / max(theirs):>6.2f}", flush=True)
        pipeline.stop()
        anchor.stop()
        ray.kill(network_mgr)
    ray.shutdown()


if __name__ == "__main__":
    main()
