"""The space classes: Gymnasium spaces that also know their flat width."""
import math

import gymnasium
import numpy as np


class Space(gymnasium.spaces.Space):
    """Base of the platform's spaces.

    ``size`` is the width of the space in a flat vector: the number of
    elements of a Box or MultiBinary sample, the number of choices of a
    Discrete space (one-hot), the sum of the choices of a MultiDiscrete space,
    and the sum of the parts of a Dict or Tuple space.
    """

    @property
    def size(self) -> int:
        shape = self.shape
        if shape is None:
            raise NotImplementedError(f"{type(self).__name__} has no flat width")
        return int(math.prod(shape))


class Box(gymnasium.spaces.Box, Space):
    pass


class Discrete(gymnasium.spaces.Discrete, Space):
    @property
    def size(self) -> int:
        return int(self.n)


class MultiBinary(gymnasium.spaces.MultiBinary, Space):
    pass


class MultiDiscrete(gymnasium.spaces.MultiDiscrete, Space):
    @property
    def size(self) -> int:
        return int(np.sum(self.nvec))


class Dict(gymnasium.spaces.Dict, Space):
    """Keys keep Gymnasium's order: sorted when built from a plain dictionary,
    as given when built from an ordered dictionary or a sequence of pairs."""

    @property
    def size(self) -> int:
        return int(sum(space.size for space in self.spaces.values()))

    @property
    def shape(self) -> tuple[int, ...]:
        return (self.size,)


class Tuple(gymnasium.spaces.Tuple, Space):
    @property
    def size(self) -> int:
        return int(sum(space.size for space in self.spaces))

    @property
    def shape(self) -> tuple[int, ...]:
        return (self.size,)
