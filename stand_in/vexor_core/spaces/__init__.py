"""Space library of the agent package (stand-in).

The platform's spaces are Gymnasium spaces, so RLlib and Gymnasium tooling
accept them unchanged; each also reports ``size``, its width in a flat
vector. Composite spaces (``Dict``, ``Tuple``) report the one-dimensional
``shape`` of that width, so their parts lie side by side in the last
dimension of a flat array. Leaf spaces keep Gymnasium's own ``shape`` (the
shape of one sample), which RLlib relies on for batches of actions.

Module functions: ``from_json``/``to_json`` (JSON form, see ``json_form``),
``convert_to_vexor_space`` (from Gymnasium spaces) and
``unflatten_action_batch`` (a batch of flat actions split per member).
"""
from vexor_core.spaces.classes import (
    Box,
    Dict,
    Discrete,
    MultiBinary,
    MultiDiscrete,
    Space,
    Text,
    Tuple,
)
from vexor_core.spaces.json_form import convert_to_vexor_space, from_json, to_json
from vexor_core.spaces.action_layout import unflatten_action_batch

__all__ = ["Space", "Box", "Discrete", "MultiBinary", "MultiDiscrete", "Dict", "Tuple", "Text",
           "from_json", "to_json", "convert_to_vexor_space", "unflatten_action_batch"]
