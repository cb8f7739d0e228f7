"""The reading of a recorded action given as text, written out step by step
in Python: the reference the replay module's parser is checked against, and
the baseline its benchmark measures."""
import ast
import re

import numpy as np


def parse_text_action(text):
    stripped = text.strip()
    try:
        lit = ast.literal_eval(stripped)
    except (SyntaxError, ValueError, TypeError):
        pass
    else:
        if isinstance(lit, (list, tuple)):
            return np.asarray(lit, dtype=np.float32)
        if isinstance(lit, (int, float)) and not isinstance(lit, bool):
            return lit
    if stripped.startswith("[") and stripped.endswith("]"):
        inner = stripped[1:-1].strip()
        if not inner:
            return np.asarray([], dtype=np.float32)
        return np.asarray([float(p) for p in re.split(r"[\s,]+", inner) if p], dtype=np.float32)
    try:
        return float(stripped)
    except ValueError:
        return text
