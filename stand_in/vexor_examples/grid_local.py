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
        self.position, self.target = self.rng.sample(grid.FREE_CELLS, 2)
        self.steps = 0
        return self._sensors(), {"action_mask": grid.action_mask(self.position)}

    def step(self, action):
        reward, self.position, reached = grid.reward(self.position, int(action), self.target)
        self.steps += 1
        info = {"action_mask": grid.action_mask(self.position), "reward": reward,
                "truncated": not reached and self.steps >= self.max_steps}
        return self._sensors(), info
