"""The example agent as agent packaging reads it.

Packaging walks the agent model's collections: ``skills``, ``skill_selectors``
and ``skills_coordinated`` as mappings from name to part, ``perceptors`` and
``skill_groups`` as sequences, every part answering ``is_remote()``; and it
asks the agent for ``get_remote_loaded_modules()`` and
``get_remote_dependencies()``. The platform stand-in's ``Agent`` keeps every
skill in one list and its perceptors have no ``is_remote``; ``AgentParts``
shows a loaded stand-in agent in the packaging shape and hands every other
member through to it unchanged.
"""
import pathlib

from vexor_core.agent.agent import Agent
from vexor_core.agent.skill.skill_coordinated.skill_coordinated_set import SkillCoordinated
from vexor_core.agent.skill.skill_selector import SkillSelector

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "agents"


class LocalPerceptor:
    """A perceptor of the agent, run in process (never remote)."""

    def __init__(self, perceptor, remote=False):
        self._perceptor = perceptor
        self._remote = remote

    def is_remote(self):
        return self._remote

    def __getattr__(self, name):
        return getattr(self._perceptor, name)


class AgentParts:
    def __init__(self, agent, remote_perceptors=False):
        self._agent = agent
        skills = agent.get_skills()
        self.skills = {s.get_name(): s for s in skills if not isinstance(s, (SkillSelector, SkillCoordinated))}
        self.skill_selectors = {s.get_name(): s for s in skills if isinstance(s, SkillSelector)}
        self.skills_coordinated = {s.get_name(): s for s in skills if isinstance(s, SkillCoordinated)}
        self.perceptors = [LocalPerceptor(p, remote_perceptors) for p in agent.perceptors]

    def get_remote_loaded_modules(self):
        return sorted({type(p).__module__ for p in self.perceptors if p.is_remote()})

    def get_remote_dependencies(self):
        return []

    def __getattr__(self, name):
        return getattr(self._agent, name)


def load_example(name="grid_agent", **options):
    return AgentParts(Agent.load(EXAMPLES / f"{name}.json"), **options)
