"""Coordinated skills: groups of skills acting together under a coach."""
from vexor_core.agent.skill.skill_coordinated.skill_coordinated_population import (
    Population,
    SkillCoordinatedPopulation,
)
from vexor_core.agent.skill.skill_coordinated.skill_coordinated_set import SkillCoordinated, SkillCoordinatedSet

__all__ = ["SkillCoordinated", "SkillCoordinatedSet", "SkillCoordinatedPopulation", "Population"]
