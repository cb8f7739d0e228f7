"""What training reads and writes on a skill: its settings record, the
environment's init entries, the scenario curriculum and the done flag."""
import copy
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from vexor_core.config.skill_options import SkillDRLOptions


class SkillTrainingState:
    """Mixed into ``Skill``. ``scenarios`` (a list, may be empty) are walked
    in order by ``move_to_next_scenario``; a skill has mastered every scenario
    once it moved past the last one, or when ``done_training`` is set."""

    @property
    def skill_config(self) -> "SkillDRLOptions":
        """The skill's settings: ``learning`` (e.g. ``training_cycles``,
        ``train_batch_size``), ``resources`` and ``model``."""
        cfg = self.__dict__.get("_skill_config")
        if cfg is None:
            from vexor_core.config.skill_options import SkillDRLOptions

            cfg = self.__dict__["_skill_config"] = SkillDRLOptions()
        return cfg

    @skill_config.setter
    def skill_config(self, value: "SkillDRLOptions") -> None:
        self.__dict__["_skill_config"] = value

    @property
    def scenarios(self):
        return self.__dict__.setdefault("_scenarios", [])

    @scenarios.setter
    def scenarios(self, value):
        self.__dict__["_scenarios"] = list(value)

    @property
    def done_training(self):
        return self.__dict__.get("_done_training", False)

    @done_training.setter
    def done_training(self, value):
        self.__dict__["_done_training"] = bool(value)

    def get_env_init(self):
        return dict(self.__dict__.get("env_init") or {})

    def get_scenarios(self):
        return list(self.scenarios)

    def get_scenarios_current_idx(self):
        return self.__dict__.get("_scenario_idx", 0) if self.scenarios else None

    def get_current_scenario(self):
        idx = self.__dict__.get("_scenario_idx", 0)
        return self.scenarios[idx] if idx < len(self.scenarios) else None

    def move_to_next_scenario(self):
        self.__dict__["_scenario_idx"] = self.__dict__.get("_scenario_idx", 0) + 1

    def is_done_training(self):
        if self.done_training:
            return True
        return bool(self.scenarios) and self.__dict__.get("_scenario_idx", 0) >= len(self.scenarios)

    def update(self, other):
        """Takes over what another copy of this skill learned (its sensor space)."""
        if other is None:
            return
        if getattr(other, "sim_sensor_space", None) is not None:
            self.sim_sensor_space = copy.deepcopy(other.sim_sensor_space)
