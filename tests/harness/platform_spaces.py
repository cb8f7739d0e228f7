"""What the PPO tutor's tests need of the agent package's space library and
the stand-in does not have yet: ``convert_to_vexor_space``, ``Text``,
``Space.flatten()`` and ``unflatten_action_batch``. ``fill_in(monkeypatch)``
adds only the names that are missing, so the stand-in's own versions win once
it has them.
"""
import gymnasium
import numpy as np
import vexor_core.spaces as z


def _flatten(self):
    flat = gymnasium.spaces.flatten_space(self)
    return z.Box(flat.low, flat.high, flat.shape, flat.dtype)


def _convert(space):
    if isinstance(space, z.Space):
        return space
    g = gymnasium.spaces
    if isinstance(space, g.Box):
        return z.Box(space.low, space.high, space.shape, space.dtype)
    if isinstance(space, g.Discrete):
        return z.Discrete(int(space.n), start=int(space.start))
    if isinstance(space, g.MultiDiscrete):
        return z.MultiDiscrete(space.nvec)
    if isinstance(space, g.MultiBinary):
        return z.MultiBinary(space.n)
    if isinstance(space, g.Dict):
        return z.Dict([(k, _convert(v)) for k, v in space.spaces.items()])
    if isinstance(space, g.Tuple):
        return z.Tuple([_convert(s) for s in space.spaces])
    if isinstance(space, g.Text):
        return _text_class()(space.max_length)
    raise ValueError(f"cannot convert {space!r}")


def _unflatten_action_batch(space, actions):
    """Splits a batch of flat actions (N x width) into the members of a Dict or
    Tuple action space: a dict or tuple of N x member-width tensors."""
    parts, start = [], 0
    members = list(space.spaces.items()) if isinstance(space, gymnasium.spaces.Dict) else list(enumerate(space.spaces))
    for key, member in members:
        width = 1 if isinstance(member, gymnasium.spaces.Discrete) else int(np.prod(member.shape))
        parts.append((key, actions[..., start:start + width]))
        start += width
    if isinstance(space, gymnasium.spaces.Dict):
        return dict(parts), None
    return tuple(p for _, p in parts), None


_TEXT = None


def _text_class():
    global _TEXT
    if _TEXT is None:
        _TEXT = type("Text", (gymnasium.spaces.Text, z.Space), {"__module__": "vexor_core.spaces"})
    return _TEXT


def fill_in(monkeypatch):
    if not hasattr(z, "Text"):
        monkeypatch.setattr(z, "Text", _text_class(), raising=False)
    if not hasattr(z.Space, "flatten"):
        monkeypatch.setattr(z.Space, "flatten", _flatten, raising=False)
    if not hasattr(z, "convert_to_vexor_space"):
        monkeypatch.setattr(z, "convert_to_vexor_space", _convert, raising=False)
    if not hasattr(z, "unflatten_action_batch"):
        monkeypatch.setattr(z, "unflatten_action_batch", _unflatten_action_batch, raising=False)
