"""Skill runners. ``make_skill_runner`` (from the platform stand-in module
``runner_factory``) builds the runner that fits a skill's kind."""
from vexor_train.skill_runners.runner_factory import make_skill_runner

__all__ = ["make_skill_runner"]
