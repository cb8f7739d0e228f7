"""What a teacher and a controller share: the life-cycle hooks and the view
of the sensors a skill's policy observes."""


class SensorImplementation:
    #: names of the sensors the skill's policy observes; None means all
    sensor_names = None

    async def init(self):
        return None

    async def reset(self):
        return None

    async def filtered_sensor_space(self):
        return None if self.sensor_names is None else list(self.sensor_names)

    async def transform_sensors(self, sensors, previous_action=None):
        return sensors
