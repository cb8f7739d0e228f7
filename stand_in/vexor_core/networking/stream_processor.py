"""A stream processor: serves one input stream in a consumer group on the
platform's stream event base.

``start`` connects when needed, creates the consumer group (at "0", making
the stream when missing), reads the input stream 10 entries at a time and
hands each entry to ``dispatch_message`` of the event base, which runs the
handler with at most ``max_in_flight_messages`` handlers in flight and
acknowledges the entry. An entry whose "data" is not a JSON object is logged
and acknowledged without a handler. A handler failure is logged (and passed
to ``on_error``); it never stops the processor. ``start`` serves until
``stop()`` is called or its task is cancelled, then waits for the handlers
in flight and disconnects.

Entries written by ``publish`` carry "data" (JSON text), "timestamp"
(seconds) and, when given, "correlation_id" and "unique_id".
"""
import asyncio
import json
import logging
import time

import numpy as np
from redis.exceptions import RedisError, ResponseError

from vexor_core.networking.event_base import EventBase, EventMessage

logger = logging.getLogger(__name__)


def _plain(value):
    """JSON form of the NumPy and torch values a step result may hold."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if hasattr(value, "detach") and hasattr(value, "tolist"):
        return value.detach().cpu().tolist()
    if isinstance(value, (set, frozenset)):
        return list(value)
    raise TypeError(f"{type(value).__name__} cannot be written as JSON")


def to_json_text(body):
    return json.dumps(body, default=_plain)


def _text(value):
    return value.decode("utf-8") if isinstance(value, bytes) else value


class StreamProcessor(EventBase):
    read_count = 10
    block_ms = 500

    def __init__(self, *, redis_url, input_topic, output_topic, consumer_group, max_in_flight_messages=256):
        super().__init__(redis_url=redis_url, input_topic=input_topic, output_topic=output_topic,
                         consumer_group=consumer_group, max_in_flight_messages=max_in_flight_messages)
        self.input_topic = input_topic
        self.output_topic = output_topic
        self._stop_requested = False

    async def init(self):
        return None

    def stop(self):
        self._stop_requested = True

    async def publish(self, body, correlation_id=None, topic=None):
        fields = {"data": to_json_text(body), "timestamp": repr(time.time())}
        if correlation_id:
            fields["correlation_id"] = fields["unique_id"] = correlation_id
        return _text(await self.redis_client.xadd(topic or self.output_topic, fields))

    async def _ensure_group(self):
        try:
            await self.redis_client.xgroup_create(self.input_topic, self.consumer_group, id="0", mkstream=True)
        except ResponseError as exc:
            if "BUSYGROUP" not in str(exc):
                raise

    async def _ack(self, message):
        await self.redis_client.xack(self.input_topic, self.consumer_group, message.message_id)

    async def _read(self):
        reply = await self.redis_client.xreadgroup(self.consumer_group, self.consumer_name,
                                                   {self.input_topic: ">"}, count=self.read_count,
                                                   block=self.block_ms)
        messages = []
        for _, entries in reply or []:
            for entry_id, fields in entries:
                entry_id = _text(entry_id)
                fields = {_text(k): v for k, v in fields.items()}
                try:
                    data = json.loads(_text(fields.get("data", "{}")))
                    if not isinstance(data, dict):
                        raise ValueError(f"body is a {type(data).__name__}, not an object")
                    timestamp = float(_text(fields.get("timestamp", "0")))
                except (ValueError, UnicodeDecodeError, RecursionError) as exc:
                    logger.warning("%s: skipping entry %s of %s: %s", type(self).__name__, entry_id,
                                   self.input_topic, exc)
                    await self.redis_client.xack(self.input_topic, self.consumer_group, entry_id)
                    continue
                messages.append(EventMessage(
                    message_id=entry_id, timestamp=timestamp, data=data,
                    correlation_id=_text(fields.get("correlation_id", b"")) or None,
                    unique_id=_text(fields.get("unique_id", b"")) or None))
        return messages

    async def process_message(self, message):
        raise NotImplementedError

    async def on_error(self, message, exc):
        return None

    async def _process_safely(self, message):
        try:
            await self.process_message(message)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            logger.exception("%s: handling entry %s failed", type(self).__name__, message.message_id)
            try:
                await self.on_error(message, exc)
            except Exception:
                logger.exception("%s: reporting the failure of %s failed", type(self).__name__, message.message_id)

    async def start(self):
        if self.redis_client is None:
            await self.connect()
        await self._ensure_group()
        try:
            while not self._stop_requested:
                try:
                    messages = await self._read()
                except (RedisError, OSError) as exc:
                    logger.error("%s: reading %s failed: %s", type(self).__name__, self.input_topic, exc)
                    await asyncio.sleep(1.0)
                    continue
                for message in messages:
                    await self.dispatch_message(message, process_fn=self._process_safely, ack_fn=self._ack,
                                                publish_output=False)
        finally:
            await self._drain_in_flight_message_tasks()
            await self.disconnect()
