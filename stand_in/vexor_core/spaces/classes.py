"""The space classes: Gymnasium spaces that also know their flat width."""
import math

import gymnasium
import numpy as np

from vexor_core.spaces.action_layout import ActionLayout, CompositeActionLayout


class Space(ActionLayout, gymnasium.spaces.Space):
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

    def get_action_mask_space(self):
        """The space of the action mask of this (action) space: a flat Box of
        0/1 int8 entries, one per maskable choice. Its width is n for a
        Discrete space, twice the element count for a Box (one entry per
        bound), the element count for a MultiBinary space, the sum of the
        choices for a MultiDiscrete space and the sum over the parts of a Dict
        or Tuple."""
        return Box(0, 1, (self._mask_width(),), np.int8)

    def _mask_width(self) -> int:
        raise NotImplementedError(f"{type(self).__name__} has no action mask")


def _mask_width_of(space) -> int:
    if not isinstance(space, Space):
        raise NotImplementedError(f"{type(space).__name__} is not a platform space and has no action mask")
    return space._mask_width()


class Box(gymnasium.spaces.Box, Space):
    def _mask_width(self) -> int:
        return 2 * int(math.prod(self.shape))


class Discrete(gymnasium.spaces.Discrete, Space):
    @property
    def size(self) -> int:
        return int(self.n)

    def _mask_width(self) -> int:
        return int(self.n)


class MultiBinary(gymnasium.spaces.MultiBinary, Space):
    def _mask_width(self) -> int:
        return int(math.prod(self.shape))


class MultiDiscrete(gymnasium.spaces.MultiDiscrete, Space):
    @property
    def size(self) -> int:
        return int(np.sum(self.nvec))

    def _mask_width(self) -> int:
        return int(np.sum(self.nvec))


class Dict(gymnasium.spaces.Dict, Space, CompositeActionLayout):
    """Keys keep Gymnasium's order: sorted when built from a plain dictionary,
    as given when built from an ordered dictionary or a sequence of pairs."""

    @property
    def size(self) -> int:
        return int(sum(space.size for space in self.spaces.values()))

    def _mask_width(self) -> int:
        return sum(_mask_width_of(space) for space in self.spaces.values())

    @property
    def shape(self) -> tuple[int, ...]:
        return (self.size,)


class Tuple(gymnasium.spaces.Tuple, Space, CompositeActionLayout):
    @property
    def size(self) -> int:
        return int(sum(space.size for space in self.spaces))

    def _mask_width(self) -> int:
        return sum(_mask_width_of(space) for space in self.spaces)

    @property
    def shape(self) -> tuple[int, ...]:
        return (self.size,)
