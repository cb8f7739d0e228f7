"""Base class of a coach: the teacher of a coordinated set or population.

Actions and sensors are mappings from member name to the member's value.
The defaults pass actions through, give no group reward and never end.
"""


class SkillCoach:
    async def init(self):
        return None

    async def reset(self):
        return None

    async def transform_action(self, vexor_obs, action):
        return action

    async def compute_reward(self, multi_sensors, action, multi_reward):
        return 0.0

    async def compute_success_criteria(self, sim_sensors, action):
        return False

    async def is_compute_done(self, sim_sensors, action):
        return False
