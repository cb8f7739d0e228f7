"""The example agents, loaded from their descriptions under examples/agents.

``load_example(name, remote_perceptors=True)`` marks every perceptor of the
description remote before loading it.
"""
import json
import pathlib

from vexor_core.agent.agent import Agent

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "agents"


def load_example(name="grid_agent", remote_perceptors=False):
    data = json.loads((EXAMPLES / f"{name}.json").read_text())
    if remote_perceptors:
        for entry in data.get("perceptors", []):
            entry["remote"] = True
    return Agent.from_json(data)
