"""Skill kinds of the agent model."""
from vexor_core.agent.skill.skill import Skill


class SkillSelector(Skill):
    """A skill whose action selects one of its child skills."""

    def __init__(self, name, skills=(), action_space=None, checkpoint_uri=None, observation_space=None):
        super().__init__(name, action_space=action_space, checkpoint_uri=checkpoint_uri,
                         observation_space=observation_space)
        self.skills = list(skills)

    def get_skills(self):
        return list(self.skills)


__all__ = ["Skill", "SkillSelector"]
