"""Space library of the agent package (stand-in).

The platform's spaces are Gymnasium spaces, so RLlib and Gymnasium tooling
accept them unchanged; each also reports ``size``, its width in a flat
vector. Composite spaces (``Dict``, ``Tuple``) report the one-dimensional
``shape`` of that width, so their parts lie side by side in the last
dimension of a flat array. Leaf spaces keep Gymnasium's own ``shape`` (the
shape of one sample), which RLlib relies on for batches of actions.
"""
from vexor_core.spaces.classes import (
    Box,
    Dict,
    Discrete,
    MultiBinary,
    MultiDiscrete,
    Space,
    Tuple,
)

__all__ = ["Space", "Box", "Discrete", "MultiBinary", "MultiDiscrete", "Dict", "Tuple"]
