"""A skill group: skills that run one after another for one decision (the
first skill's action feeds the second)."""


class SkillGroup:
    def __init__(self, skills):
        self.skills = list(skills)

    def get_skills(self):
        return list(self.skills)

    def get_first_skill(self):
        return self.skills[0]

    def get_second_skill(self):
        return self.skills[1]

    def to_json(self):
        return [{"name": s.get_name()} for s in self.skills]

    def __repr__(self):
        return f"SkillGroup({[s.get_name() for s in self.skills]})"
