"""Stand-in of a skill's settings record: learning, resources and model."""
from pydantic import BaseModel, Field

from vexor_core.config.trainer_config import LearningConfig, ModelConfig, ResourcesConfig


class SkillDRLOptions(BaseModel):
    learning: LearningConfig = Field(default_factory=LearningConfig)
    resources: ResourcesConfig = Field(default_factory=ResourcesConfig)
    model: ModelConfig = Field(default_factory=ModelConfig)


class SkillSelectorOptions(SkillDRLOptions):
    pass


class SkillCoordinatedOptions(SkillDRLOptions):
    pass
