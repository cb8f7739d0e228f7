"""Simulators for the evaluation tests, served the way the network manager
serves them: ``network_mgr.call_sim_mgr.remote(operation, ...)`` is awaited.

``GridSimClient`` runs the example grid task (``vexor_examples.grid``) in
this process: sensors ``position`` and ``target`` (two float32 numbers
each), four moves, termination on reaching the target, truncation after
``max_steps`` steps. Its render is a text picture of the grid, or an RGB
image (``render="rgb"``), or fails (``render="fail"``).

``SimPool`` hands out at most ``max_sims`` simulators at once, as a real
pool does; "release" hands one back. It remembers every request.
"""
import random

import numpy as np

from vexor_core.spaces import Box, Dict, Discrete
from vexor_examples import grid

SENSOR_SPACE = Dict([("position", Box(0.0, grid.SIZE - 1.0, (2,))), ("target", Box(0.0, grid.SIZE - 1.0, (2,)))])
ACTION_SPACE = Discrete(grid.N_ACTIONS)


class GridSimClient:
    def __init__(self, seed=0, max_steps=50, render="text", terminates=True):
        self.rng = random.Random(seed)
        self.max_steps = max_steps
        self.render = render
        self.terminates = terminates
        self.scenario = None
        self.steps_after_end = 0
        self.observations = []  # every observation handed out, in order
        self.ended = False

    def _obs(self):
        obs = {"position": np.array(self.position, np.float64), "target": np.array(self.target, np.float64)}
        self.observations.append({k: v.copy() for k, v in obs.items()})
        return obs

    async def set_scenario(self, scenario):
        self.scenario = scenario

    async def sensor_space_info(self):
        return SENSOR_SPACE

    async def action_space_info(self):
        return ACTION_SPACE

    async def reset(self):
        self.position, self.target = self.rng.sample(grid.FREE_CELLS, 2)
        self.step_count = 0
        self.ended = False
        return self._obs(), {}

    async def step(self, action):
        if self.ended:
            self.steps_after_end += 1
        _, self.position, reached = grid.reward(self.position, int(action), self.target)
        self.step_count += 1
        terminated = reached and self.terminates
        truncated = self.step_count >= self.max_steps
        self.ended = terminated or truncated
        return self._obs(), 0.0, terminated, truncated, {}

    async def get_render(self):
        if self.render == "fail":
            raise RuntimeError("no renderer")
        if self.render == "rgb":
            img = np.zeros((40, 60, 3), np.uint8)
            img[..., 0] = 200  # red in RGB order
            return img
        if self.render == "none":
            return None
        rows = []
        for y in range(grid.SIZE):
            rows.append("".join("A" if (x, y) == tuple(self.position) else "T" if (x, y) == tuple(self.target)
                                else "#" if (x, y) in grid.WALLS else "." for x in range(grid.SIZE)))
        return "\n".join(rows)


class _Remote:
    def __init__(self, pool):
        self.pool = pool

    def remote(self, operation, *args, **kwargs):
        return self.pool.call(operation, *args, **kwargs)


class SimPool:
    def __init__(self, max_sims=8, **client_settings):
        self.max_sims = max_sims
        self.client_settings = client_settings
        self.allocated = {}
        self.requests = []
        self.clients = []
        self.released = []
        self.call_sim_mgr = _Remote(self)

    async def call(self, operation, *args, **kwargs):
        if operation == "create_with_client":
            protocol = args[0]
            self.requests.append((protocol, dict(kwargs.get("env_init") or {})))
            if len(self.allocated) >= self.max_sims:
                raise RuntimeError(f"no free simulator: all {self.max_sims} are allocated")
            sim_id = f"sim-{len(self.requests)}"
            client = GridSimClient(seed=len(self.requests), **self.client_settings)
            self.allocated[sim_id] = client
            self.clients.append(client)
            return sim_id, client
        if operation == "release":
            (sim_id,) = args
            del self.allocated[sim_id]
            self.released.append(sim_id)
            return None
        raise ValueError(f"no operation {operation!r}")
