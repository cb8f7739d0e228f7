"""Stand-in of the metrics store's configuration record."""
from pydantic import BaseModel


class MetricsConfig(BaseModel):
    """Settings of a metrics store: ``log_every_x_steps`` is the number of
    collected steps between two progress lines."""

    log_every_x_steps: int = 1000

    @classmethod
    def create(cls, config=None):
        """A record from nothing (defaults), a dictionary of settings or a record (copied)."""
        if config is None:
            return cls()
        if isinstance(config, cls):
            return config.model_copy()
        if isinstance(config, dict):
            return cls.model_validate(config)
        raise TypeError(f"MetricsConfig.create: config must be a dict, a MetricsConfig or None, "
                        f"got {type(config).__name__}")
