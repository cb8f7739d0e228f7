"""A coordinated population: populations of members that each run their
population's one skill."""
from vexor_core.agent.skill.skill_coordinated.skill_coordinated_set import SkillCoordinated


class Population:
    """``amount`` members, all running ``skill`` (a skill object or name).
    The population's policy is its skill's: it is saved at the skill's
    checkpoint location and acts in the skill's action space."""

    def __init__(self, name, skill, amount=1):
        if isinstance(amount, bool) or not isinstance(amount, int):
            raise ValueError(f"population {name!r}: amount must be an integer, got {amount!r}")
        self.name = name
        self.skill = skill
        self.amount = amount

    def get_name(self):
        return self.name

    def get_amount(self):
        return self.amount

    def get_skill(self):
        return self.skill

    def get_skill_name(self):
        return self.skill if isinstance(self.skill, str) else self.skill.get_name()

    def get_checkpoint_uri(self):
        """Where the population's policy is saved: its skill's location (None
        while the skill is only a name)."""
        return None if isinstance(self.skill, str) else self.skill.get_checkpoint_uri()

    def get_action_space(self):
        """A member's actions: its skill's action space (None while the skill
        is only a name)."""
        return None if isinstance(self.skill, str) else self.skill.get_action_space()

    def to_json(self):
        return {"name": self.name, "skill": self.get_skill_name(), "amount": self.amount}


class SkillCoordinatedPopulation(SkillCoordinated):
    kind = "population"

    def __init__(self, name, populations=(), coach=None, **kwargs):
        super().__init__(name, coach=coach, **kwargs)
        self.populations = list(populations)

    def get_skills(self):
        """The populations (each with ``get_name``, ``get_amount``, ``get_skill``)."""
        return list(self.populations)

    def get_children(self):
        names = []
        for population in self.populations:
            if population.get_skill_name() not in names:
                names.append(population.get_skill_name())
        return names

    def get_skill_names(self):
        """The members' names: "<population>-<n>" for n from 1 to the population's amount."""
        return [f"{p.get_name()}-{i}" for p in self.populations for i in range(1, int(p.get_amount()) + 1)]

    def to_json(self):
        entry = super().to_json()
        entry["populations"] = [p.to_json() for p in self.populations]
        return entry
