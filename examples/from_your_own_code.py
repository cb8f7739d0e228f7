"""Train a skill from your own code: the tutor from make_skill_tutor, two cycles.

    python examples/from_your_own_code.py [RESULTS_FOLDER]

The shortest way to train the example grid skill in a script of your own:
load the agent, point the skill at its checkpoint folder, start Ray, the
network-manager actor and the environment steward, ask make_skill_tutor for
the skill's tutor and call train(). What a script has to set up itself:

- Progress: the tutor reports each cycle at INFO on the logger
  "vexor_train.trainer.skill_tutor"; Python shows only warnings unless
  logging is configured.
- Results: RLlib writes each run's progress.csv, result.json and TensorBoard
  files to a new folder in TUNE_RESULT_DIR (default ~/ray_results); Ray reads
  the variable when it is first imported, so set it before that.
- Checkpoint and ONNX policy: the skill's checkpoint folder, here
  RESULTS_FOLDER/reach_target (a later run resumes from it).
- Threads: PyTorch starts one intra-op thread per core in the script's own
  process, whatever Ray was given; set it to the script's share of the CPUs
  before PyTorch's first work: here all of ray.init's 2, as the skill has no
  rollout workers (the script samples and learns itself). With rollout
  workers, leave out their CPUs: Ray gives each worker as many threads as the
  CPUs it is given (num_cpus_per_worker).
"""
import json
import logging
import os
import pathlib
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent


def train_two_cycles(folder: pathlib.Path) -> pathlib.Path:
    """Trains the grid skill for two cycles; returns RLlib's results folder of the run."""
    os.environ["TUNE_RESULT_DIR"] = str(folder / "results")
    logging.basicConfig(level=logging.WARNING, format="%(message)s")
    logging.getLogger("vexor_train.trainer.skill_tutor").setLevel(logging.INFO)

    import torch

    torch.set_num_threads(2)  # this process's share: ray.init's 2 CPUs, no rollout workers

    import ray
    from vexor_core.agent.agent import Agent
    from vexor_core.config.trainer_config import TrainerConfig

    from vexor_train.actor.sim_steward_actor import NetworkMgrActor
    from vexor_train.env.env_steward import EnvSteward
    from vexor_train.trainer.make_skill_tutor import make_skill_tutor

    agent = Agent.from_json(json.loads((HERE / "agents" / "grid_agent.json").read_text()))
    skill = agent.get_top_skill()
    skill.set_checkpoint_uri(str(folder / skill.get_name()))
    skill.skill_config.learning.training_cycles = 2
    skill.skill_config.learning.train_batch_size = 256
    config = TrainerConfig.model_validate({
        "env": {"name": "grid", "init": {"sim": "vexor_examples.grid_local:GridLocalSim", "max_steps": 15}},
        "max_sims": 8,
    })

    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False)
    try:
        EnvSteward("my-training", NetworkMgrActor.create_actor(config))
        tutor = make_skill_tutor(agent, skill, config)
        tutor.train()  # two cycles, then the checkpoint and the ONNX policy
        results = pathlib.Path(tutor.algo.logdir)
        tutor.algo.stop()  # closes RLlib's result files
    finally:
        ray.shutdown()
    return results


def main(argv: list[str]) -> int:
    folder = pathlib.Path(argv[0] if argv else tempfile.mkdtemp(prefix="vexor-own-code-")).resolve()
    results = train_two_cycles(folder)
    print(f"results: {results}")
    print(f"checkpoint and ONNX policy: {folder / 'reach_target'}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
