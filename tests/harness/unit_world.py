"""A small agent for the skill runner unit: three sensors, a learned skill
with a recording teacher, a programmed controller and a selector over two
children. Built from the platform stand-in's skills, sensors and spaces."""
import types

import gymnasium as gym
import numpy as np

import vexor_core.spaces as vs
from vexor_core.agent.sensors import Sensor
from vexor_core.agent.skill.skill import Skill
from vexor_core.agent.skill.skill_selector import SkillSelector
from vexor_core.agent.skill.skill_teacher import SkillTeacher
from vexor_core.networking.config.skill_runner_context import SkillRunnerContext

N_ACTIONS = 4


def sensors():
    return [Sensor("pos", vs.Box(-10.0, 10.0, (2,), np.float32), scale=10.0),
            Sensor("vel", vs.Box(-1.0, 1.0, (1,), np.float32)),
            Sensor("goal", vs.Box(-10.0, 10.0, (2,), np.float32))]


def sim_sensor_space():
    return vs.Dict({s.name: s.space for s in sensors()})


def sample_sensors(pos=(1.0, 2.0), vel=(0.5,), goal=(3.0, 4.0)):
    return {"pos": np.asarray(pos, np.float32), "vel": np.asarray(vel, np.float32),
            "goal": np.asarray(goal, np.float32)}


class Teacher(SkillTeacher):
    """Observes pos and vel, forbids the last action, rewards action 1, gives
    the verdicts it is set to, and records what it is asked."""

    keys = ["pos", "vel"]
    mask = None  # None: the last action is forbidden
    success = False
    terminated = False
    instances = []

    def __init__(self):
        self.calls = []
        Teacher.instances.append(self)

    async def filtered_sensor_space(self):
        return list(self.keys)

    async def transform_sensors(self, sensors, previous_action=None):
        self.calls.append(("transform_sensors",))
        return dict(sensors)

    async def compute_action_mask(self, vexor_obs, previous_action=None):
        self.calls.append(("compute_action_mask", previous_action))
        if self.mask is not None:
            return self.mask
        m = np.ones(N_ACTIONS, np.int8)
        m[-1] = 0
        return m

    async def transform_action(self, vexor_obs, action):
        self.calls.append(("transform_action", action))
        return action

    async def compute_reward(self, vexor_obs, action, sim_reward=0.0, return_individual=False):
        self.calls.append(("compute_reward", action, sim_reward))
        return 1.0 if action == 1 else 0.0

    async def compute_success_criteria(self, vexor_obs, action):
        self.calls.append(("compute_success_criteria", action))
        return self.success

    async def compute_termination(self, vexor_obs, action):
        self.calls.append(("compute_termination", action))
        return self.terminated


class Controller:
    """Moves toward the goal along the first axis: 2.7 (coerced to 2)."""

    def __init__(self):
        self.calls = []

    async def filtered_sensor_space(self):
        return ["pos", "goal"]

    async def transform_sensors(self, sensors):
        self.calls.append(("transform_sensors", sorted(sensors)))
        return dict(sensors)

    async def compute_action(self, sensors, previous_action=None):
        self.calls.append(("compute_action", sorted(sensors), previous_action))
        return np.array([2.7])

    async def reset(self):
        self.calls.append(("reset",))


class Agent:
    def __init__(self, skills, sensor_list=None, skill_groups=()):
        self.sensors = sensors() if sensor_list is None else sensor_list
        self.skills = {s.get_name(): s for s in skills}
        self.skill_groups = list(skill_groups)

    def get_node_by_name(self, name):
        return self.skills.get(name)


def learned_skill(name="reach", teacher=Teacher, **kw):
    return Skill(name, vs.Discrete(N_ACTIONS), teacher=teacher, sim_sensor_space=sim_sensor_space(), **kw)


def controller_skill(name="drive", controller=Controller, **kw):
    return Skill(name, vs.Discrete(N_ACTIONS), controller=controller, sim_sensor_space=sim_sensor_space(), **kw)


def context(skill, agent=None, **kw):
    agent = agent if agent is not None else Agent([skill])
    return SkillRunnerContext(agent=agent, skill=skill, **kw)


def selector_world(checkpoint_uri):
    """A selector over a learned child ("reach", trained policy at
    ``checkpoint_uri``) and a controller child ("drive")."""
    reach = learned_skill("reach", checkpoint_uri=checkpoint_uri)
    drive = controller_skill("drive")
    top = SkillSelector("top", skills=["reach", "drive"], teacher=Teacher, sim_sensor_space=sim_sensor_space())
    agent = Agent([top, reach, drive])
    return agent, top


def gym_discrete(n):
    return gym.spaces.Discrete(n)


def namespace(**kw):
    return types.SimpleNamespace(**kw)


def export_policy(path, obs_width=3, n_actions=N_ACTIONS, hiddens=(16,), seed=0):
    """A ``TorchActionMask`` PPO policy for a flat observation of
    ``obs_width`` floats and ``n_actions`` masked actions, written by RLlib's
    ``Policy.export_checkpoint`` to ``path``; returns the live policy.
    Needs a running Ray."""
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    from vexor_train.model.skill_net import TorchActionMask

    obs = vs.Dict({"observation": vs.Box(-1e6, 1e6, (obs_width,), np.float32),
                   "action_mask": vs.Box(0, 1, (n_actions,), np.int8)})
    config = (
        PPOConfig()
        .environment(env=None, observation_space=obs, action_space=gym.spaces.Discrete(n_actions))
        .framework("torch")
        .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
        .rollouts(num_rollout_workers=0)
        .resources(num_learner_workers=0)
        .debugging(seed=seed)
        .rl_module(rl_module_spec=SingleAgentRLModuleSpec(
            module_class=TorchActionMask, model_config_dict={"fcnet_hiddens": list(hiddens)})))
    algo = config.build()
    policy = algo.get_policy()
    policy.export_checkpoint(str(path))
    algo.stop()
    return policy
