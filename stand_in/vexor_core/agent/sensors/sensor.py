"""A sensor of an agent, and its record form.

A sensor has a ``name`` and a ``space`` (the space of its values; may be
None when the simulator's sensor space supplies it). Normalisation is
``(value - offset) / scale`` element-wise when ``scale`` or ``offset`` is
given, else the value as a float32 array. Sensor records (``SensorSchema``)
are Pydantic models of the same fields; unknown fields are kept.
"""
import math
from typing import Any, Optional, Union

import numpy as np
from pydantic import BaseModel, ConfigDict


def _space_from(obj):
    if obj is None:
        return None
    from vexor_core.spaces import Space, from_json

    return obj if isinstance(obj, Space) else from_json(obj)


# The 0-d float32 arrays of the plain numbers used as scales and offsets:
# every sensor value of every step is normalised, and making the array cost
# a third of the arithmetic. Read-only, so no result can alias them; a few
# hundred distinct numbers at most are kept. 0.0 and -0.0 are one key of a
# dict, so a negative zero is never kept (a scale of -0.0 divides to -inf).
_FACTORS: dict = {}


def _as_float32(factor):
    if (type(factor) is float or type(factor) is int) and (factor or math.copysign(1.0, factor) > 0):
        array = _FACTORS.get(factor)
        if array is None:
            if len(_FACTORS) >= 256:
                _FACTORS.clear()
            array = _FACTORS[factor] = np.asarray(factor, dtype=np.float32)
            array.flags.writeable = False
        return array
    return np.asarray(factor, dtype=np.float32)


def normalize(value, scale, offset):
    if isinstance(value, str):
        return value
    out = np.asarray(value, dtype=np.float32)
    if offset is not None:
        out = out - _as_float32(offset)
    if scale is not None:
        out = out / _as_float32(scale)
    return out


class Sensor:
    def __init__(self, name, space=None, scale=None, offset=None):
        if not isinstance(name, str) or not name:
            raise ValueError(f"a sensor needs a non-empty name, got {name!r}")
        self.name = name
        self.space = _space_from(space)
        self.scale = scale
        self.offset = offset

    def normalize_sample(self, value):
        return normalize(value, self.scale, self.offset)

    def get_name(self):
        return self.name

    def to_json(self):
        from vexor_core.spaces import to_json

        out = {"name": self.name, "space": None if self.space is None else to_json(self.space)}
        if self.scale is not None:
            out["scale"] = self.scale
        if self.offset is not None:
            out["offset"] = self.offset
        return out

    def __repr__(self):
        return f"Sensor({self.name!r})"


Number = Union[float, list]


class SensorSchema(BaseModel):
    """A sensor record. It also serves as a sensor: ``name``, ``space`` (the
    space's JSON object) and ``normalize_sample`` work as on ``Sensor``."""

    model_config = ConfigDict(extra="allow")

    name: str
    space: Optional[dict[str, Any]] = None
    scale: Optional[Number] = None
    offset: Optional[Number] = None

    @classmethod
    def from_json(cls, entry):
        """A record from a sensor's JSON object or its JSON text."""
        if isinstance(entry, (str, bytes)):
            return cls.model_validate_json(entry)
        return cls.model_validate(entry)

    @classmethod
    def from_sensor(cls, sensor):
        return cls.model_validate(sensor.to_json())

    def normalize_sample(self, value):
        return normalize(value, self.scale, self.offset)

    def to_sensor(self):
        return Sensor(self.name, self.space, self.scale, self.offset)
