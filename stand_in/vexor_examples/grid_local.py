"""The example grid task as an in-process simulator (protocol "local").

The network manager's local clients build it from the trainer
configuration's ``env.init`` ("sim": "vexor_examples.grid_local:GridLocalSim",
the other entries go to the constructor). ``reset()`` places the agent and
the target on two random free cells; ``step(action)`` moves the agent
(``vexor_examples.grid``: a move into the wall or off the grid leaves it in
place). Both return (sensors, info): the sensors "position" and "target",
and an info with the action mask of the new cell and, after a step, the
simulator's reward and "truncated" once ``max_steps`` steps were taken
without reaching the target.
"""
import random

import numpy as np

from vexor_core.spaces import Box, Dict
from vexor_examples import grid


class GridLocalSim:
    """The grid task in the trainer's own process. ``GridLocalSim(max_steps=25,
    seed=None)``; ``sensor_space`` is the space of the sensors it reports (a
    Dict of "position" and "target", each a Box of two numbers 0..4)."""

    def __init__(self, max_steps=25, seed=None):
        self.max_steps = int(max_steps)
        self.rng = random.Random(seed)
        self.sensor_space = Dict([("position", Box(0.0, grid.SIZE - 1.0, (2,))),
                                  ("target", Box(0.0, grid.SIZE - 1.0, (2,)))])
        self.position = self.target = None
        self.steps = 0

    def _sensors(self):
        return {"position": np.array(self.position, np.float32), "target": np.array(self.target, np.float32)}

    def reset(self):
        """Starts an episode on two random free cells. Returns (sensors,
        info): sensors {"position": float32 [x, y], "target": float32 [x,
        y]}, info {"action_mask": int8 array of the 4 moves, 1 allowed}."""
        self.position, self.target = self.rng.sample(grid.FREE_CELLS, 2)
        self.steps = 0
        return self._sensors(), {"action_mask": grid.action_mask(self.position)}

    def step(self, action):
        """Moves the agent (``action`` 0 up, 1 down, 2 left, 3 right; a
        blocked move leaves it in place). Returns (sensors, info) as
        ``reset`` does, the info also holding "reward" (the grid reward of
        the move) and "truncated" (True once ``max_steps`` steps were taken
        without reaching the target)."""
        reward, self.position, reached = grid.reward(self.position, int(action), self.target)
        self.steps += 1
        info = {"action_mask": grid.action_mask(self.position), "reward": reward,
                "truncated": not reached and self.steps >= self.max_steps}
        return self._sensors(), info
