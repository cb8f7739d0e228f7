"""The skill node's event processor: hosts one skill runner unit on streams.

``EventSkillRunner(context=, skill_runner_unit_cls=, redis_url=, input_topic=,
output_topic=, consumer_group=, max_in_flight_messages=)``; then ``init``,
``connect``, ``start`` (see ``StreamProcessor``).

``init`` marks the context as fed by a perceptor node
(``perceptors_handled_externally`` True: the sensors on the input stream are
already in the agent's form), makes the unit from the class with the context
and awaits its ``init``. When VEXOR_NODE_SEED is set (an integer), ``init``
first seeds Python's, NumPy's and torch's generators with it, so that a run
started with a seed samples the same actions again.

Input entries, by "type":

- "set_sensor_space" / "set_sensors" / "set_action_space": handed to the
  unit's ``set_sim_sensor_space`` / ``set_sensors`` / ``set_action_space``
  ("sensor_space", "sensors", "action_space");
- "update_model": "model_uri" handed to the unit's ``update_model``;
- an observation (type "observation", or no type, with "episode_id" and
  "sensors"): the unit's ``compute_step(sim_sensors, sim_reward,
  sim_terminated, truncated, info, previous_action)`` is awaited and its
  result published on the output stream as
  {"type": "step", "sim_id", "episode_id", "episode_step", "result": <result>}.
  The previous action is the "action" of the result this processor last
  published for the same episode (None at an episode's first step). The
  first observation of an episode (step 0) first awaits the unit's
  ``reset``. A step that fails is published as an error report
  {"error_message", "episode_id", "sim_id", "episode_step"};
- anything else is ignored.
"""
import logging
import os
import random
from collections import OrderedDict

import numpy as np

from vexor_core.networking.stream_processor import StreamProcessor

logger = logging.getLogger(__name__)

_CONTROL = {"set_sensor_space": ("set_sim_sensor_space", "sensor_space"),
            "set_sensors": ("set_sensors", "sensors"),
            "set_action_space": ("set_action_space", "action_space")}
_REMEMBERED_EPISODES = 4096


def _seed_from_environment():
    text = os.environ.get("VEXOR_NODE_SEED", "").strip()
    if not text:
        return
    try:
        seed = int(text)
    except ValueError:
        raise ValueError(f"VEXOR_NODE_SEED must be an integer, got {text!r}") from None
    import torch

    random.seed(seed)
    np.random.seed(seed % 2 ** 32)
    torch.manual_seed(seed)


class EventSkillRunner(StreamProcessor):
    def __init__(self, *, context, skill_runner_unit_cls, redis_url, input_topic, output_topic, consumer_group,
                 max_in_flight_messages=256):
        super().__init__(redis_url=redis_url, input_topic=input_topic, output_topic=output_topic,
                         consumer_group=consumer_group, max_in_flight_messages=max_in_flight_messages)
        self.context = context
        self.skill_runner_unit_cls = skill_runner_unit_cls
        self.unit = None
        self._previous_actions = OrderedDict()

    async def init(self):
        _seed_from_environment()
        self.context.perceptors_handled_externally = True
        self.unit = self.skill_runner_unit_cls(self.context)
        await self.unit.init()

    @staticmethod
    def _is_observation(data):
        return data.get("type") in (None, "observation") and "episode_id" in data and "sensors" in data

    async def process_message(self, message):
        data = message.data
        kind = data.get("type")
        if kind in _CONTROL:
            method, key = _CONTROL[kind]
            await getattr(self.unit, method)(data.get(key))
            logger.info("EventSkillRunner: applied %s", kind)
        elif kind == "update_model":
            await self.unit.update_model(data.get("model_uri"))
            logger.info("EventSkillRunner: loaded model %s", data.get("model_uri"))
        elif self._is_observation(data):
            await self._step(message)

    async def _step(self, message):
        data = message.data
        episode_id = data["episode_id"]
        step = data.get("episode_step", data.get("step_number"))
        if step == 0 and hasattr(self.unit, "reset"):
            await self.unit.reset()
        result = await self.unit.compute_step(
            sim_sensors=data["sensors"], sim_reward=data.get("sim_reward", 0.0),
            sim_terminated=bool(data.get("sim_terminated", False)), truncated=bool(data.get("truncated", False)),
            info={**(data.get("info") or {}), "episode_id": episode_id},
            previous_action=self._previous_actions.get(episode_id))
        # Remembered once published: a step whose output Redis refused is
        # computed again, and must see the same previous action again.
        await self.publish({"type": "step", "sim_id": data.get("sim_id"), "episode_id": episode_id,
                            "episode_step": step, "result": result}, message.correlation_id)
        self._previous_actions[episode_id] = result.get("action") if isinstance(result, dict) else None
        self._previous_actions.move_to_end(episode_id)
        while len(self._previous_actions) > _REMEMBERED_EPISODES:
            self._previous_actions.popitem(last=False)

    async def on_error(self, message, exc):
        data = message.data
        if self._is_observation(data):
            await self.publish({"error_message": f"{type(exc).__name__}: {exc}", "episode_id": data["episode_id"],
                                "sim_id": data.get("sim_id"),
                                "episode_step": data.get("episode_step", data.get("step_number"))},
                               message.correlation_id)
