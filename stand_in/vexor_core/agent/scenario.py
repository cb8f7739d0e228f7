"""A scenario: named settings a simulator is put into before an episode.

Settings are plain values or ranges ``{"min": a, "max": b}``; a range is
sampled per episode until ``convert_to_constant`` fixes every range to its
midpoint (benchmarks compare episodes under the same settings).
"""
import copy


class Scenario:
    def __init__(self, name, settings=None):
        self.name = name
        self.settings = dict(settings or {})

    def is_constant(self):
        return not any(isinstance(v, dict) and {"min", "max"} <= set(v) for v in self.settings.values())

    def convert_to_constant(self):
        for key, value in self.settings.items():
            if isinstance(value, dict) and {"min", "max"} <= set(value):
                self.settings[key] = (value["min"] + value["max"]) / 2
        return self

    def to_json(self):
        return {"name": self.name, "settings": copy.deepcopy(self.settings)}

    def __repr__(self):
        return f"Scenario({self.name!r})"
