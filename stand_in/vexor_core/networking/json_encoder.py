"""JSON encoder of the agent package's stream messages (stand-in): plain JSON
plus the NumPy values that observations, masks and actions carry."""
import json

import numpy as np


class JsonEncoder(json.JSONEncoder):
    """Encodes NumPy arrays as lists and NumPy scalars as numbers; other
    values as the standard encoder does."""

    def default(self, o):
        if isinstance(o, np.ndarray):
            return o.tolist()
        if isinstance(o, np.generic):
            return o.item()
        if isinstance(o, (set, frozenset)):
            return list(o)
        return super().default(o)
