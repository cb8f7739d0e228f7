"""A small simulator client and teacher for the training environment.

The simulator is a walk on the cells 0..4: action 0 moves left, 1 stays, 2
moves right; the info's action mask forbids moving off either end. The
teacher observes the position, pays 1.0 for reaching the last cell (its
success) and a small step cost otherwise. Used through the stand-in
``VexorEnv`` so the validators run a real environment end to end.
"""
import numpy as np

from vexor_core.agent.skill.skill import Skill
from vexor_core.spaces import Discrete

CELLS = 5


class WalkSimClient:
    def __init__(self, start=0):
        self.start = start
        self.position = start
        self.steps = 0

    def _mask(self):
        return np.array([self.position > 0, True, self.position < CELLS - 1], dtype=np.int8)

    def _sensors(self):
        return np.array([self.position], dtype=np.float32)

    async def reset(self):
        self.position, self.steps = self.start, 0
        return self._sensors(), {"action_mask": self._mask()}

    async def step(self, action):
        self.position = int(np.clip(self.position + int(action) - 1, 0, CELLS - 1))
        self.steps += 1
        return self._sensors(), {"action_mask": self._mask(), "reward": 0.0}


class WalkSimMgr:
    """Hands out one simulator client per id."""

    def __init__(self):
        self.clients = {}

    def get_client(self, sim_id):
        return self.clients.setdefault(sim_id, WalkSimClient())


class WalkTeacher:
    async def transform_sensors(self, sensors, action):
        # Raw simulator sensors, or an observation this teacher made before.
        position = sensors["position"] if isinstance(sensors, dict) else sensors
        return {"position": np.asarray(position, dtype=np.float32)}

    async def compute_reward(self, obs, action, reward):
        return 1.0 if self._at_goal(obs) else -0.01

    async def compute_action_mask(self, obs, action):
        position = int(obs["position"][0]) if obs is not None else 0
        return np.array([position > 0, True, position < CELLS - 1], dtype=np.int8)

    async def compute_success_criteria(self, obs, action):
        return self._at_goal(obs)

    async def compute_termination(self, obs, action):
        return False

    async def transform_action(self, obs, action):
        return int(action)

    async def is_compute_done(self, obs, action):
        return self._at_goal(obs)

    @staticmethod
    def _at_goal(obs):
        return obs is not None and int(obs["position"][0]) == CELLS - 1


class WalkSkill(Skill):
    def __init__(self, name="walk"):
        super().__init__(name, action_space=Discrete(3))
        self.teacher = WalkTeacher()

    def get_teacher(self):
        return self.teacher


class EnvSetup:
    def __init__(self, skill, agent=None):
        self.skill = skill
        self.agent = agent


def make_walk_env(seed=0):
    from vexor_train.env.env import VexorEnv

    env = VexorEnv("run-1", WalkSimMgr(), "sim-1", EnvSetup(WalkSkill()))
    env.action_space.seed(seed)
    return env
