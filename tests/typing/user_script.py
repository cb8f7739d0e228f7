"""A user's own training script, as the package's stubs and the platform
stand-in let a type checker read it (scripts/test.sh checks it with mypy and
tests/typing/mypy.ini; it is not run)."""
from vexor_core.agent.agent import Agent
from vexor_core.agent.skill.skill import Skill
from vexor_core.config.trainer_config import TrainerConfig

from vexor_train.trainer.algorithm_setup import VexorPPOConfig
from vexor_train.trainer.make_skill_tutor import make_skill_tutor
from vexor_train.utils import space_kit


def load(description: dict[str, object], folder: str) -> tuple[Agent, Skill]:
    agent = Agent.from_json(description)
    skill = agent.get_top_skill()
    skill.set_checkpoint_uri(folder)
    skill.skill_config.learning.training_cycles = 3
    return agent, skill


def train(agent: Agent, skill: Skill, cycles: int) -> list[float]:
    tutor = make_skill_tutor(agent, skill, TrainerConfig())
    tutor.train(training_cycles=cycles)
    if tutor.stop_signal:
        return []
    return tutor.episode_reward_means


def ppo_config(batch: int) -> VexorPPOConfig:
    config = VexorPPOConfig()
    config.training(lr=1e-4, train_batch_size=batch)
    return config


def masked(logits: object, mask: object) -> object:
    return space_kit.apply_mask(logits, mask)
