"""Option kinds the examples' parsers share: each refuses a value that would
fail (or quietly do nothing useful) only after Ray or a pipeline has started,
so that a wrong value is a usage error (status 2) before anything runs.

Standard library only: scripts/main.sh checks the main job's options with any
Python 3 before its set-up.
"""
import argparse
import math
import os

# Seeds go to NumPy's legacy seeding (below 2**32), with room for the offsets
# the examples add per simulator and for their evaluation.
SEED_MAX = 2**31 - 1


def whole(low, high=None):
    """An integer option of at least ``low`` (and at most ``high``)."""

    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid int value: {text!r}") from None
        if value < low or (high is not None and value > high):
            bound = f"at least {low}" if high is None else f"between {low} and {high}"
            raise argparse.ArgumentTypeError(f"must be {bound}, got {value}")
        return value

    parse.__name__ = "int"
    return parse


def number(positive=False):
    """A finite real option (greater than 0 with ``positive``)."""

    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"invalid float value: {text!r}") from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"must be a finite number, got {text}")
        if positive and value <= 0:
            raise argparse.ArgumentTypeError(f"must be greater than 0, got {text}")
        return value

    parse.__name__ = "float"
    return parse


seed = whole(0, SEED_MAX)


def trusted_folder_problem(folder):
    """Why ``folder`` cannot hold checkpoints a skill node is told to trust,
    or None: the node reads VEXOR_TRUSTED_CHECKPOINT_ROOTS as a
    ":"-separated list, so a folder holding ":" would be split and every
    model update refused."""
    absolute = os.path.realpath(folder)
    if ":" not in absolute:
        return None
    return (f"must not contain ':' ({absolute}): the skill node reads its trusted checkpoint folders from "
            "VEXOR_TRUSTED_CHECKPOINT_ROOTS, a ':'-separated list")
