"""Action layout operations shared by the stand-in space classes.

Every space of the library knows how many flat action values it occupies
(``flat_action_size``), which mask permits every action (``get_no_action_mask``,
one slot per discrete choice, two per box element, one per multi-binary bit),
and composite spaces split a flat action back into member values
(``unflatten_sample``).
"""
import numpy as np
from gymnasium import spaces as gym_spaces


def flat_action_size(space):
    if isinstance(space, gym_spaces.Discrete):
        return 1
    if isinstance(space, gym_spaces.MultiDiscrete):
        return int(np.asarray(space.nvec).size)
    if isinstance(space, (gym_spaces.Box, gym_spaces.MultiBinary)):
        return int(np.prod(space.shape, dtype=np.int64))
    if isinstance(space, gym_spaces.Tuple):
        return sum(flat_action_size(s) for s in space.spaces)
    if isinstance(space, gym_spaces.Dict):
        return sum(flat_action_size(s) for s in space.spaces.values())
    raise TypeError(f"no flat action layout for {type(space).__name__}")


def no_action_mask(space):
    if isinstance(space, gym_spaces.Discrete):
        return np.ones(int(space.n), dtype=np.float32)
    if isinstance(space, gym_spaces.MultiDiscrete):
        return np.ones(int(np.asarray(space.nvec).sum()), dtype=np.float32)
    if isinstance(space, gym_spaces.Box):
        return np.ones(2 * int(np.prod(space.shape, dtype=np.int64)), dtype=np.float32)
    if isinstance(space, gym_spaces.MultiBinary):
        return np.ones(int(np.prod(space.shape, dtype=np.int64)), dtype=np.float32)
    if isinstance(space, gym_spaces.Tuple):
        return [no_action_mask(s) for s in space.spaces]
    if isinstance(space, gym_spaces.Dict):
        return {k: no_action_mask(s) for k, s in space.spaces.items()}
    return None


def member_value(flat, space):
    """The value of one member space from its slice of a flat action."""
    if isinstance(space, gym_spaces.Discrete):
        return int(flat[0])
    if isinstance(space, (gym_spaces.Tuple, gym_spaces.Dict)):
        return unflatten(flat, space)
    return np.asarray(flat).reshape(space.shape)


def unflatten(flat, space):
    flat = np.asarray(flat).reshape(-1)
    members = space.spaces.items() if isinstance(space, gym_spaces.Dict) else enumerate(space.spaces)
    out = {} if isinstance(space, gym_spaces.Dict) else []
    at = 0
    for key, member in members:
        width = flat_action_size(member)
        part = flat[at:at + width]
        if part.size != width:
            raise ValueError(f"flat action of {flat.size} values is too short for the space")
        value = member_value(part, member)
        if isinstance(out, dict):
            out[key] = value
        else:
            out.append(value)
        at += width
    return out if isinstance(out, dict) else tuple(out)


class ActionLayout:
    """Mixin of the stand-in space classes."""

    def flat_action_size(self):
        return flat_action_size(self)

    def get_no_action_mask(self):
        return no_action_mask(self)


class CompositeActionLayout(ActionLayout):
    """Mixin of the stand-in composite spaces (Tuple, Dict)."""

    def unflatten_sample(self, sample):
        return unflatten(sample, self)
