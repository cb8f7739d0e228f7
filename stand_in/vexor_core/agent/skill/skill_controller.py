"""Base class of a programmed controller: a skill that acts by rule.

``compute_action(sensors, previous_action)`` is the rule (subclasses must
define it). ``transform_sensors`` takes the sensors and an optional second
argument, so both ``transform_sensors(x)`` and ``transform_sensors(x, None)``
work. All operations are coroutines.
"""

from vexor_core.agent.skill.sensor_impl import SensorImplementation


class SkillController(SensorImplementation):
    async def compute_action(self, sensors, previous_action=None):
        raise NotImplementedError(f"{type(self).__name__} does not define compute_action")
