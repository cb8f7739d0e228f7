"""The agent model of the platform: agents made of skills."""
from vexor_core.agent.agent import Agent
from vexor_core.agent.skill.skill import Skill

__all__ = ["Agent", "Skill"]
