"""The space classes: Gymnasium spaces that also know their flat width."""
import math

import gymnasium
import numpy as np

from vexor_core.spaces import sample_ops
from vexor_core.spaces.action_layout import ActionLayout, CompositeActionLayout, unflatten


class Space(ActionLayout, gymnasium.spaces.Space):
    """Base of the platform's spaces.

    ``size`` is the width of the space in a flat vector: the number of
    elements of a Box or MultiBinary sample, the number of choices of a
    Discrete space (one-hot), the sum of the choices of a MultiDiscrete space,
    and the sum of the parts of a Dict or Tuple space.

    Besides Gymnasium's ``sample`` and ``contains``, every space offers the
    sample operations of ``sample_ops`` (flat layout, coercion, batching,
    masks) and ``to_json`` (the JSON form of ``json_form``).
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

    def flatten(self):
        """The flat float32 Box of the vectors ``flatten_sample`` makes."""
        low, high = sample_ops.flat_bounds(self)
        return Box(low, high, low.shape, np.float32)

    def flatten_sample(self, sample):
        return sample_ops.flatten_sample(self, sample)

    def unflatten_sample(self, flat):
        """A sample from its flat action layout (one value per Discrete)."""
        if isinstance(self, (gymnasium.spaces.Dict, gymnasium.spaces.Tuple)):
            return unflatten(flat, self)
        return unflatten(flat, Tuple([self]))[0]

    def coerce_sample(self, value):
        return sample_ops.coerce_sample(self, value)

    def expand_dims_of_batch(self, value):
        return sample_ops.expand_dims_of_batch(value)

    def unbatch_sample(self, value):
        return sample_ops.unbatch_sample(self, value)

    def fit_mask(self, mask):
        return sample_ops.fit_mask(self, mask)

    def has_only_discrete_subspaces(self):
        return sample_ops.has_only_discrete_subspaces(self)

    def to_json(self):
        from vexor_core.spaces.json_form import to_json

        return to_json(self)


def _mask_width_of(space) -> int:
    if not isinstance(space, Space):
        raise NotImplementedError(f"{type(space).__name__} is not a platform space and has no action mask")
    return space._mask_width()


_all_true = np.logical_and.reduce


# Up to this many elements, a sample of the box's own dtype is compared as
# Python numbers: three NumPy calls cost more than the loop.
_FEW = 16


class Box(gymnasium.spaces.Box, Space):
    def contains(self, x) -> bool:
        # Gymnasium's test in fewer NumPy calls: every observation is tested,
        # and np.all's Python wrapper cost more than the comparisons.
        if not isinstance(x, np.ndarray):
            return super().contains(x)
        dtype = self.dtype
        same = x.dtype is dtype or x.dtype == dtype
        if not ((same or np.can_cast(x.dtype, dtype)) and x.shape == self.shape):
            return False
        if same and x.size <= _FEW and dtype.kind in "biuf":
            # tolist() gives each element exactly (a Python int or double), so
            # these comparisons agree with NumPy's in the dtype, NaN included.
            # The bounds are read now: a caller may change them in place.
            low, high = self.low, self.high
            if x.ndim != 1:
                x, low, high = x.ravel(), low.ravel(), high.ravel()
            for value, lo, hi in zip(x.tolist(), low.tolist(), high.tolist()):
                if not lo <= value <= hi:
                    return False
            return True
        return bool(_all_true((x >= self.low) & (x <= self.high), axis=None))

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


class Text(gymnasium.spaces.Text, Space):
    """Text values; no flat layout and no action mask."""

    @property
    def size(self) -> int:
        raise NotImplementedError("Text has no flat width")

    def get_no_action_mask(self):
        return None


class Dict(gymnasium.spaces.Dict, Space, CompositeActionLayout):
    """Keys keep Gymnasium's order: sorted when built from a plain dictionary,
    as given when built from an ordered dictionary or a sequence of pairs."""

    def contains(self, x) -> bool:
        # Gymnasium's test, asking each member directly.
        if not (isinstance(x, dict) and x.keys() == self.spaces.keys()):
            return False
        for key, space in self.spaces.items():
            if not space.contains(x[key]):
                return False
        return True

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
