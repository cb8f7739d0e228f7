"""Stand-in of the trainer configuration record, as far as the network
manager and the training environments read it:

- ``target.protocol``: how simulators are reached ("local": in the
  environment's own process; the only protocol of the stand-in);
- ``env.init``: the environment's init settings; for "local" simulators
  ``sim`` names the simulator class ("package.module:Class") and the other
  entries are handed to its constructor;
- ``max_sims``: how many simulators the manager hands out at once.
"""
from typing import Any, Dict

from pydantic import BaseModel, Field


class TargetConfig(BaseModel):
    protocol: str = "local"


class EnvConfig(BaseModel):
    init: Dict[str, Any] = Field(default_factory=dict)


class TrainerConfig(BaseModel):
    target: TargetConfig = Field(default_factory=TargetConfig)
    env: EnvConfig = Field(default_factory=EnvConfig)
    max_sims: int = Field(default=16, ge=1)
