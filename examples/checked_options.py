"""Option kinds the examples' parsers share: each refuses a value that would
fail (or quietly do nothing useful) only after Ray or a pipeline has started,
so that a wrong value is a usage error (status 2) before anything runs.

Standard library only: scripts/main.sh checks the main job's options with any
Python 3 before its set-up.
"""
import argparse
import json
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


def skill_problem(agent_path, skill):
    """Why ``skill`` of the agent description at ``agent_path`` cannot be
    trained, or None: the file is unreadable, is not a JSON object, or names
    no such skill. The description's other fields are checked where it is
    loaded."""
    try:
        with open(agent_path, encoding="utf-8") as fh:
            data = json.load(fh)
    except OSError as exc:
        return f"--agent {agent_path}: cannot read it: {exc.strerror or exc}"
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        return f"--agent {agent_path}: not a JSON agent description: {exc}"
    if not isinstance(data, dict):
        return f"--agent {agent_path}: not a JSON agent description: must be a JSON object"
    names = []
    for section in ("skills", "skill_selectors", "skills_coordinated"):
        entries = data.get(section)
        for entry in entries if isinstance(entries, list) else ():
            if isinstance(entry, dict) and isinstance(entry.get("name"), str):
                names.append(entry["name"])
    if skill in names:
        return None
    return f"--skill {skill!r} is not in the agent {agent_path} (its skills: {', '.join(names) or 'none'})"


def program_problem(option, path):
    """Why the program at ``path``, given with ``option``, cannot be run by
    Python, or None: it cannot be read."""
    try:
        with open(path, "rb"):
            pass
    except OSError as exc:
        return f"{option} {path}: cannot read it: {exc.strerror or exc}"
    return None


def new_folder_problem(folder, earlier):
    """Why ``folder`` cannot take a new run, or None once it exists: it cannot
    be made, or it holds any of the names in ``earlier`` (what an earlier
    run wrote there)."""
    found = sorted(name for name in earlier if os.path.lexists(os.path.join(folder, name)))
    if found:
        return (f"--out {os.path.abspath(folder)} holds an earlier run ({', '.join(found)}); a run never writes "
                "into another's folder: choose a new or empty one")
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as exc:
        return f"--out {os.path.abspath(folder)}: cannot make this folder: {exc.strerror or exc}"
    return None
