"""Base class of a learned skill's teacher.

A teacher scores a skill's steps: it transforms the sensors the skill sees,
may restrict the actions (mask), and gives reward, success and termination.
Subclasses override what their task needs; the defaults restrict nothing,
reward nothing and never end an episode; ``is_compute_done`` (the
teacher's episode verdict) is true once the step succeeded or terminated. All operations are coroutines.
"""

from vexor_core.agent.skill.sensor_impl import SensorImplementation


class SkillTeacher(SensorImplementation):
    async def compute_action_mask(self, vexor_obs, previous_action=None):
        return None

    async def compute_reward(self, vexor_obs, action, sim_reward=0.0, return_individual=False):
        reward = float(sim_reward or 0.0)
        return (reward, {}) if return_individual else reward

    async def compute_success_criteria(self, vexor_obs, action):
        return False

    async def compute_termination(self, vexor_obs, action):
        return False

    async def is_compute_done(self, vexor_obs, action):
        if await self.compute_success_criteria(vexor_obs, action):
            return True
        return bool(await self.compute_termination(vexor_obs, action))

    async def transform_action(self, vexor_obs, action):
        return action
