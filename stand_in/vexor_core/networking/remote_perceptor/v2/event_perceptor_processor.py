"""The perceptor node's event processor: turns simulator observations into
the agent's sensors.

``EventPerceptorProcessor(sensors=, perceptor_impls=, redis_url=,
input_topic=, output_topic=, consumer_group=)``; then ``init``, ``connect``,
``start`` (see ``StreamProcessor``; 256 handlers in flight at most).

``sensors``: sensor records or their dictionaries; ``perceptor_impls``:
perceptor records (``PerceptorSchema``) or their dictionaries. ``init``
builds the sensors and a working instance of every perceptor.

An observation entry (type "observation", or no type, with "sensors") is
republished on the output stream unchanged except for "sensors", which holds
the agent's sensors: every agent sensor the simulator reported and every
perceptor's output (``space_kit.convert_sim_sensors_to_vexor_sensors``). The
first observation of an episode (step 0) resets the perceptors first. Every
other entry (for instance the skill node's control messages, when they are
sent through this node) is passed on unchanged. A failed observation is
logged and not passed on.
"""
import logging

from vexor_core.agent.perceptor import Perceptor, PerceptorSchema
from vexor_core.agent.sensors.sensor import SensorSchema
from vexor_core.networking.stream_processor import StreamProcessor
from vexor_core.utils import space_kit

logger = logging.getLogger(__name__)


def _sensor(entry, i):
    if isinstance(entry, dict):
        return SensorSchema.model_validate(entry)
    if hasattr(entry, "name") and hasattr(entry, "normalize_sample"):
        return entry
    raise ValueError(f"sensors[{i}]: not a sensor record: {entry!r}")


def _perceptor(entry, i):
    if isinstance(entry, dict):
        entry = PerceptorSchema.model_validate(entry)
    if isinstance(entry, PerceptorSchema):
        entry = entry.to_perceptor()
    if not isinstance(entry, Perceptor):
        raise ValueError(f"perceptor_impls[{i}]: not a perceptor record: {entry!r}")
    return entry.get_impl_cls_instance()


class EventPerceptorProcessor(StreamProcessor):
    def __init__(self, *, sensors, perceptor_impls, redis_url, input_topic, output_topic, consumer_group):
        super().__init__(redis_url=redis_url, input_topic=input_topic, output_topic=output_topic,
                         consumer_group=consumer_group)
        self.sensor_entries = list(sensors or [])
        self.perceptor_entries = list(perceptor_impls or [])
        self.sensors = []
        self.perceptors = []

    async def init(self):
        self.sensors = [_sensor(entry, i) for i, entry in enumerate(self.sensor_entries)]
        self.perceptors = [_perceptor(entry, i) for i, entry in enumerate(self.perceptor_entries)]

    async def process_message(self, message):
        data = message.data
        if not (data.get("type") in (None, "observation") and "sensors" in data):
            await self.publish(data, message.correlation_id)
            return
        if data.get("episode_step", data.get("step_number")) == 0:
            for perceptor in self.perceptors:
                await perceptor.reset()
        sensors = await space_kit.convert_sim_sensors_to_vexor_sensors(
            data["sensors"], None, self.sensors, self.perceptors, [])
        await self.publish({**data, "sensors": sensors}, message.correlation_id)
