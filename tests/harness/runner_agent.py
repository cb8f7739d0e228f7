"""A small agent for the runner tests, built on the platform stand-in.

Two sensors (position and goal on a 9x9 grid, normalised by 4), a learned
skills "reach" and "chase" (four moves; the teacher forbids move 3 and
scores the distance to the goal), a controller skill "home" (always move
2), a learned selector "pick" and a programmed selector "route" over
"reach" and "home", a coordinated set "team" of "reach" and "chase" and a
population "swarm" of two "reach" members.

Runners that neither train nor validate load their policy through
`skill_net.create_model_from_skill`; here that gives a small, freshly
initialised `TorchActionMask` for the skill's action space.
"""
import numpy as np
import torch
from ray.rllib.algorithms.ppo.ppo_catalog import PPOCatalog
from ray.rllib.core.rl_module.rl_module import RLModuleConfig

from vexor_core import spaces as vs
from vexor_core.agent.agent import Agent
from vexor_core.agent.sensors.sensor import Sensor
from vexor_core.agent.skill.skill import Skill
from vexor_core.agent.skill.skill_coach import SkillCoach
from vexor_core.agent.skill.skill_controller import SkillController
from vexor_core.agent.skill.skill_coordinated import Population, SkillCoordinatedPopulation, SkillCoordinatedSet
from vexor_core.agent.skill.skill_selector import SkillSelector
from vexor_core.agent.skill.skill_teacher import SkillTeacher
from vexor_core.agent.skill_group import SkillGroup
from vexor_core.networking.config.skill_runner_context import SkillRunnerContext
from vexor_train.model import skill_net

BOX = vs.Box(-4.0, 4.0, (2,), np.float32)
SIM_SPACE = vs.Dict({"position": BOX, "goal": BOX})


def sensors(position=(0.0, 0.0), goal=(2.0, 1.0)):
    return {"position": np.array(position, np.float32), "goal": np.array(goal, np.float32)}


def distance(vexor_obs):
    return float(np.abs(np.asarray(vexor_obs["position"]) - np.asarray(vexor_obs["goal"])).sum())


class ReachTeacher(SkillTeacher):
    """Forbids move 3; reward: minus the distance; success on the goal."""

    mask = (1, 1, 1, 0)

    async def compute_action_mask(self, vexor_obs, previous_action=None):
        return np.array(self.mask, np.int8)

    async def compute_reward(self, vexor_obs, action, sim_reward=0.0, return_individual=False):
        reward = -distance(vexor_obs)
        return (reward, {"reach": reward}) if return_individual else reward

    async def compute_success_criteria(self, vexor_obs, action):
        return distance(vexor_obs) == 0.0

    async def compute_termination(self, vexor_obs, action):
        return distance(vexor_obs) == 0.0


class PickTeacher(SkillTeacher):
    """A selector's teacher: no mask of its own, reward 1 per step."""

    async def compute_reward(self, vexor_obs, action, sim_reward=0.0, return_individual=False):
        return 1


class HomeController(SkillController):
    async def compute_action(self, sensors, previous_action=None):
        return 2


class RouteController(SkillController):
    """Chooses a child by the x coordinate: "home" (1) right of 0, else "reach" (0)."""

    async def compute_action(self, sensors, previous_action=None):
        return 1 if float(sensors["position"][0]) > 0 else 0


class TeamCoach(SkillCoach):
    """Adds 0.5 to every member's reward; done when every member stands on its goal."""

    async def transform_action(self, vexor_obs, action):
        return {name: ("coached", a) for name, a in action.items()}

    async def compute_reward(self, multi_sensors, action, multi_reward):
        return 0.5

    async def compute_success_criteria(self, sim_sensors, action):
        return all(distance(s) == 0.0 for s in sim_sensors.values())

    async def is_compute_done(self, sim_sensors, action):
        return all(distance(s) == 0.0 for s in sim_sensors.values())


class AfterReachController(SkillController):
    """Runs after "reach" in a skill group: the move after the one "reach" chose."""

    async def compute_action(self, sensors, previous_action=None):
        return (int(sensors["reach"]) + 1) % 4


def build_group_agent():
    """"reach" followed by the controller "after" in a skill group."""
    sensor_list = [Sensor("position", BOX, scale=4.0), Sensor("goal", BOX, scale=4.0)]
    reach = Skill("reach", action_space=vs.Discrete(4), teacher=ReachTeacher, sim_sensor_space=SIM_SPACE)
    after = Skill("after", action_space=vs.Discrete(4), controller=AfterReachController, sim_sensor_space=SIM_SPACE)
    return Agent("grouped", skills=[reach, after], sensors=sensor_list, skill_groups=[SkillGroup([reach, after])])


def build_agent(pick_action_space=vs.Discrete(5)):
    sensor_list = [Sensor("position", BOX, scale=4.0), Sensor("goal", BOX, scale=4.0)]
    reach = Skill("reach", action_space=vs.Discrete(4), teacher=ReachTeacher, sim_sensor_space=SIM_SPACE)
    chase = Skill("chase", action_space=vs.Discrete(4), teacher=ReachTeacher, sim_sensor_space=SIM_SPACE)
    home = Skill("home", action_space=vs.Discrete(4), controller=HomeController, sim_sensor_space=SIM_SPACE)
    # The selector's stored space predates its children (five choices for two children).
    pick = SkillSelector("pick", skills=["reach", "home"], action_space=pick_action_space, teacher=PickTeacher,
                         sim_sensor_space=SIM_SPACE)
    route = SkillSelector("route", skills=["reach", "home"], action_space=vs.Discrete(2), controller=RouteController,
                          sim_sensor_space=SIM_SPACE)
    team = SkillCoordinatedSet("team", skills=[reach, chase], coach=TeamCoach)
    swarm = SkillCoordinatedPopulation("swarm", populations=[Population("drones", reach, 2)], coach=TeamCoach)
    return Agent("grid", skills=[reach, chase, home, pick, route, team, swarm], sensors=sensor_list)


def fresh_policy(skill, is_coordinated_population=False, width=4, hidden=8):
    """A small untrained action-mask module for the skill's current action space
    (``width`` observed features, one hidden layer of ``hidden`` units)."""
    action_space = skill.get_action_space()
    observation = vs.Dict({"observation": vs.Box(-np.inf, np.inf, (width,), np.float32),
                           "action_mask": action_space.get_action_mask_space()})
    config = RLModuleConfig(observation_space=observation, action_space=action_space,
                            model_config_dict={"fcnet_hiddens": [hidden]}, catalog_class=PPOCatalog)
    return skill_net.TorchActionMask(config)


def context(agent, skill_name, **fields):
    return SkillRunnerContext(agent=agent, skill=agent.get_node_by_name(skill_name), **fields)


def records(telemetry, category=None, sub=None):
    return [r for r in telemetry
            if (category is None or r["category"] == category) and (sub is None or r["category_sub"] == sub)]
