"""The grid task: reach a target on a 5 x 5 grid with a wall.

Cells are (x, y), x to the right, y downwards. The wall fills x = 2 for
y = 1..3, so the middle column can only be crossed in the top or bottom row.
Actions: 0 up, 1 down, 2 left, 3 right. A move off the grid or into the wall
is masked (and, if taken anyway, leaves the agent where it is).

Rewards (teacher and simulator alike): +1 for reaching the target, else
0.1 x (shortest-path distance before - after) - 0.02, and -0.1 for a
blocked move. The shortest paths respect the wall, so the shaping never
misleads and PPO learns the task in a few thousand steps.
"""
import math
from collections import deque

import numpy as np

from vexor_core.agent.perceptor import Perceptor
from vexor_core.agent.skill.skill_coach import SkillCoach
from vexor_core.agent.skill.skill_controller import SkillController
from vexor_core.agent.skill.skill_teacher import SkillTeacher

SIZE = 5
WALLS = frozenset({(2, 1), (2, 2), (2, 3)})
MOVES = ((0, -1), (0, 1), (-1, 0), (1, 0))
N_ACTIONS = len(MOVES)
FREE_CELLS = tuple((x, y) for y in range(SIZE) for x in range(SIZE) if (x, y) not in WALLS)


def cell(value):
    """A cell from a sensor value (two numbers)."""
    # The teacher reads two cells for each of its scorings on every step: a
    # pair of numbers in an array is rounded as Python numbers (round() and
    # np.rint both round halves to even); round() refuses what is not a
    # finite real number, which then goes the NumPy way as anything else.
    if type(value) is np.ndarray and value.shape == (2,):
        x, y = value.tolist()
        try:
            return round(x), round(y)
        except (TypeError, ValueError, OverflowError):
            pass
    x, y = np.rint(np.asarray(value, dtype=np.float64).reshape(-1)[:2]).astype(int)
    return int(x), int(y)


def is_free(c):
    """True for a cell on the grid and outside the wall."""
    return 0 <= c[0] < SIZE and 0 <= c[1] < SIZE and c not in WALLS


def step_cell(c, action):
    """The cell that ``action`` leads to from ``c`` (``c`` itself when the
    move is blocked)."""
    dx, dy = MOVES[int(action)]
    nxt = (c[0] + dx, c[1] + dy)
    return nxt if is_free(nxt) else c


def _action_mask(c):
    return np.array([1 if is_free((c[0] + dx, c[1] + dy)) else 0 for dx, dy in MOVES], dtype=np.int8)


def action_mask(c):
    """The moves allowed from cell ``c``: an int8 array of 4, 1 for a move
    to a free cell, 0 for a move into the wall or off the grid."""
    # Asked by the simulator and the teacher on every step: a free cell's
    # mask is copied from a table (callers own the array they get).
    mask = _MASKS.get(c) if type(c) is tuple else None
    return _action_mask(c) if mask is None else mask.copy()


def _distances_to(target):
    dist = {target: 0}
    queue = deque([target])
    while queue:
        c = queue.popleft()
        for dx, dy in MOVES:
            n = (c[0] + dx, c[1] + dy)
            if is_free(n) and n not in dist:
                dist[n] = dist[c] + 1
                queue.append(n)
    return dist


_DISTANCES = {t: _distances_to(t) for t in FREE_CELLS}


def distance(a, b):
    """The number of moves on a shortest path from cell ``a`` to ``b``."""
    return _DISTANCES[b][a]


def reward(c, action, target):
    """(reward, next cell, reached) of taking ``action`` in cell ``c``."""
    # Between free cells, read from the table of every outcome (scored three
    # times a step by the teacher and once by the simulator).
    try:
        return _OUTCOMES[c, action, target]
    except (KeyError, TypeError):
        return _reward(c, action, target)


def _reward(c, action, target):
    nxt = step_cell(c, action)
    if nxt == target:
        return 1.0, nxt, True
    if nxt == c:
        return -0.1, nxt, False
    return 0.1 * (distance(c, target) - distance(nxt, target)) - 0.02, nxt, False


_MASKS = {c: _action_mask(c) for c in FREE_CELLS}
_OUTCOMES = {(c, a, t): _reward(c, a, t) for c in FREE_CELLS for a in range(N_ACTIONS) for t in FREE_CELLS}


def best_action(c, target):
    """An action along a shortest path (0 when already there)."""
    options = [a for a in range(N_ACTIONS) if step_cell(c, a) != c]
    return min(options, key=lambda a: distance(step_cell(c, a), target), default=0)


class GridTeacher(SkillTeacher):
    """Teacher of the grid skill: the policy sees position, target and the
    target offset; moves into walls are masked."""

    sensor_names = ("position", "target", "target_delta")

    async def compute_action_mask(self, vexor_obs, previous_action=None):
        """The moves allowed from the agent's cell (``action_mask``)."""
        return action_mask(cell(vexor_obs["position"]))

    @staticmethod
    def _score(vexor_obs, action):
        """(reward, reached) of a step; a step scored before any action was
        taken (no action) earns nothing and has reached the target only if
        the agent already stands on it."""
        here, target = cell(vexor_obs["position"]), cell(vexor_obs["target"])
        if action is None:
            return 0.0, here == target
        r, _, reached = reward(here, int(action), target)
        return r, reached

    async def compute_reward(self, vexor_obs, action, sim_reward=0.0, return_individual=False):
        """The grid reward of taking ``action`` from the agent's cell (the
        module text); 0.0 without an action."""
        r = self._score(vexor_obs, action)[0]
        return (r, {}) if return_individual else r

    async def compute_success_criteria(self, vexor_obs, action):
        """True when ``action`` reaches the target."""
        return self._score(vexor_obs, action)[1]

    async def compute_termination(self, vexor_obs, action):
        """True when ``action`` reaches the target (the episode ends there)."""
        return self._score(vexor_obs, action)[1]


class GreedyController(SkillController):
    """Walks a shortest path to the target."""

    async def compute_action(self, sensors, previous_action=None):
        """A move along a shortest path from "position" to "target"."""
        return best_action(cell(sensors["position"]), cell(sensors["target"]))


class SelectorTeacher(SkillTeacher):
    """Teacher of a selector over grid skills: rewards reaching the target."""

    async def compute_reward(self, vexor_obs, action, sim_reward=0.0, return_individual=False):
        """The simulator's reward of the step, as a float."""
        r = float(sim_reward or 0.0)
        return (r, {}) if return_individual else r


class TeamCoach(SkillCoach):
    """Coach of grid teams: a small bonus while every member has acted."""

    async def compute_reward(self, multi_sensors, action, multi_reward):
        """0.01 per member that acted (``action``: member -> move), 0.0 before
        the first step."""
        return 0.0 if action is None else 0.01 * len(action)


class TargetDelta(Perceptor):
    """The target's offset from the agent's position (target - position)."""

    async def compute(self, sensors):
        """target - position, a float32 array of 2."""
        return (np.asarray(sensors["target"], dtype=np.float32)
                - np.asarray(sensors["position"], dtype=np.float32))
