"""Stand-in of the platform's space library: Gymnasium spaces with the
platform's action-layout operations."""
from gymnasium import spaces as _gym

from .action_layout import ActionLayout, CompositeActionLayout

Space = _gym.Space


class Discrete(ActionLayout, _gym.Discrete):
    pass


class Box(ActionLayout, _gym.Box):
    pass


class MultiDiscrete(ActionLayout, _gym.MultiDiscrete):
    pass


class MultiBinary(ActionLayout, _gym.MultiBinary):
    pass


class Tuple(CompositeActionLayout, _gym.Tuple):
    pass


class Dict(CompositeActionLayout, _gym.Dict):
    pass


__all__ = ["Space", "Discrete", "Box", "MultiDiscrete", "MultiBinary", "Tuple", "Dict"]
