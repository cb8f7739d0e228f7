"""Train the example grid skill end to end on the RLlib pipeline.

What a training launcher does, on one machine:
  1. loads the example agent (examples/agents/grid_agent.json) and takes its
     learned skill "reach_target";
  2. starts a local Ray, the network-manager actor (simulators: the grid task
     in process, ``vexor_examples.grid_local``) and the environment steward
     that registers the training environment with RLlib;
  3. asks ``make_skill_tutor`` for the skill's tutor and trains it: PPO with
     one rollout worker, whose environments drive the skill's runner against
     the simulator; one progress line per training cycle;
  4. the tutor exports the algorithm checkpoint and the ONNX policy into the
     skill's checkpoint folder;
  5. the ONNX policy runs in ONNX Runtime on fresh episodes of the task
     (sampling its actions, and again taking only its most likely ones),
     beside a random policy that respects the same action masks, and the
     learning verdict is printed.

    python examples/train_framework_pipeline.py [--cycles 15] [--batch 1000] [--out DIR] [--torch-threads N]

Threads: PyTorch in this process (the driver: it learns, and samples when
--workers is 0) uses --torch-threads intra-op threads, by default its share of
--num-cpus: what the rollout workers leave (--num-cpus minus --workers, at
least 1). Each rollout worker is given 1 CPU, and Ray sets its thread count
(OMP_NUM_THREADS) to the CPUs a worker is given, so PyTorch there uses 1.

With --out, a later run resumes from the checkpoint an earlier one left
there. The verdict is "LEARNED" when the ONNX policy (actions drawn from its
distribution, as in training) reaches the target in at least 85% of the
evaluation episodes, 30 points more often than the random masked policy, and,
on a run that started from scratch, the last cycle's mean reward beats the
first's (a resumed run starts at the level of the policy it restored, so it is
judged on the evaluation alone). Exit status 0 for "LEARNED", 1 for "NOT
LEARNED", 130 after Ctrl-C and 143 after SIGTERM (one line, Ray shut down).
The mean reward climbs from about 0.1 to about 1 within 10,000 steps.

RLlib's results of each run (progress.csv, result.json and TensorBoard event
files) go to <out>/results/<algorithm>_<env>_<time>/; the run prints where.
"""
import argparse
import csv
import json
import logging
import os
import pathlib
import random
import sys
import tempfile
import time
import warnings

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import checked_options  # noqa: E402
import onnx_inputs  # noqa: E402
import stop_signals  # noqa: E402

AGENT_FILE = HERE / "agents" / "grid_agent.json"
SIM = "vexor_examples.grid_local:GridLocalSim"


def parse_args(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--cycles", type=checked_options.whole(1), default=15, help="training cycles (default 15)")
    p.add_argument("--batch", type=checked_options.whole(1), default=1000,
                   help="environment steps per cycle (default 1000)")
    p.add_argument("--workers", type=checked_options.whole(0), default=1,
                   help="rollout workers (default 1; 0 samples in the driver), at most --num-cpus")
    p.add_argument("--hidden", type=checked_options.whole(1), nargs="+", default=[64, 64],
                   help="hidden layer widths (default 64 64)")
    p.add_argument("--max-steps", type=checked_options.whole(1), default=25,
                   help="steps before an episode is cut (default 25)")
    p.add_argument("--episodes", type=checked_options.whole(1), default=200, help="evaluation episodes (default 200)")
    p.add_argument("--seed", type=checked_options.seed, default=0)
    p.add_argument("--out", default=None, help="checkpoint root (default: a new temporary folder)")
    p.add_argument("--num-cpus", type=checked_options.whole(1), default=2, help="CPUs of the local Ray (default 2)")
    p.add_argument("--torch-threads", type=checked_options.whole(1), default=None,
                   help="PyTorch intra-op threads of this process (default: its share of --num-cpus, that is "
                        "--num-cpus minus --workers, at least 1; each rollout worker uses 1)")
    args = p.parse_args(argv)
    # Each rollout worker takes a CPU of the local Ray: more workers than
    # CPUs would wait for ever for their place.
    if args.workers > args.num_cpus:
        p.error(f"--workers ({args.workers}) must be at most --num-cpus ({args.num_cpus})")
    if args.torch_threads is None:
        args.torch_threads = max(1, args.num_cpus - args.workers)
    return args


def load_libraries(threads):
    """Imports the heavy libraries before anything runs (a signal during
    their start is answered once they are in) and sets PyTorch's threads
    before its first work."""
    with stop_signals.deferred():
        import torch

        torch.set_num_threads(threads)
        try:
            torch.set_num_interop_threads(threads)
        except RuntimeError:  # only before PyTorch's first parallel work
            pass
        import numpy  # noqa: F401
        import onnxruntime  # noqa: F401
        import ray  # noqa: F401
        import vexor_examples.grid_local  # noqa: F401
        from vexor_train.actor import sim_steward_actor  # noqa: F401
        from vexor_train.env import env_steward  # noqa: F401
        from vexor_train.skill_runners import make_skill_runner  # noqa: F401
        from vexor_train.trainer import make_skill_tutor  # noqa: F401


PROBE_PREFIX = "[VexorPPO probe]"
PLATFORM_NOTE = ("Note: the [reach_target] and [Skill] lines are the tutor's own reports, worded by the platform's "
                 "rules: a first run reports that the checkpoint \"directory does not exist\" (nothing to resume "
                 "yet), and a run whose cycles end before the curriculum counts mastery warns \"has not mastered "
                 "every scenario!\"; this example's judgement is the Verdict line.")


class NoProbes(logging.Filter):
    """The tutor's algorithm probes are diagnostics for developers (at info,
    beside the progress lines this example shows)."""

    def filter(self, record):
        return not str(record.msg).startswith(PROBE_PREFIX)


def quiet_libraries(results_dir):
    warnings.filterwarnings("ignore")
    os.environ.setdefault("RAY_DEDUP_LOGS", "0")
    # RLlib writes each algorithm's results below this folder instead of
    # ~/ray_results; it is read when Ray is first imported.
    os.environ["TUNE_RESULT_DIR"] = str(results_dir)
    logging.basicConfig(level=logging.WARNING, format="%(message)s", stream=sys.stdout)
    for handler in logging.getLogger().handlers:
        handler.addFilter(NoProbes())
    for name in ("vexor_train.trainer.skill_tutor", "vexor_train.trainer.skill_tutor_core"):
        logging.getLogger(name).setLevel(logging.INFO)


def quiet_ray():
    # Ray's system monitor asks for GPUtil to watch GPUs, which a CPU run has
    # none of (its CPU and memory figures still reach the results). A filter,
    # as Ray's logging set-up resets the levels of its own loggers.
    logging.getLogger("ray.tune.utils.util").addFilter(lambda record: "gputil" not in record.getMessage())


def load_agent(args, root):
    from vexor_core.agent.agent import Agent

    agent = Agent.from_json(json.loads(AGENT_FILE.read_text()))
    skill = agent.get_top_skill()
    # The skill's own folder under the root: a run resumes from the
    # checkpoint an earlier run left there.
    skill.set_checkpoint_uri(str(root / skill.get_name()))
    cfg = skill.skill_config
    cfg.learning.train_batch_size = args.batch
    cfg.learning.training_cycles = args.cycles
    cfg.resources.workers = args.workers
    cfg.resources.num_cpus_per_worker = 1
    cfg.model.fc_layers = list(args.hidden)
    return agent, skill


def trainer_config(args):
    from vexor_core.config.trainer_config import TrainerConfig

    return TrainerConfig.model_validate({
        "env": {"name": "grid", "init": {"sim": SIM, "max_steps": args.max_steps}},
        "flags": {"seed": args.seed},
        "max_sims": 4 * max(args.workers, 1) + 4,
    })


class Progress:
    """The run's cycles as RLlib logged them (progress.csv): each cycle's mean
    episode reward, the steps sampled in this run, and the steps the algorithm
    had sampled before it (a restored checkpoint's)."""

    def __init__(self, logdir):
        with open(os.path.join(logdir, "progress.csv"), newline="") as f:
            rows = list(csv.DictReader(f))
        self.rewards = [float(row["episode_reward_mean"] or "nan") for row in rows]
        self.steps = sum(int(row["num_env_steps_sampled_this_iter"]) for row in rows)
        self.steps_before = (int(rows[0]["num_env_steps_sampled"]) - int(rows[0]["num_env_steps_sampled_this_iter"])
                             if rows else 0)


def judge(success, chance, rewards, resumed):
    """True when the run learned: the exported policy reaches the target in at
    least 85% of the episodes and 30 points more often than chance; a run from
    scratch must also end above the mean reward it started at. A resumed run
    starts at its restored policy's level, which may already be the task's
    best, so its reward need not rise."""
    if not (success >= 0.85 and success >= chance + 0.3):
        return False
    return resumed or (len(rewards) >= 1 and rewards[-1] > rewards[0])


def run_episodes(agent, skill, choose, episodes, max_steps, seed):
    """Success rate and mean return of ``choose(policy_obs) -> action`` on fresh grid episodes."""
    import numpy as np
    from vexor_core.networking.config.skill_runner_context import SkillRunnerContext
    from vexor_core.utils import async_util
    from vexor_examples.grid_local import GridLocalSim
    from vexor_train.skill_runners import make_skill_runner

    context = SkillRunnerContext(agent=agent, skill=skill, network_mgr=None, is_training=True)
    runner = async_util.async_to_sync(make_skill_runner)(context)
    process = async_util.async_to_sync(runner.process_sim_sensors)
    sim = GridLocalSim(max_steps=max_steps, seed=seed)
    reached, returns = 0, []
    for _ in range(episodes):
        sensors, info = sim.reset()
        total = 0.0
        for _ in range(max_steps):
            obs, _ = process(sensors, info["action_mask"])
            sensors, info = sim.step(choose(obs))
            total += info["reward"]
            if sim.position == sim.target:
                reached += 1
                break
        returns.append(total)
    return reached / episodes, float(np.mean(returns))


def onnx_session(path):
    import onnxruntime as ort

    return ort.InferenceSession(path, providers=["CPUExecutionProvider"])


def onnx_policy(path, sample=None):
    """The exported policy: the most likely action, or with ``sample`` (a
    random generator) an action drawn from its distribution, as in training.
    The model takes a batch of one: a float32 observation and a float64 mask."""
    import numpy as np

    session = onnx_session(path)
    names = [i.name for i in session.get_inputs()]

    def choose(obs):
        feed = {"observation": np.asarray(obs["observation"], np.float32)[None],
                "action_mask": np.asarray(obs["action_mask"], np.float64)[None]}
        logits = session.run(["action_dist_inputs"], {k: v for k, v in feed.items() if k in names})[0][0]
        if sample is None:
            return int(np.argmax(logits))
        p = np.exp(logits - logits.max())
        return int(sample.choice(len(p), p=p / p.sum()))

    return choose


def random_policy(seed):
    rng = random.Random(seed)
    return lambda obs: rng.choice([a for a, ok in enumerate(obs["action_mask"]) if ok])


def train(args, root):
    """Trains and exports; returns the agent, the skill and the folder of RLlib's results."""
    import ray
    import torch

    from vexor_train.actor.sim_steward_actor import NetworkMgrActor
    from vexor_train.env.env_steward import EnvSteward
    from vexor_train.trainer.make_skill_tutor import make_skill_tutor

    quiet_ray()
    agent, skill = load_agent(args, root)
    config = trainer_config(args)
    location = pathlib.Path(skill.get_checkpoint_uri())
    if location.exists():
        print(f"Resuming from the checkpoint in {location}", flush=True)
    else:
        print(f"Starting from scratch: no checkpoint in {location} yet", flush=True)
    print(PLATFORM_NOTE, flush=True)

    stop_signals.init_ray(ray, num_cpus=args.num_cpus, include_dashboard=False, log_to_driver=False,
                          logging_level=logging.WARNING, runtime_env={"env_vars": {"PYTHONWARNINGS": "ignore"}})
    try:
        network_mgr = NetworkMgrActor.create_actor(config)
        EnvSteward(f"pipeline-{os.getpid()}", network_mgr)
        tutor = make_skill_tutor(agent, skill, config)
        print(f"Training {type(skill).__name__} '{skill.get_name()}' with {type(tutor).__name__}: "
              f"{args.cycles} cycles of {args.batch} steps, {args.workers} rollout worker(s), "
              f"network {args.hidden}; PyTorch threads: {torch.get_num_threads()} here, 1 per rollout worker",
              flush=True)
        tutor.train()
        algo = tutor.algo
        logdir = algo.logdir
        algo.stop()  # closes RLlib's result files
    finally:
        stop_signals.ignore()
        ray.shutdown()
        stop_signals.install()
    return agent, skill, logdir


def main(argv=None):
    return stop_signals.run_stoppable(run, parse_args(argv))


def run(args):
    root = pathlib.Path(args.out) if args.out else pathlib.Path(tempfile.mkdtemp(prefix="vexor-pipeline-"))
    root.mkdir(parents=True, exist_ok=True)
    os.chmod(root, 0o700)
    results_dir = root.resolve() / "results"
    quiet_libraries(results_dir)
    load_libraries(args.torch_threads)
    import numpy as np

    started = time.time()
    agent, skill, logdir = train(args, root)
    cycles = Progress(logdir)

    location = skill.get_checkpoint_uri()
    onnx_path = os.path.join(location, skill.get_name() + ".onnx")
    learned, learned_return = run_episodes(agent, skill, onnx_policy(onnx_path, np.random.default_rng(args.seed)),
                                           args.episodes, args.max_steps, args.seed + 1000)
    greedy, greedy_return = run_episodes(agent, skill, onnx_policy(onnx_path), args.episodes, args.max_steps,
                                         args.seed + 1000)
    chance, chance_return = run_episodes(agent, skill, random_policy(args.seed), args.episodes, args.max_steps,
                                         args.seed + 1000)
    resumed = cycles.steps_before > 0
    verdict = "LEARNED" if judge(learned, chance, cycles.rewards, resumed) else "NOT LEARNED"
    print(f"Reward mean per cycle: {' '.join(f'{r:.2f}' for r in cycles.rewards)}")
    print(f"Checkpoint: {location}")
    print(f"ONNX policy: {onnx_path}")
    print(f"Results (RLlib's progress.csv, result.json, TensorBoard events): {logdir}")
    print(f"ONNX policy (ONNX Runtime; inputs {onnx_inputs.describe(onnx_session(onnx_path))}): "
          f"reached the target in {learned:.0%} of {args.episodes} episodes, "
          f"mean return {learned_return:.2f}; its most likely actions only: {greedy:.0%}, mean return "
          f"{greedy_return:.2f}; random masked policy: {chance:.0%}, mean return {chance_return:.2f}")
    if resumed:
        print(f"Resumed at {cycles.steps_before} steps: judged on the ONNX policy's evaluation "
              f"(the restored policy set the starting level)")
        steps = f"{cycles.steps} steps, {cycles.steps_before + cycles.steps} in all"
    else:
        steps = f"{cycles.steps} steps"
    n = len(cycles.rewards)
    print(f"Verdict: {verdict} after {n} cycle{'' if n == 1 else 's'} ({steps}) in {time.time() - started:.0f} s")
    return 0 if verdict == "LEARNED" else 1


if __name__ == "__main__":
    sys.exit(main())
