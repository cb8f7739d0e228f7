"""Stand-in of the platform's stream event base: a Redis connection, a consumer
identity and bounded, acknowledged dispatch of stream messages to handlers."""
import asyncio
import json
import time
import uuid
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Optional

import redis.asyncio as aioredis

from vexor_core.utils.logger import get_logger

logger = get_logger(__name__)


@dataclass(kw_only=True)
class EventMessage:
    """One stream entry as handed to a handler."""

    message_id: str
    timestamp: float = 0.0
    data: Any = None
    correlation_id: Optional[str] = None
    unique_id: Optional[str] = None


class EventBase:
    """Base of the platform's stream processors.

    ``dispatch_message`` runs each handler as its own task, at most
    ``max_in_flight_messages`` at a time (a dispatch waits for a free slot), and
    acknowledges the message through ``ack_fn`` once its handler has finished,
    whether the handler succeeded or failed.
    """

    def __init__(self, *, redis_url: str = "redis://localhost:6379/0",
                 input_topic: Optional[str] = None, output_topic: Optional[str] = None,
                 consumer_group: str = "default", consumer_name: Optional[str] = None,
                 max_in_flight_messages: int = 100):
        if isinstance(max_in_flight_messages, bool) or not isinstance(max_in_flight_messages, int):
            raise TypeError("max_in_flight_messages must be an integer")
        if max_in_flight_messages < 1:
            raise ValueError("max_in_flight_messages must be at least 1")
        self.redis_url = redis_url
        self.input_topic = input_topic
        self.output_topic = output_topic
        self.consumer_group = consumer_group
        self.consumer_name = consumer_name or f"{consumer_group}-{uuid.uuid4().hex[:12]}"
        self.max_in_flight_messages = max_in_flight_messages
        self.redis_client = None
        self._in_flight_tasks: set = set()
        self._in_flight_slots: Optional[asyncio.Semaphore] = None
        self._slots_loop = None

    # ------------------------------------------------------------ connection
    async def connect(self) -> None:
        """Open a client on ``redis_url`` and check it with a PING. A client
        from an earlier call is closed once the new one answers."""
        client = aioredis.from_url(self.redis_url)
        try:
            await client.ping()
        except BaseException:
            await client.aclose()
            raise
        previous, self.redis_client = self.redis_client, client
        if previous is not None:
            try:
                await previous.aclose()
            except Exception as exc:  # the old connection may already be gone
                logger.debug("Closing the previous Redis client failed: %s", exc)

    async def disconnect(self) -> None:
        client, self.redis_client = self.redis_client, None
        if client is not None:
            await client.aclose()

    # -------------------------------------------------------------- dispatch
    def _slots(self) -> asyncio.Semaphore:
        loop = asyncio.get_running_loop()
        if self._in_flight_slots is None or self._slots_loop is not loop:
            self._in_flight_slots = asyncio.Semaphore(self.max_in_flight_messages)
            self._slots_loop = loop
        return self._in_flight_slots

    async def dispatch_message(self, message: EventMessage,
                               process_fn: Callable[[EventMessage], Awaitable[Any]],
                               ack_fn: Optional[Callable[[EventMessage], Awaitable[Any]]] = None,
                               publish_output: bool = False) -> None:
        """Start ``process_fn(message)`` as a task once fewer than
        ``max_in_flight_messages`` handlers run; the task acknowledges the
        message with ``ack_fn`` when the handler ends and, with
        ``publish_output``, publishes a handler result that is not None on
        ``output_topic``."""
        slots = self._slots()
        await slots.acquire()
        try:
            task = asyncio.ensure_future(self._run_handler(message, process_fn, ack_fn, publish_output))
        except BaseException:
            slots.release()
            raise
        self._in_flight_tasks.add(task)

        def _done(t, slots=slots):
            self._in_flight_tasks.discard(t)
            slots.release()

        task.add_done_callback(_done)

    async def _run_handler(self, message, process_fn, ack_fn, publish_output) -> None:
        try:
            result = await process_fn(message)
            if publish_output and result is not None:
                await self._publish_result(result)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            logger.error("Error handling message %s: %s", getattr(message, "message_id", None), exc)
        finally:
            if ack_fn is not None:
                try:
                    await ack_fn(message)
                except asyncio.CancelledError:
                    raise
                except Exception as exc:
                    logger.error("Error acknowledging message %s: %s",
                                 getattr(message, "message_id", None), exc)

    async def _publish_result(self, result: Any) -> None:
        if self.redis_client is None:
            raise RuntimeError("Not connected to Redis")
        if not self.output_topic:
            raise RuntimeError("No output topic to publish the handler's result on")
        await self.redis_client.xadd(self.output_topic,
                                     {"data": json.dumps(result), "timestamp": repr(time.time())})

    async def _drain_in_flight_message_tasks(self) -> None:
        """Wait until no handler started by ``dispatch_message`` runs any more
        (handlers started while waiting are waited for too)."""
        while self._in_flight_tasks:
            await asyncio.gather(*list(self._in_flight_tasks), return_exceptions=True)
