"""A team on the grid of ``vexor_examples.grid``: several members walk to
their targets in one simulator, as a coordinated skill's members do.

``TeamGridSim(members, max_steps=8, seed=None)`` is an in-process simulator
(the network manager's "local" protocol names it in ``env_init["sim"]``):

- ``reset()`` -> (sensors, info): every member gets its own position and
  target, ``{member: {"position": [x, y], "target": [x, y]}}``;
- ``step(action)`` with ``{member: move}`` (a member without a move stands
  still) -> (sensors, reward, terminated, truncated, info): the reward is the sum of the members' grid rewards; the
  episode terminates when every member stands on its target or after
  ``max_steps`` steps (it is never truncated); info is ``{"step": n}``;
- ``sensor_space``: members by name, each a dictionary space of position
  and target; its ``reshape`` turns the sensors into that structure with
  float32 arrays.

``build_team_agent()`` builds the agent that goes with it: two learned grid
skills "north" and "south", the coordinated set "pair" of both and the
population "crowd" of two "north" members, coached by ``grid.TeamCoach``.
"""
import random

import numpy as np

from vexor_core import spaces as vs
from vexor_core.agent.agent import Agent
from vexor_core.agent.sensors.sensor import Sensor
from vexor_core.agent.skill.skill import Skill
from vexor_core.agent.skill.skill_coordinated import Population, SkillCoordinatedPopulation, SkillCoordinatedSet
from vexor_core.agent.skill.skill_teacher import SkillTeacher
from vexor_examples import grid

CELL = vs.Box(0.0, grid.SIZE - 1.0, (2,), np.float32)
MEMBER_SPACE = vs.Dict([("position", CELL), ("target", CELL)])


class TeamSensorSpace(vs.Dict):
    """The team's sensor space: members by name, each a Dict of "position"
    and "target"."""

    def reshape(self, sensors):
        """The sensors in this space's structure, with float32 arrays."""
        return {member: {key: np.asarray(sensors[member][key], dtype=np.float32) for key in space.spaces}
                for member, space in self.spaces.items()}


class TeamGridSim:
    """A team walking to its targets in one simulator (the module text).
    ``TeamGridSim(members, max_steps=8, seed=None)``."""

    def __init__(self, members, max_steps=8, seed=None):
        self.members = list(members)
        self.max_steps = int(max_steps)
        self.rng = random.Random(seed)
        self.sensor_space = TeamSensorSpace([(m, MEMBER_SPACE) for m in self.members])
        self.cells = {}
        self.steps = 0

    def _sensors(self):
        return {m: {"position": list(pos), "target": list(target)} for m, (pos, target) in self.cells.items()}

    def reset(self):
        """Starts an episode; returns (sensors, {}), sensors {member:
        {"position": [x, y], "target": [x, y]}}."""
        self.cells = {m: tuple(self.rng.sample(grid.FREE_CELLS, 2)) for m in self.members}
        self.steps = 0
        return self._sensors(), {}

    def step(self, action):
        """Moves each member by ``action`` ({member: move}); returns
        (sensors, reward, terminated, truncated, info) as the module text
        says."""
        total = 0.0
        for member, (position, target) in self.cells.items():
            move = action.get(member)
            if move is None or position == target:
                continue
            reward, position, _ = grid.reward(position, int(move), target)
            self.cells[member] = (position, target)
            total += reward
        self.steps += 1
        # The coordinated runners end an episode on the simulator's termination
        # only (never on its truncation), so the step limit terminates.
        terminated = self.steps >= self.max_steps or all(p == t for p, t in self.cells.values())
        return self._sensors(), total, terminated, False, {"step": self.steps}


class MemberTeacher(SkillTeacher):
    """A member's teacher: the grid reward of its own move, masked walls."""

    sensor_names = ("position", "target")

    async def compute_action_mask(self, vexor_obs, previous_action=None):
        """The moves allowed from the member's cell."""
        return grid.action_mask(grid.cell(vexor_obs["position"]))

    async def compute_reward(self, vexor_obs, action, sim_reward=0.0, return_individual=False):
        """The grid reward of the member's move; 0.0 once it stands on its
        target."""
        position, target = grid.cell(vexor_obs["position"]), grid.cell(vexor_obs["target"])
        r = 0.0 if position == target else grid.reward(position, int(action), target)[0]
        return (r, {}) if return_individual else r

    async def compute_success_criteria(self, vexor_obs, action):
        """True while the member stands on its target."""
        return grid.cell(vexor_obs["position"]) == grid.cell(vexor_obs["target"])

    async def compute_termination(self, vexor_obs, action):
        """Never: the team's episode ends by the simulator."""
        return False


def build_team_agent():
    """The team agent of the module text."""
    sensors = [Sensor("position", CELL, scale=4.0), Sensor("target", CELL, scale=4.0)]
    north = Skill("north", action_space=vs.Discrete(grid.N_ACTIONS), teacher=MemberTeacher,
                  sim_sensor_space=MEMBER_SPACE)
    south = Skill("south", action_space=vs.Discrete(grid.N_ACTIONS), teacher=MemberTeacher,
                  sim_sensor_space=MEMBER_SPACE)
    pair = SkillCoordinatedSet("pair", skills=[north, south], coach=grid.TeamCoach)
    crowd = SkillCoordinatedPopulation("crowd", populations=[Population("north", north, 2)], coach=grid.TeamCoach)
    return Agent("team_grid", skills=[north, south, pair, crowd], sensors=sensors)
