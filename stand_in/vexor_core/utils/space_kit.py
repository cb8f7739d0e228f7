"""Core space utilities of the agent package (stand-in).

Plain NumPy: conversion of samples to arrays, combination of action masks,
flattening of nested samples into one vector, and mapping of policy actions
back into the range of their space. The training package adds tensor-aware
versions of these on top.

Sensor conversion: the agent's sensor dictionary of a step holds, in this
order, every agent sensor the simulator reported (by name), each
perceptor's output (under the perceptor's name) and each skill-group
runner's action (under its skill's name). A sensor that is neither reported
nor computed is left out; ``filter_sample`` then gives None for a filter
that needs it. The full sensor space (``get_vexor_space_info``) is built the
same way: an agent sensor's space comes from the simulator's sensor space
when it names it, else from the sensor's own declared space.

``compute_selector_action_mask`` allows every child (the platform keeps no
selector rules of its own).
"""
import inspect
import types
from collections.abc import Mapping

import gymnasium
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
    if type(mask1) is np.ndarray and type(mask2) is np.ndarray:
        # Two arrays (every step's teacher and simulator masks): no
        # abstract-class checks.
        return np.multiply(mask1, mask2)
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
    """Maps a policy action (NumPy) back into the range and form of ``space``
    (the order ``(space, action)`` is accepted as well):
    a bounded Box action is read as lying in [-1, 1] and scaled to the box's
    bounds (then clipped), discrete actions become integers, composite spaces
    are handled part by part."""
    if isinstance(action, gymnasium.Space) and not isinstance(space, gymnasium.Space):
        action, space = space, action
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


def _space_of(obj, where):
    if obj is None or isinstance(obj, vexor_spaces.Space):
        return obj
    if isinstance(obj, Mapping) and "type" in obj:
        return vexor_spaces.from_json(dict(obj), where)
    return vexor_spaces.convert_to_vexor_space(obj)


def _members_of(space):
    if space is None:
        return {}
    space = _space_of(space, "sim_sensor_space")
    if not isinstance(space, vexor_spaces.Dict):
        raise ValueError(f"a sensor space must be a Dict space, got {type(space).__name__}")
    return dict(space.spaces)


async def get_vexor_space_info(sim_sensor_space, agent_sensors, perceptors, skill_group_skill_runners):
    """The agent's full sensor space for a skill (a Dict space by sensor name)."""
    sim_members = _members_of(sim_sensor_space)
    pairs, names = [], set()
    for sensor in agent_sensors or []:
        space = sim_members.get(sensor.name, getattr(sensor, "space", None))
        if space is None:
            raise ValueError(f"sensor {sensor.name!r}: neither the simulator's sensor space nor the sensor "
                             "itself gives its space")
        pairs.append((sensor.name, _space_of(space, f"sensor {sensor.name!r}")))
        names.add(sensor.name)
    for perceptor in perceptors or []:
        if perceptor.name in names:
            continue
        if perceptor.space is None:
            raise ValueError(f"perceptor {perceptor.name!r}: no output space")
        pairs.append((perceptor.name, _space_of(perceptor.space, f"perceptor {perceptor.name!r}")))
        names.add(perceptor.name)
    for runner in skill_group_skill_runners or []:
        name = runner.get_skill_name()
        if name not in names:
            pairs.append((name, _space_of(runner.get_action_space(), f"skill {name!r}")))
            names.add(name)
    return vexor_spaces.Dict(pairs)


async def convert_sim_sensors_to_vexor_sensors(sim_sensors, sim_sensor_space, agent_sensors, perceptors,
                                               skill_group_skill_runners, already_vexor_format=False):
    """The step's sensors in the agent's form (see the module text). With
    ``already_vexor_format`` the sensors arrive converted (perceptors already
    run elsewhere) and only skill-group actions are added."""
    # A plain dict (every step's sensors) skips the abstract-class check.
    if type(sim_sensors) is not dict and not isinstance(sim_sensors, Mapping):
        raise TypeError(f"sensors must be a mapping, got {type(sim_sensors).__name__}")
    if already_vexor_format:
        sensors = dict(sim_sensors)
    else:
        sensors = {s.name: sim_sensors[s.name] for s in agent_sensors or [] if s.name in sim_sensors}
        for perceptor in perceptors or []:
            value = perceptor.compute({**sim_sensors, **sensors})
            if type(value) is types.CoroutineType or inspect.isawaitable(value):
                value = await value
            sensors[perceptor.name] = value
    for runner in skill_group_skill_runners or []:
        sensors[runner.get_skill_name()] = await runner._execute(sim_sensors)
    return sensors


def filter_space(space, filter_keys):
    """The Dict ``space`` restricted to ``filter_keys``, in that order (all of
    it when no keys are given)."""
    if not filter_keys:
        return space
    members = dict(space.spaces)
    missing = [key for key in filter_keys if key not in members]
    if missing:
        raise KeyError(f"sensor space has no sensors {missing}; it has {list(members)}")
    return vexor_spaces.Dict([(key, members[key]) for key in filter_keys])


def filter_sample(sample, filter_keys):
    """The entries of ``sample`` named by ``filter_keys`` (in that order), or
    None when the sample is missing or lacks one of them."""
    if sample is None:
        return None
    if not filter_keys:
        return dict(sample)
    if type(sample) is dict:
        # A plain dict has no default for a missing key: one pass, every step.
        try:
            return {key: sample[key] for key in filter_keys}
        except KeyError:
            return None
    if any(key not in sample for key in filter_keys):
        return None
    return {key: sample[key] for key in filter_keys}


def compute_selector_action_mask(previous_action, skill):
    """The selector's own mask over its children: every child allowed."""
    return np.ones(len(skill.get_children()), dtype=np.int8)


def _convert_value_to_gym_space(value):
    """A space describing one value: a ``Discrete`` of ``value + 1`` actions
    for a non-negative integer, a float ``Box`` of the value's shape for
    numbers and numeric arrays, and dictionaries, tuples and lists of such
    values part by part (a list of plain numbers is one ``Box``)."""
    if isinstance(value, bool):
        return vexor_spaces.Discrete(2)
    if isinstance(value, (int, np.integer)):
        if value < 0:
            raise ValueError(f"Cannot describe the negative integer {value} as a discrete space")
        return vexor_spaces.Discrete(max(int(value) + 1, 2))
    if isinstance(value, Mapping):
        return vexor_spaces.Dict({k: _convert_value_to_gym_space(v) for k, v in value.items()})
    if isinstance(value, (list, tuple)) and any(isinstance(v, (Mapping, list, tuple)) for v in value):
        return vexor_spaces.Tuple([_convert_value_to_gym_space(v) for v in value])
    array = np.asarray(value, dtype=np.float32)
    if array.dtype == object:
        raise TypeError(f"Cannot describe a value of type {type(value).__name__} as a space")
    return vexor_spaces.Box(low=-np.inf, high=np.inf, shape=array.shape, dtype=np.float32)
