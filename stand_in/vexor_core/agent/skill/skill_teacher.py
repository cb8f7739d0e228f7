"""Base class of a learned skill's teacher.

A teacher scores a skill's steps: it transforms the sensors the skill sees,
may restrict the actions (mask), and gives reward, success and termination.
Subclasses override what their task needs; the defaults restrict nothing,
reward nothing and never end an episode; ``is_compute_done`` (the
teacher's episode verdict) is true once the step succeeded or terminated. All operations are coroutines.

On every step the skill's runner gives the teacher ``vexor_obs``, the step's
sensors by name in the agent's form (the agent's sensors the simulator
reported, each perceptor's output, after ``transform_sensors``), and
``action``, the action the policy takes from them (None where no action
was taken yet).
"""

from vexor_core.agent.skill.sensor_impl import SensorImplementation


class SkillTeacher(SensorImplementation):
    """A teacher that restricts nothing, rewards nothing (but the simulator's
    reward) and never ends an episode; subclass it and override what the
    task needs."""

    async def compute_action_mask(self, vexor_obs, previous_action=None):
        """The actions allowed from ``vexor_obs``: one entry per action of the
        skill's action space, 1 allowed and 0 forbidden (a list or an int8
        array), or None for no restriction. Combined with the simulator's
        mask (an action is allowed when both allow it)."""
        return None

    async def compute_reward(self, vexor_obs, action, sim_reward=0.0, return_individual=False):
        """The reward (a float) of taking ``action`` from ``vexor_obs``;
        ``sim_reward`` is what the simulator reported for the step. With
        ``return_individual`` a pair (reward, {part: value}). This reward,
        not the simulator's, is what training maximises."""
        reward = float(sim_reward or 0.0)
        return (reward, {}) if return_individual else reward

    async def compute_success_criteria(self, vexor_obs, action):
        """True when the step reached the skill's goal; it ends the episode."""
        return False

    async def compute_termination(self, vexor_obs, action):
        """True when the episode must end at this step (success or failure)."""
        return False

    async def is_compute_done(self, vexor_obs, action):
        """The teacher's episode verdict: the step succeeded or terminated."""
        if await self.compute_success_criteria(vexor_obs, action):
            return True
        return bool(await self.compute_termination(vexor_obs, action))

    async def transform_action(self, vexor_obs, action):
        """The action sent to the simulator for the policy's ``action``
        (unchanged by default)."""
        return action
