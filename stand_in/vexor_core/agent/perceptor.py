"""Perceptors: computed sensors. A perceptor turns a step's simulator
sensors into one more sensor value, named like the perceptor.

``Perceptor`` is both the declaration an agent holds (name, implementation
reference, output space, configuration) and the base class of
implementations: ``get_impl_cls_instance()`` makes the working instance,
whose coroutine ``compute(sensors)`` gives the value (``sensors`` holds the
simulator's sensors and the agent sensors converted so far) and whose
``reset()`` starts a new episode.
"""
from typing import Any, Optional

from pydantic import BaseModel, ConfigDict, Field

from vexor_core.utils.impl_ref import impl_ref_text, resolve_impl


class Perceptor:
    def __init__(self, name, impl=None, space=None, config=None, remote=False):
        from vexor_core.agent.sensors.sensor import _space_from

        if not isinstance(name, str) or not name:
            raise ValueError(f"a perceptor needs a non-empty name, got {name!r}")
        self.name = name
        self.impl = impl
        self.space = _space_from(space)
        self.config = dict(config or {})
        self.remote = bool(remote)

    def get_name(self):
        return self.name

    def is_remote(self):
        return self.remote

    def get_impl_cls(self):
        return resolve_impl(self.impl, f"perceptor {self.name!r}: impl") if self.impl is not None else type(self)

    def get_impl_cls_instance(self):
        return self.get_impl_cls()(self.name, self.impl, self.space, self.config)

    async def reset(self):
        return None

    async def compute(self, sensors):
        raise NotImplementedError(f"{type(self).__name__} does not define compute")

    def to_json(self):
        from vexor_core.spaces import to_json

        entry = {"name": self.name, "impl": impl_ref_text(self.impl),
                 "space": None if self.space is None else to_json(self.space), "config": dict(self.config)}
        if self.remote:
            entry["remote"] = True
        return entry

    def __repr__(self):
        return f"Perceptor({self.name!r})"


class PerceptorSchema(BaseModel):
    model_config = ConfigDict(extra="allow")

    name: str
    impl: str
    space: Optional[dict[str, Any]] = None
    config: dict[str, Any] = Field(default_factory=dict)

    @classmethod
    def from_perceptor(cls, perceptor):
        return cls.model_validate(perceptor.to_json())

    def to_perceptor(self):
        return Perceptor(self.name, self.impl, self.space, self.config, remote=bool((self.model_extra or {}).get("remote", False)))
