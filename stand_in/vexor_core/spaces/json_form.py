"""JSON form of spaces, and conversion of Gymnasium spaces.

The JSON object of a space names its kind under "type":

- {"type": "Box", "low": [...], "high": [...], "shape": [...], "dtype": "float32"}
  (``to_json`` writes the bounds as nested lists of the space's shape;
  ``from_json`` also takes single numbers, broadcast to "shape", and the
  texts "inf", "-inf", "Infinity", "-Infinity", "nan" for non-finite values;
  absent keys: low 0, high 1, shape [], dtype float32)
- {"type": "Discrete", "n": 4, "start": 0} (absent: n 2, start 0)
- {"type": "MultiDiscrete", "nvec": [3, 2], "dtype": "int64"} (absent: nvec [2, 2])
- {"type": "MultiBinary", "n": 3} (n a count or a shape list)
- {"type": "Tuple", "spaces": [ ...space objects... ]}
- {"type": "Dict", "spaces": {"key": space object, ...}} (member order kept)
- {"type": "Text", "max_length": 16, "min_length": 1}

``to_json`` writes non-finite bounds as Python floats, which Python's JSON
writer emits as the tokens Infinity / -Infinity / NaN.
"""
import json
import math

import gymnasium
import numpy as np
from gymnasium import spaces as gym_spaces

from vexor_core.spaces import classes

_NON_FINITE = {"inf": math.inf, "+inf": math.inf, "infinity": math.inf, "-inf": -math.inf,
               "-infinity": -math.inf, "nan": math.nan}


def _plain(value):
    return np.asarray(value).tolist()


def to_json(space):
    """The JSON object (a dict) of ``space``."""
    if isinstance(space, gym_spaces.Box):
        return {"type": "Box", "low": _plain(space.low), "high": _plain(space.high),
                "shape": list(space.shape), "dtype": np.dtype(space.dtype).name}
    if isinstance(space, gym_spaces.Discrete):
        return {"type": "Discrete", "n": int(space.n), "start": int(space.start)}
    if isinstance(space, gym_spaces.MultiDiscrete):
        return {"type": "MultiDiscrete", "nvec": _plain(space.nvec), "dtype": np.dtype(space.dtype).name}
    if isinstance(space, gym_spaces.MultiBinary):
        n = space.n
        return {"type": "MultiBinary", "n": int(n) if np.ndim(n) == 0 else _plain(n)}
    if isinstance(space, gym_spaces.Tuple):
        return {"type": "Tuple", "spaces": [to_json(s) for s in space.spaces]}
    if isinstance(space, gym_spaces.Dict):
        return {"type": "Dict", "spaces": {key: to_json(s) for key, s in space.spaces.items()}}
    if isinstance(space, gym_spaces.Text):
        return {"type": "Text", "max_length": int(space.max_length), "min_length": int(space.min_length)}
    raise ValueError(f"no JSON form for a space of type {type(space).__name__}")


def _number(value, where):
    if isinstance(value, str):
        key = value.strip().lower()
        if key not in _NON_FINITE:
            raise ValueError(f"{where}: {value!r} is not a number")
        return _NON_FINITE[key]
    if isinstance(value, list):
        return [_number(v, where) for v in value]
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ValueError(f"{where}: {value!r} is not a number")
    return value


def _dtype(name, where):
    try:
        return np.dtype(name)
    except TypeError as exc:
        raise ValueError(f"{where}: unknown dtype {name!r}") from exc


def from_json(obj, _where="space"):
    """A space of this library from its JSON object (a dict, or JSON text)."""
    if isinstance(obj, (str, bytes)):
        obj = json.loads(obj)
    if not isinstance(obj, dict):
        raise ValueError(f"{_where}: a space description must be a JSON object, got {type(obj).__name__}")
    kind = obj.get("type")
    if kind == "Box":
        dtype = _dtype(obj.get("dtype", "float32"), f"{_where}.dtype")
        shape = tuple(int(d) for d in obj.get("shape", ()) or ())
        low = np.asarray(_number(obj.get("low", 0), f"{_where}.low"), dtype=np.float64)
        high = np.asarray(_number(obj.get("high", 1), f"{_where}.high"), dtype=np.float64)
        if not shape:
            shape = np.broadcast_shapes(low.shape, high.shape)
        low, high = np.broadcast_to(low, shape), np.broadcast_to(high, shape)
        return classes.Box(low.astype(dtype), high.astype(dtype), shape, dtype)
    if kind == "Discrete":
        return classes.Discrete(int(obj.get("n", 2)), start=int(obj.get("start", 0)))
    if kind == "MultiDiscrete":
        return classes.MultiDiscrete(np.asarray(obj.get("nvec", [2, 2]), dtype=np.int64),
                                     dtype=_dtype(obj.get("dtype", "int64"), f"{_where}.dtype"))
    if kind == "MultiBinary":
        return classes.MultiBinary(obj.get("n", 1))
    if kind == "Tuple":
        members = obj.get("spaces", [])
        if not isinstance(members, list):
            raise ValueError(f"{_where}.spaces: a Tuple needs a list of spaces")
        return classes.Tuple([from_json(m, f"{_where}.spaces[{i}]") for i, m in enumerate(members)])
    if kind == "Dict":
        members = obj.get("spaces", {})
        if not isinstance(members, dict):
            raise ValueError(f"{_where}.spaces: a Dict needs an object of spaces")
        return classes.Dict([(key, from_json(m, f"{_where}.spaces.{key}")) for key, m in members.items()])
    if kind == "Text":
        return classes.Text(int(obj.get("max_length", 16)), min_length=int(obj.get("min_length", 1)))
    raise ValueError(f"{_where}.type: unknown space type {kind!r}")


def convert_to_vexor_space(space):
    """The space of this library equal to a Gymnasium ``space`` (the space
    itself when it already is one)."""
    if isinstance(space, classes.Space):
        return space
    if isinstance(space, gym_spaces.Box):
        return classes.Box(space.low, space.high, space.shape, space.dtype)
    if isinstance(space, gym_spaces.Discrete):
        return classes.Discrete(int(space.n), start=int(space.start))
    if isinstance(space, gym_spaces.MultiDiscrete):
        return classes.MultiDiscrete(space.nvec, dtype=space.dtype)
    if isinstance(space, gym_spaces.MultiBinary):
        return classes.MultiBinary(space.n)
    if isinstance(space, gym_spaces.Tuple):
        return classes.Tuple([convert_to_vexor_space(s) for s in space.spaces])
    if isinstance(space, gym_spaces.Dict):
        return classes.Dict([(key, convert_to_vexor_space(s)) for key, s in space.spaces.items()])
    if isinstance(space, gym_spaces.Text):
        return classes.Text(space.max_length, min_length=space.min_length, charset=space.character_set)
    if isinstance(space, gymnasium.Space):
        raise ValueError(f"cannot convert a {type(space).__name__} space")
    raise ValueError(f"not a space: {type(space).__name__}")
