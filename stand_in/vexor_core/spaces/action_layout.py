"""Action layout operations of the stand-in space classes.

Every space knows how many flat action values it occupies
(``flat_action_size``) and which mask permits every action
(``get_no_action_mask``: all ones, shaped like the space's action mask, one
array per leaf space, dictionaries and lists for composite spaces; None for a
space of another library, and for a composite space holding one);
composite spaces split a flat action back into member values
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
    # A composite space has a default mask only when every member has one.
    if isinstance(space, gym_spaces.Tuple):
        parts = [no_action_mask(s) for s in space.spaces]
        return None if any(p is None for p in parts) else parts
    if isinstance(space, gym_spaces.Dict):
        parts = {k: no_action_mask(s) for k, s in space.spaces.items()}
        return None if any(p is None for p in parts.values()) else parts
    width = getattr(space, "_mask_width", None)
    if width is None:
        return None
    return np.ones(width(), dtype=np.float32)


def _member_value(flat, space):
    if isinstance(space, gym_spaces.Discrete):
        return int(flat[0])
    if isinstance(space, (gym_spaces.Tuple, gym_spaces.Dict)):
        return unflatten(flat, space)
    return np.asarray(flat).reshape(space.shape)


def unflatten(flat, space):
    """Member values of a composite space from its flat action layout."""
    flat = np.asarray(flat).reshape(-1)
    is_dict = isinstance(space, gym_spaces.Dict)
    members = space.spaces.items() if is_dict else enumerate(space.spaces)
    out = {} if is_dict else []
    at = 0
    for key, member in members:
        width = flat_action_size(member)
        part = flat[at:at + width]
        if part.size != width:
            raise ValueError(f"a flat action of {flat.size} values is too short for the space")
        value = _member_value(part, member)
        if is_dict:
            out[key] = value
        else:
            out.append(value)
        at += width
    return out if is_dict else tuple(out)


class ActionLayout:
    """Mixin of every stand-in space."""

    def flat_action_size(self):
        return flat_action_size(self)

    def get_no_action_mask(self):
        return no_action_mask(self)


class CompositeActionLayout:
    """Mixin of the stand-in composite spaces (Tuple, Dict)."""

    def unflatten_sample(self, sample):
        return unflatten(sample, self)


def _batch_member(columns, space):
    if isinstance(space, gym_spaces.Discrete):
        return columns[:, 0]
    if isinstance(space, (gym_spaces.Tuple, gym_spaces.Dict)):
        return unflatten_action_batch(space, columns)[0]
    return columns.reshape((columns.shape[0],) + tuple(space.shape))


def unflatten_action_batch(action_space, actions):
    """Splits a batch of flat actions (N rows, array or tensor) into the
    structure of a Dict or Tuple ``action_space``: a mapping or tuple of
    per-member batches (a Discrete member one value per row, others their
    sample shape per row). Returns that structure and the list of the members'
    flat widths. Any other space gets the batch back unchanged."""
    if not isinstance(action_space, (gym_spaces.Tuple, gym_spaces.Dict)):
        return actions, [flat_action_size(action_space)]
    if actions.ndim == 1:
        actions = actions.reshape(-1, 1)
    is_dict = isinstance(action_space, gym_spaces.Dict)
    members = list(action_space.spaces.items()) if is_dict else list(enumerate(action_space.spaces))
    widths = [flat_action_size(member) for _, member in members]
    if sum(widths) != actions.shape[-1]:
        raise ValueError(f"a batch of {actions.shape[-1]} action columns does not fit a space of {sum(widths)}")
    out, at = {}, 0
    for (key, member), width in zip(members, widths):
        out[key] = _batch_member(actions[:, at:at + width], member)
        at += width
    return (out if is_dict else tuple(out[i] for i in range(len(members)))), widths
