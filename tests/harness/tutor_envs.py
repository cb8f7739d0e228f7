"""A small multi-agent environment for the coordinated tutors' tests.

Registered as "zantrel", it builds its members from the coordinated skill in
the tutor's env_config (one agent per name of get_skill_names()). Each agent
sees a one-hot target among three actions (masked observation dictionary)
and earns 1.0 for choosing it, so the policies can learn within a few
iterations. It carries the members the tutor's curriculum and probes read:
env_setup_vexor (with the skill), agent, get_success_rate, reset_success_rate,
get_task and set_task.
"""
import types

import gymnasium as gym
import numpy as np
from ray.rllib.env.multi_agent_env import MultiAgentEnv
from vexor_core import spaces as vexor_spaces

N_ACTIONS = 3
EPISODE_LEN = 6


def policy_observation_space():
    # the platform's dictionary space: the masking module reads its members
    return vexor_spaces.Dict({
        "observation": gym.spaces.Box(0.0, 1.0, (N_ACTIONS,), np.float32),
        "action_mask": gym.spaces.Box(0.0, 1.0, (N_ACTIONS,), np.float32),
    })


def member_names(skill):
    """The agent ids of a coordinated skill: a set's child names, a
    population's "<population>-<n>" members."""
    if hasattr(skill, "get_skill_names"):
        return list(skill.get_skill_names())
    if hasattr(skill, "populations"):
        return [f"{p.get_name()}-{i}" for p in skill.populations for i in range(1, p.get_amount() + 1)]
    return list(skill.get_children())


class TeamEnv(MultiAgentEnv):
    def __init__(self, env_config):
        super().__init__()
        record = (env_config or {}).get("zantrel", {})
        self.env_setup_vexor = types.SimpleNamespace(**record)
        self.agent = record.get("agent")
        skill = record["skill"]
        self.agent_ids = member_names(skill)
        self._agent_ids = set(self.agent_ids)
        self.observation_space = policy_observation_space()
        self.action_space = gym.spaces.Discrete(N_ACTIONS)
        self.rng = np.random.default_rng(0)
        self.successes = 0
        self.task = None
        self.t = 0

    # curriculum hooks
    def get_success_rate(self):
        return float(self.successes)

    def reset_success_rate(self):
        self.successes = 0

    def get_task(self):
        return self.task

    def set_task(self, task):
        self.task = task

    def _obs(self):
        self.targets = {a: int(self.rng.integers(N_ACTIONS)) for a in self.agent_ids}
        mask = np.ones(N_ACTIONS, np.float32)
        return {a: {"observation": np.eye(N_ACTIONS, dtype=np.float32)[t], "action_mask": mask}
                for a, t in self.targets.items()}

    def reset(self, *, seed=None, options=None):
        if seed is not None:
            self.rng = np.random.default_rng(seed)
        self.t = 0
        return self._obs(), {}

    def step(self, actions):
        rewards = {a: float(int(actions[a]) == self.targets[a]) for a in actions}
        self.successes += int(all(r == 1.0 for r in rewards.values()))
        self.t += 1
        done = self.t >= EPISODE_LEN
        obs = self._obs()
        return (obs, rewards, {"__all__": done}, {"__all__": False}, {})


def make_env(env_config):
    return TeamEnv(env_config)
