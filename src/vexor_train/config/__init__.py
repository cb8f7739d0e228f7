"""Configuration and telemetry records of vexor_train."""
from vexor_train.config.training_signals import (
    SkillTrainingCycleData,
    TrainingStartData,
    TrainingSummaryData,
)

__all__ = ["TrainingStartData", "SkillTrainingCycleData", "TrainingSummaryData"]
