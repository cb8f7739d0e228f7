"""Coordinated skills: the common base and the coordinated set."""
import copy

from vexor_core.agent.skill.skill import Skill
from vexor_core.utils.impl_ref import impl_ref_text, resolve_impl


class SkillCoordinated(Skill):
    """A group of skills acting together in one simulator; ``coach`` names
    the coach class (class or import path), ``get_impl_cls`` returns it."""

    kind = "coordinated"

    def __init__(self, name, coach=None, action_space=None, checkpoint_uri=None, **kwargs):
        super().__init__(name, action_space=action_space, checkpoint_uri=checkpoint_uri, **kwargs)
        self.coach = coach

    def _impl_ref(self):
        return self.coach

    def is_controller(self):
        return False

    def get_impl_cls(self):
        return resolve_impl(self.coach, f"skill {self.name!r}: coach")

    def to_json(self):
        entry = copy.deepcopy(self.extra)
        entry.update(name=self.name, kind=self.kind, coach=impl_ref_text(self.coach))
        entry["checkpoint_uri"] = None if self.checkpoint_uri is None else str(self.checkpoint_uri)
        return entry


class SkillCoordinatedSet(SkillCoordinated):
    """Several different child skills, one member each (``skills``: skill
    objects or names, linked by the agent)."""

    kind = "set"

    def __init__(self, name, skills=(), coach=None, **kwargs):
        super().__init__(name, coach=coach, **kwargs)
        self.skills = list(skills)

    def get_skills(self):
        return list(self.skills)

    def get_children(self):
        return [s if isinstance(s, str) else s.get_name() for s in self.skills]

    def get_skill_names(self):
        """The members' names: one per child skill."""
        return self.get_children()

    def to_json(self):
        entry = super().to_json()
        entry["skills"] = self.get_children()
        return entry
