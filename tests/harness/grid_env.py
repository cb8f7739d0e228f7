"""The example grid task as a simulator client of the stand-in ``VexorEnv``.

``GridSimClient`` plays the example simulator's task (``vexor_examples.grid``:
5 x 5 grid, a wall, four moves, wall moves masked) in process, answering the
training environment's ``reset()``/``step(action)`` coroutines with the
sensors "position", "target" and "target_delta" and an info that carries the
action mask, the simulator's reward and the truncation verdict (after
``max_steps`` steps). The skill is the example agent's learned skill, taught
by the example's teacher.
"""
import random

import numpy as np

from vexor_core.agent.skill.skill import Skill
from vexor_core.spaces import Discrete
from vexor_examples import grid


class GridSimClient:
    def __init__(self, seed=0, max_steps=25):
        self.rng = random.Random(seed)
        self.max_steps = max_steps
        self.position = self.target = None
        self.steps = 0

    def _sensors(self):
        p, t = np.array(self.position, np.float32), np.array(self.target, np.float32)
        return {"position": p, "target": t, "target_delta": t - p}

    async def reset(self):
        self.position, self.target = self.rng.sample(grid.FREE_CELLS, 2)
        self.steps = 0
        return self._sensors(), {"action_mask": grid.action_mask(self.position)}

    async def step(self, action):
        reward, self.position, _ = grid.reward(self.position, int(action), self.target)
        self.steps += 1
        info = {"action_mask": grid.action_mask(self.position), "reward": reward,
                "truncated": self.steps >= self.max_steps}
        return self._sensors(), info


class GridSimMgr:
    """Hands out one simulator client per id."""

    def __init__(self, **client_options):
        self.client_options = client_options
        self.clients = {}

    def get_client(self, sim_id):
        return self.clients.setdefault(sim_id, GridSimClient(**self.client_options))


class EnvSetup:
    def __init__(self, skill, agent=None):
        self.skill = skill
        self.agent = agent


def make_grid_env(seed=0, max_steps=25):
    from vexor_train.env.env import VexorEnv

    skill = Skill("reach_target", action_space=Discrete(grid.N_ACTIONS), teacher=grid.GridTeacher)
    env = VexorEnv("run-1", GridSimMgr(seed=seed, max_steps=max_steps), "sim-1", EnvSetup(skill))
    env.action_space.seed(seed)
    return env
