"""A selector skill: its action chooses one of its child skills."""
import copy

from vexor_core.agent.skill.skill import Skill


class SkillSelector(Skill):
    """``skills`` are the children, as skill objects or names (an agent
    links names to its skills). ``get_children()`` gives the child names in
    order; selector action i means the i-th child. A selector is learned
    (``teacher``) or programmed (``controller``)."""

    kind = "selector"

    def __init__(self, name, skills=(), action_space=None, checkpoint_uri=None, observation_space=None, **kwargs):
        super().__init__(name, action_space=action_space, checkpoint_uri=checkpoint_uri,
                         observation_space=observation_space, **kwargs)
        self.skills = list(skills)

    def get_children(self):
        return [s if isinstance(s, str) else s.get_name() for s in self.skills]

    def get_skills(self):
        return list(self.skills)

    def to_json(self):
        entry = super().to_json()
        entry["kind"] = "selector"
        config = copy.deepcopy(entry.get("config") or {})
        inner = dict(config.get("config") or {})
        inner["children"] = self.get_children()
        config["config"] = inner
        entry["config"] = config
        return entry
