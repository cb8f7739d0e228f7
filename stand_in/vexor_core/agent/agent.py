"""An agent: a named set of skills."""


class Agent:
    def __init__(self, name, skills=()):
        self.name = name
        self.skills = list(skills)

    def get_name(self):
        return self.name

    def get_skills(self):
        return list(self.skills)

    def get_skill(self, name):
        for skill in self.skills:
            if skill.get_name() == name:
                return skill
        raise KeyError(f"Skill {name!r} not found in agent {self.name!r}")
