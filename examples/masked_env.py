"""A small environment whose observations carry an action mask.

Each step shows a target action as a one-hot vector and a mask of allowed
actions (the target is always allowed). Choosing the target earns 1, any
other allowed action 0. Choosing a masked action is a fault of the policy:
by default the environment raises, so a training run that ever samples a
forbidden action fails; with ``strict=False`` it is counted instead
(``masked_actions``) and rewarded -1.

The observation space is the platform's dictionary space with the entries
"observation" (float32) and "action_mask" (int8, 1 = allowed), the layout
that ``TorchActionMask`` reads.

    env_config = {"n_actions": 4, "episode_len": 16, "strict": True, "seed": None}
"""
import gymnasium as gym
import numpy as np
from ray.rllib.env.multi_agent_env import MultiAgentEnv

from vexor_core import spaces as vexor_spaces


class MaskedEnv(gym.Env):
    def __init__(self, config=None):
        config = dict(config or {})
        self.n_actions = int(config.get("n_actions", 4))
        self.episode_len = int(config.get("episode_len", 16))
        self.strict = bool(config.get("strict", True))
        if self.n_actions < 2:
            raise ValueError(f"n_actions must be at least 2, got {self.n_actions}")
        self.action_space = gym.spaces.Discrete(self.n_actions)
        self.observation_space = vexor_spaces.Dict({
            "observation": gym.spaces.Box(0.0, 1.0, (self.n_actions,), np.float32),
            "action_mask": gym.spaces.Box(0, 1, (self.n_actions,), np.int8),
        })
        self._rng = np.random.default_rng(config.get("seed"))
        self.masked_actions = 0
        self.actions_taken = 0
        self._t = 0
        self._target = 0
        self._mask = np.ones(self.n_actions, np.int8)

    def _observe(self):
        self._target = int(self._rng.integers(self.n_actions))
        mask = (self._rng.random(self.n_actions) < 0.5).astype(np.int8)
        mask[self._target] = 1
        self._mask = mask
        onehot = np.zeros(self.n_actions, np.float32)
        onehot[self._target] = 1.0
        return {"observation": onehot, "action_mask": mask.copy()}

    def sample_allowed_action(self):
        """A random action that the current mask allows."""
        return int(self.action_space.sample(mask=self._mask.copy()))

    def reset(self, *, seed=None, options=None):
        if seed is not None:
            self._rng = np.random.default_rng(seed)
        self._t = 0
        return self._observe(), {}

    def step(self, action):
        action = int(action)
        self.actions_taken += 1
        if self._mask[action] == 0:
            self.masked_actions += 1
            if self.strict:
                raise ValueError(f"Masked action {action} chosen; allowed: {np.flatnonzero(self._mask).tolist()}")
            reward = -1.0
        else:
            reward = 1.0 if action == self._target else 0.0
        self._t += 1
        truncated = self._t >= self.episode_len
        return self._observe(), reward, False, truncated, {}


class MaskedMultiAgentEnv(MultiAgentEnv):
    """Several independent ``MaskedEnv`` agents stepping together.

        env_config = {"agents": ["nav-0", "nav-fast-0"], ...MaskedEnv options}

    Every agent shares the spaces of ``MaskedEnv``; an episode ends for all
    agents together.
    """

    def __init__(self, config=None):
        config = dict(config or {})
        self._agent_ids = list(config.pop("agents", ["agent-0", "agent-1"]))
        super().__init__()
        seed = config.pop("seed", None)
        self.envs = {aid: MaskedEnv(dict(config, seed=None if seed is None else seed + i))
                     for i, aid in enumerate(self._agent_ids)}
        first = next(iter(self.envs.values()))
        self.single_observation_space = first.observation_space
        self.single_action_space = first.action_space
        self.observation_space = gym.spaces.Dict({aid: first.observation_space for aid in self._agent_ids})
        self.action_space = gym.spaces.Dict({aid: first.action_space for aid in self._agent_ids})
        self._obs_space_in_preferred_format = True
        self._action_space_in_preferred_format = True

    @property
    def masked_actions(self):
        return sum(env.masked_actions for env in self.envs.values())

    def reset(self, *, seed=None, options=None):
        obs = {}
        for i, (aid, env) in enumerate(self.envs.items()):
            obs[aid], _ = env.reset(seed=None if seed is None else seed + i)
        return obs, {}

    def action_space_sample(self, agent_ids=None):
        """Random allowed actions under the agents' current masks."""
        ids = self._agent_ids if agent_ids is None else agent_ids
        return {aid: self.envs[aid].sample_allowed_action() for aid in ids}

    def step(self, action_dict):
        obs, rewards, terminated, truncated = {}, {}, {}, {}
        for aid, action in action_dict.items():
            obs[aid], rewards[aid], terminated[aid], truncated[aid], _ = self.envs[aid].step(action)
        terminated["__all__"] = all(terminated.values())
        truncated["__all__"] = all(truncated.values())
        return obs, rewards, terminated, truncated, {}
