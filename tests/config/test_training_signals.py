import json

import pytest
from pydantic import BaseModel, ValidationError

import vexor_train.config as config
from vexor_train.config import training_signals
from vexor_train.config.training_signals import SkillTrainingCycleData, TrainingStartData, TrainingSummaryData

START = {"skill_name": "drive", "skill_type": "Skill", "training_cycles": 10}
CYCLE = {"name": "drive", "is_done": False, "cycle": 3, "cycle_total": 10}
SUMMARY = {"skill_name": "drive", "skill_type": "Skill", "cycles_completed": 8, "cycles_total": 10,
           "total_time_s": 12.5, "stopped_early": True}
SUMMARY_FIELDS = list(SUMMARY) + [
    "mastered_all_scenarios", "architecture", "reward_first", "reward_last", "reward_best", "reward_worst",
    "reward_first_quarter_mean", "reward_last_quarter_mean", "reward_trend", "reward_improved",
    "reward_change_pct"]


def test_package_exports_the_records():
    assert config.TrainingStartData is TrainingStartData
    assert config.SkillTrainingCycleData is SkillTrainingCycleData
    assert config.TrainingSummaryData is TrainingSummaryData
    assert training_signals.__doc__ == "Pydantic models for training cycle telemetry (V1 and V2)."


@pytest.mark.parametrize("cls, description, extra, fields", [
    (TrainingStartData, "Telemetry emitted at start of skill training.", "forbid",
     list(START) + ["scenario_count", "scenario_idx", "architecture"]),
    (SkillTrainingCycleData, "Telemetry emitted each training cycle.", "allow",
     list(CYCLE) + ["result", "scenario_idx", "architecture"]),
    (TrainingSummaryData, "Telemetry emitted at end of skill training.", "allow", SUMMARY_FIELDS),
])
def test_records_descriptions_and_settings(cls, description, extra, fields):
    assert issubclass(cls, BaseModel)
    assert cls.__doc__ == description and cls.model_json_schema()["description"] == description
    assert cls.model_config == {"extra": extra}
    assert list(cls.model_fields) == fields


def test_start_with_required_fields_only():
    record = TrainingStartData(**START)
    assert record.model_dump(exclude_none=True) == START
    assert list(json.loads(record.model_dump_json())) == list(TrainingStartData.model_fields)


@pytest.mark.parametrize("cls, given", [(TrainingStartData, START), (SkillTrainingCycleData, CYCLE),
                                        (TrainingSummaryData, SUMMARY)])
def test_every_required_field_is_required(cls, given):
    for field in given:
        with pytest.raises(ValidationError) as info:
            cls(**{k: v for k, v in given.items() if k != field})
        assert [e["loc"] for e in info.value.errors()] == [(field,)]


@pytest.mark.parametrize("cls, given, field, bad", [
    (TrainingStartData, START, "training_cycles", "many"),
    (TrainingStartData, START, "scenario_idx", 1.5),
    (SkillTrainingCycleData, CYCLE, "is_done", "perhaps"),
    (SkillTrainingCycleData, CYCLE, "result", ["not", "a", "dict"]),
    (TrainingSummaryData, SUMMARY, "total_time_s", "long"),
    (TrainingSummaryData, SUMMARY, "reward_improved", "somewhat"),
])
def test_bad_values_fail_naming_the_field(cls, given, field, bad):
    with pytest.raises(ValidationError) as info:
        cls(**{**given, field: bad})
    assert info.value.errors()[0]["loc"][0] == field


def test_start_forbids_undeclared_fields():
    with pytest.raises(ValidationError) as info:
        TrainingStartData(**START, weight_fingerprint={"param_count": 3})
    assert info.value.errors()[0]["loc"] == ("weight_fingerprint",)
    assert info.value.errors()[0]["type"] == "extra_forbidden"


@pytest.mark.parametrize("cls, given, last_declared", [(SkillTrainingCycleData, CYCLE, "architecture"),
                                                       (TrainingSummaryData, SUMMARY, "reward_change_pct")])
def test_other_records_keep_undeclared_fields_after_the_declared_ones(cls, given, last_declared):
    fingerprint = {"param_count": 3, "weight_sum": 1.5, "weight_norm": 0.9, "weight_digest": "ab12"}
    record = cls(**given, zeta=1, weight_fingerprint=fingerprint)
    assert record.weight_fingerprint == fingerprint
    for keys in (list(record.model_dump()), list(json.loads(record.model_dump_json()))):
        assert keys == list(cls.model_fields) + ["zeta", "weight_fingerprint"]
        assert keys[keys.index(last_declared) + 1] == "zeta"
    assert list(record.model_dump(exclude_none=True)) == list(given) + ["zeta", "weight_fingerprint"]


def test_cycle_result():
    assert SkillTrainingCycleData(**CYCLE).result is None
    result = {"episode_reward_mean": 1.5, "info": {"learner": {"default_policy": {}}}, "done": False}
    record = SkillTrainingCycleData(**CYCLE, result=result, scenario_idx=2)
    assert record.model_dump(exclude_none=True) == {**CYCLE, "result": result, "scenario_idx": 2}


@pytest.mark.parametrize("value", [None, True, False])
def test_summary_verdicts_accept_nothing_true_or_false(value):
    record = TrainingSummaryData(**SUMMARY, reward_improved=value, mastered_all_scenarios=value)
    assert record.reward_improved is value and record.mastered_all_scenarios is value


def test_summary_full_json_form():
    rewards = {"reward_first": 0.1, "reward_last": 0.9, "reward_best": 1.0, "reward_worst": 0.0,
               "reward_first_quarter_mean": 0.2, "reward_last_quarter_mean": 0.8, "reward_trend": 0.05,
               "reward_improved": True, "reward_change_pct": 800.0}
    record = TrainingSummaryData(**SUMMARY, mastered_all_scenarios=False, architecture="mlp", **rewards)
    assert json.loads(record.model_dump_json()) == {**SUMMARY, "mastered_all_scenarios": False,
                                                    "architecture": "mlp", **rewards}
