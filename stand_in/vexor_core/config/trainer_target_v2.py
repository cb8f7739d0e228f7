"""Training-target configuration of the event-driven pipeline (auto-grow settings)."""
from typing import Union

from pydantic import BaseModel, Field


class TrainerTargetV2Config(BaseModel):
    """Settings of a training target; only the auto-grow settings are modelled here."""

    enable_auto_grow: bool = False
    auto_grow_target_steps_per_second: Union[int, float] = Field(default=100, ge=0)
    auto_grow_max_replicas: int = Field(default=4, ge=1)
    auto_grow_min_improvement_ratio: float = 0.1
