"""Event-driven pipeline: training-environment scaling, episode steward, units."""

from vexor_train.v2.skill_runner_unit import SkillRunnerUnit

__all__ = ["SkillRunnerUnit"]
