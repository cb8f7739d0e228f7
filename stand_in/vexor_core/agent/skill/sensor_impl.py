"""What a teacher and a controller share: the life-cycle hooks and the view
of the sensors a skill's policy observes."""


class SensorImplementation:
    """The hooks a teacher and a controller share. ``sensor_names`` (a class
    attribute) names the sensors the skill's policy observes, in order; their
    values, each normalised by its agent sensor, are flattened one after
    another into the policy's observation."""

    #: names of the sensors the skill's policy observes; None means all
    sensor_names = None

    async def init(self):
        """Called once, before the first episode."""
        return None

    async def reset(self):
        """Called at the start of every episode."""
        return None

    async def filtered_sensor_space(self):
        """The names of the sensors the policy observes (``sensor_names``),
        or None for every sensor."""
        return None if self.sensor_names is None else list(self.sensor_names)

    async def transform_sensors(self, sensors, previous_action=None):
        """The step's sensors (by name) as the policy and the scoring see
        them; unchanged by default. May add sensors computed from others."""
        return sensors
