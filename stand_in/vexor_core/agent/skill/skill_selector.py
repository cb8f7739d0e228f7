"""Stand-in of the platform's selector skill: a skill that chooses among sub-skills."""
from vexor_core.agent.skill.skill import Skill


class SkillSelector(Skill):
    """A skill whose action chooses one of its sub-skills."""
