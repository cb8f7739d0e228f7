"""Base class of a programmed controller: a skill that acts by rule.

``compute_action(sensors, previous_action)`` is the rule (subclasses must
define it). ``transform_sensors`` takes the sensors and an optional second
argument, so both ``transform_sensors(x)`` and ``transform_sensors(x, None)``
work. All operations are coroutines.
"""


class SkillController:
    sensor_names = None

    async def init(self):
        return None

    async def reset(self):
        return None

    async def filtered_sensor_space(self):
        return None if self.sensor_names is None else list(self.sensor_names)

    async def transform_sensors(self, sensors, previous_action=None):
        return sensors

    async def compute_action(self, sensors, previous_action=None):
        raise NotImplementedError(f"{type(self).__name__} does not define compute_action")
