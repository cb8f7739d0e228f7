"""Stand-in of the configuration records that evaluation reads:

- ``RecordConfig``: ``max_frames`` (frames of one recorded episode) and
  ``avi_file_name`` (the video file's name; None writes no file);
- ``BenchmarkConfig``: ``num_episodes_per_scenario``, ``num_steps_per_episode``
  and ``file_name`` (the benchmark report's name);
- ``PostProcessingConfig``: ``record`` and ``benchmark`` (each None to skip
  that step);
- ``TrainerTargetConfig``: ``protocol``, how simulators are reached.
"""
from typing import Optional

from pydantic import BaseModel, Field


class RecordConfig(BaseModel):
    max_frames: int = Field(default=500, ge=0)
    avi_file_name: Optional[str] = "episode.avi"


class BenchmarkConfig(BaseModel):
    num_episodes_per_scenario: int = Field(default=1, ge=0)
    num_steps_per_episode: int = Field(default=100, ge=0)
    file_name: str = "benchmark.json"


class PostProcessingConfig(BaseModel):
    record: Optional[RecordConfig] = None
    benchmark: Optional[BenchmarkConfig] = None


class TrainerTargetConfig(BaseModel):
    protocol: str = "local"
