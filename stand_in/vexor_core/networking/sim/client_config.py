"""Stand-in of the simulator client's configuration record."""
from typing import Any, Optional

from pydantic import BaseModel, ConfigDict


class ClientConfig(BaseModel):
    """Configuration handed to a training environment's simulator client."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    skill: Any = None
    id: Optional[str] = None
    agent: Any = None
    historian_moniker: Optional[str] = None
    historian_topic: Optional[str] = None
    trainer: Any = None
