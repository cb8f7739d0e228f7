"""Skill kinds of the agent model."""
from vexor_core.agent.skill.skill import Skill
from vexor_core.agent.skill.skill_selector import SkillSelector

__all__ = ["Skill", "SkillSelector"]
