"""Stand-in of the trainer configuration records.

``TrainerConfig`` is what the network manager, the training environments and
the tutors read of a training job:

- ``target.protocol``: how simulators are reached ("local": in the
  environment's own process; the only protocol of the stand-in);
- ``env.init``: the environment's init settings; for "local" simulators
  ``sim`` names the simulator class ("package.module:Class") and the other
  entries are handed to its constructor; ``env.name``: the environment id;
- ``max_sims``: how many simulators the manager hands out at once;
- ``flags.seed`` and ``flags.deterministic_training``: the run's seed.

``LearningConfig`` and ``ResourcesConfig`` are a skill's learning and
resource settings (unset values are None: the trainer's defaults apply).
"""
from typing import Any, Dict, List, Optional, Union

from pydantic import BaseModel, ConfigDict, Field


class TargetConfig(BaseModel):
    protocol: str = "local"


class EnvConfig(BaseModel):
    name: str = "zantrel"
    init: Dict[str, Any] = Field(default_factory=dict)


class FlagsConfig(BaseModel):
    seed: Optional[int] = None
    deterministic_training: bool = False


class TrainerConfig(BaseModel):
    target: TargetConfig = Field(default_factory=TargetConfig)
    env: EnvConfig = Field(default_factory=EnvConfig)
    flags: FlagsConfig = Field(default_factory=FlagsConfig)
    max_sims: int = Field(default=16, ge=1)


class LearningConfig(BaseModel):
    model_config = ConfigDict(validate_assignment=False, arbitrary_types_allowed=True)

    training_cycles: Optional[int] = None
    train_batch_size: Any = 4000
    replay_buffer_size: Any = None
    grad_clip: Any = None
    grad_clip_by: Any = None
    train_batch_size_per_learner: Any = None
    learning_rate: Any = None
    gamma: Any = None


class ResourcesConfig(BaseModel):
    model_config = ConfigDict(validate_assignment=False, arbitrary_types_allowed=True)

    workers: Any = 0
    envs_per_worker: Any = 1
    remote_worker_envs: Any = False
    sample_timeout_s: Any = 60.0
    sample_timeout_s_max: Any = 600.0
    rollout_fragment_length: Union[int, str, None] = None
    learner_workers: Any = 0
    num_cpus_per_worker: Any = 1
    num_gpus_per_worker: Any = 0
    num_cpus_per_learner_worker: Any = 1
    num_gpus_per_learner_worker: Any = 0


class ModelConfig(BaseModel):
    fc_layers: List[int] = Field(default_factory=lambda: [256, 256])
