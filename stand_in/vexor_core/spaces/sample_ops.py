"""Sample operations of the stand-in spaces.

Flat observation layout (``flatten``/``flatten_sample``): a Box or
MultiBinary sample contributes its elements, a Discrete sample a one-hot
vector of ``n`` entries, a MultiDiscrete sample one one-hot vector per
component, a Dict or Tuple sample its members side by side (Dict members in
the space's own key order). Its width is the space's ``size``. The flat
space's bounds are [0, 1] for one-hot parts and unbounded for Box parts,
since sensor values are normalised before they are flattened.

Masks (``fit_mask``) are flat int8 arrays of 0/1 as wide as the space's
action mask space; a structured mask (dict or list per member) is laid out
member by member.
"""
import math
from collections.abc import Mapping

import numpy as np
from gymnasium import spaces as gym_spaces

_DISCRETE_KINDS = (gym_spaces.Discrete, gym_spaces.MultiDiscrete, gym_spaces.MultiBinary)
_FLOAT32 = np.dtype(np.float32)


def _members(space):
    if isinstance(space, gym_spaces.Dict):
        return list(space.spaces.items())
    return list(enumerate(space.spaces))


def _one_hot(index, n):
    out = np.zeros(int(n), dtype=np.float32)
    index = int(index)
    if not 0 <= index < n:
        raise ValueError(f"value {index} is outside the {n} choices of the space")
    out[index] = 1.0
    return out


def flatten_sample(space, sample):
    """One float32 vector of the space's flat width for ``sample``."""
    # Box first: it is the leaf of nearly every observation, flattened on
    # every environment step.
    if isinstance(space, (gym_spaces.Box, gym_spaces.MultiBinary)):
        values = np.asarray(sample, dtype=np.float32)
        width = math.prod(space.shape)
        if values.size != width:
            raise ValueError(f"a sample of {values.size} values does not fit a space of shape {space.shape}")
        return values.reshape(-1)
    if isinstance(space, gym_spaces.Discrete):
        return _one_hot(int(np.asarray(sample).reshape(-1)[0]) - int(space.start), space.n)
    if isinstance(space, gym_spaces.MultiDiscrete):
        values = np.asarray(sample).reshape(-1)
        nvec = np.asarray(space.nvec).reshape(-1)
        if values.size != nvec.size:
            raise ValueError(f"a MultiDiscrete sample needs {nvec.size} values, got {values.size}")
        parts = [_one_hot(v, n) for v, n in zip(values, nvec)]
        return np.concatenate(parts) if parts else np.zeros(0, np.float32)
    if isinstance(space, gym_spaces.Dict):
        # A plain dict skips the abstract-class check (slow for the usual case).
        if type(sample) is not dict and not isinstance(sample, Mapping):
            raise ValueError(f"a Dict sample must be a mapping, got {type(sample).__name__}")
        parts = []
        for key, member in space.spaces.items():
            if key not in sample:
                raise KeyError(f"sample has no entry {key!r} of the space")
            value = sample[key]
            # A float32 vector as wide as its one-dimensional Box is its own
            # flat form (the join copies it): every observation's members are.
            if type(value) is np.ndarray and value.dtype is _FLOAT32 and value.ndim == 1 \
                    and isinstance(member, gym_spaces.Box) and value.shape == member.shape:
                parts.append(value)
            else:
                parts.append(flatten_sample(member, value))
        return _joined(parts)
    if isinstance(space, gym_spaces.Tuple):
        if len(sample) != len(space.spaces):
            raise ValueError(f"a Tuple sample needs {len(space.spaces)} members, got {len(sample)}")
        return _joined([flatten_sample(member, sample[i]) for i, member in enumerate(space.spaces)])
    raise ValueError(f"{type(space).__name__} samples cannot be flattened")


def _joined(parts):
    # Every part is float32 already; a single part is copied so the result
    # never aliases the caller's sample.
    return np.concatenate(parts) if parts else np.zeros(0, np.float32)


def flat_bounds(space):
    """Lower and upper bounds of the flat layout of ``space``."""
    if isinstance(space, gym_spaces.Discrete):
        return np.zeros(space.n, np.float32), np.ones(space.n, np.float32)
    if isinstance(space, gym_spaces.MultiDiscrete):
        width = int(np.sum(space.nvec))
        return np.zeros(width, np.float32), np.ones(width, np.float32)
    if isinstance(space, gym_spaces.MultiBinary):
        width = int(np.prod(space.shape))
        return np.zeros(width, np.float32), np.ones(width, np.float32)
    if isinstance(space, gym_spaces.Box):
        return (np.asarray(space.low, np.float32).reshape(-1).copy(),
                np.asarray(space.high, np.float32).reshape(-1).copy())
    if isinstance(space, (gym_spaces.Dict, gym_spaces.Tuple)):
        lows, highs = [np.zeros(0, np.float32)], [np.zeros(0, np.float32)]
        for _, member in _members(space):
            low, high = flat_bounds(member)
            lows.append(low)
            highs.append(high)
        return np.concatenate(lows), np.concatenate(highs)
    raise ValueError(f"{type(space).__name__} has no flat layout")


def coerce_sample(space, value):
    """``value`` turned into a valid sample of ``space`` (clipped into range)."""
    if isinstance(space, gym_spaces.Discrete):
        v = int(np.asarray(value).reshape(-1)[0])
        return int(min(max(v, space.start), space.start + space.n - 1))
    if isinstance(space, gym_spaces.MultiDiscrete):
        v = np.asarray(value).astype(np.int64).reshape(space.shape)
        return np.clip(v, 0, np.asarray(space.nvec) - 1).astype(space.dtype)
    if isinstance(space, gym_spaces.MultiBinary):
        v = np.asarray(value).reshape(space.shape)
        return (v > 0).astype(space.dtype)
    if isinstance(space, gym_spaces.Box):
        v = np.asarray(value, dtype=np.float64).reshape(space.shape)
        return np.clip(v, space.low, space.high).astype(space.dtype)
    if isinstance(space, gym_spaces.Dict):
        if not isinstance(value, Mapping):
            raise ValueError(f"a Dict sample must be a mapping, got {type(value).__name__}")
        return {key: coerce_sample(member, value[key]) for key, member in space.spaces.items()}
    if isinstance(space, gym_spaces.Tuple):
        if len(value) != len(space.spaces):
            raise ValueError(f"a Tuple sample needs {len(space.spaces)} members, got {len(value)}")
        return tuple(coerce_sample(member, v) for member, v in zip(space.spaces, value))
    if isinstance(space, gym_spaces.Text):
        return str(value)
    raise ValueError(f"cannot coerce a sample of {type(space).__name__}")


def _map_nested(fn, value):
    if isinstance(value, Mapping):
        return {key: _map_nested(fn, v) for key, v in value.items()}
    if isinstance(value, tuple):
        return tuple(_map_nested(fn, v) for v in value)
    if isinstance(value, list):
        return [_map_nested(fn, v) for v in value]
    return fn(value)


def _expand(x):
    if hasattr(x, "unsqueeze"):  # a torch tensor
        return x.unsqueeze(0)
    return np.expand_dims(np.asarray(x), 0)


def expand_dims_of_batch(value):
    """``value`` with a leading batch dimension of one (arrays, tensors, and
    mappings or sequences of them)."""
    return _map_nested(_expand, value)


def unbatch_sample(space, value):
    """The first entry of a batch of one, as a sample of ``space``."""
    if isinstance(space, gym_spaces.Dict) and isinstance(value, Mapping):
        return {key: unbatch_sample(member, value[key]) for key, member in space.spaces.items()}
    if isinstance(space, gym_spaces.Tuple) and isinstance(value, (tuple, list)):
        return tuple(unbatch_sample(member, v) for member, v in zip(space.spaces, value))
    first = value[0]
    if hasattr(first, "detach"):
        first = first.detach().cpu().numpy()
    if isinstance(space, gym_spaces.Discrete):
        return int(np.asarray(first).reshape(-1)[0])
    return np.asarray(first)


def _mask_parts(space, mask):
    if isinstance(space, (gym_spaces.Dict, gym_spaces.Tuple)) and isinstance(mask, (Mapping, list, tuple)) \
            and not _is_flat_numbers(mask):
        parts = []
        for key, member in _members(space):
            parts.append(fit_mask(member, mask[key]))
        return np.concatenate(parts) if parts else np.zeros(0, np.int8)
    return None


def _is_flat_numbers(mask):
    if isinstance(mask, Mapping):
        return False
    return all(isinstance(v, (int, float, bool, np.number, np.bool_)) for v in mask)


def fit_mask(space, mask):
    """The mask as a flat int8 0/1 array as wide as the space's action mask."""
    width = space._mask_width()
    # An array is never a structured mask: every step's mask skips the checks.
    structured = None if type(mask) is np.ndarray else _mask_parts(space, mask)
    flat = structured if structured is not None else np.asarray(mask).reshape(-1)
    if flat.size != width:
        raise ValueError(f"a mask of {flat.size} entries does not fit an action mask of width {width}")
    # Bool and int8 are both one byte: the result is read as int8, not copied.
    # A number is nonzero exactly when its truth value is true, and the cast
    # costs a fraction of a comparison with a Python 0; other kinds compare.
    if flat.dtype.kind in "biufc":
        return flat.astype(np.bool_).view(np.int8)
    return (flat != 0).view(np.int8)


def has_only_discrete_subspaces(space):
    if isinstance(space, (gym_spaces.Dict, gym_spaces.Tuple)):
        return all(has_only_discrete_subspaces(member) for _, member in _members(space))
    return isinstance(space, _DISCRETE_KINDS)
