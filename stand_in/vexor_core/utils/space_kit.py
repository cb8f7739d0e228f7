"""Core space utilities of the agent package (stand-in).

Plain NumPy: conversion of samples to arrays, combination of action masks,
flattening of nested samples into one vector, and mapping of policy actions
back into the range of their space. The training package adds tensor-aware
versions of these on top.
"""
from collections.abc import Mapping

import numpy as np

from vexor_core import spaces as vexor_spaces


def make_np_array(x, dtype=np.float32):
    """A new NumPy array of ``dtype`` holding the values of ``x`` (an array,
    a number, or a (nested) list or tuple of numbers)."""
    return np.array(x, dtype=dtype)


def combine_masks(mask1, mask2):
    """Element-wise product of two action masks of the same structure: an
    action stays allowed only where both masks allow it. Dictionaries,
    tuples and lists are combined part by part."""
    if isinstance(mask1, Mapping):
        if set(mask1.keys()) != set(mask2.keys()):
            raise ValueError(
                f"Cannot combine masks with keys {list(mask1.keys())} and {list(mask2.keys())}")
        return {key: combine_masks(mask1[key], mask2[key]) for key in mask1.keys()}
    if isinstance(mask1, (tuple, list)):
        if len(mask1) != len(mask2):
            raise ValueError(f"Cannot combine masks of lengths {len(mask1)} and {len(mask2)}")
        parts = [combine_masks(a, b) for a, b in zip(mask1, mask2)]
        return tuple(parts) if isinstance(mask1, tuple) else parts
    return np.multiply(np.asarray(mask1), np.asarray(mask2))


def _leaves(obj, out):
    if isinstance(obj, np.ndarray):
        out.append(obj.ravel())
    elif isinstance(obj, Mapping):
        for key in obj.keys():
            _leaves(obj[key], out)
    elif isinstance(obj, (tuple, list)):
        for item in obj:
            _leaves(item, out)
    elif isinstance(obj, (bool, int, float, np.generic)):
        out.append(np.asarray(obj).reshape(1))
    else:
        raise ValueError(f"Unsupported object type: {type(obj)}")


def flatten_object_numpy(obj):
    """One 1-d array of every number in ``obj`` (arrays, numbers, and
    dictionaries, tuples and lists of them), depth first, dictionaries in
    their own key order. Element types promote as NumPy concatenation does;
    nothing at all gives an empty float32 array."""
    pieces = []
    _leaves(obj, pieces)
    if not pieces:
        return np.zeros(0, dtype=np.float32)
    return np.concatenate(pieces)


def unsquash_action(action, space):
    """Maps a policy action (NumPy) back into the range and form of ``space``:
    a bounded Box action is read as lying in [-1, 1] and scaled to the box's
    bounds (then clipped), discrete actions become integers, composite spaces
    are handled part by part."""
    if isinstance(space, vexor_spaces.Box):
        action = np.asarray(action, dtype=np.float64)
        low = np.broadcast_to(space.low, space.shape).astype(np.float64)
        high = np.broadcast_to(space.high, space.shape).astype(np.float64)
        bounded = np.isfinite(low) & np.isfinite(high)
        scaled = low + (action + 1.0) * (high - low) / 2.0
        out = np.where(bounded, np.clip(scaled, low, high), action)
        return out.astype(space.dtype).reshape(space.shape)
    if isinstance(space, vexor_spaces.Discrete):
        return int(np.asarray(action).reshape(-1)[0])
    if isinstance(space, (vexor_spaces.MultiDiscrete, vexor_spaces.MultiBinary)):
        return np.asarray(action).astype(space.dtype).reshape(space.shape)
    if isinstance(space, vexor_spaces.Dict):
        return {key: unsquash_action(action[key], sub) for key, sub in space.spaces.items()}
    if isinstance(space, vexor_spaces.Tuple):
        return tuple(unsquash_action(a, sub) for a, sub in zip(action, space.spaces))
    return action
