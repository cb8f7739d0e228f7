"""Stand-in of the platform's stream event base: a Redis connection, a consumer
identity and bounded, acknowledged dispatch of stream messages to handlers,
plus the group upkeep every reader of a consumer group needs: creating the
group again when the server lost it, and claiming entries left pending by
consumers that went away."""
import asyncio
import json
import logging
import math
import time
import uuid
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Optional

import orjson
import redis.asyncio as aioredis
from redis.exceptions import ConnectionError as RedisConnectionError
from redis.exceptions import DataError, RedisError, ResponseError
from redis.exceptions import TimeoutError as RedisTimeoutError

from vexor_core.utils.logger import get_logger

logger = get_logger(__name__)

_ORJSON_OPTIONS = orjson.OPT_SERIALIZE_NUMPY | orjson.OPT_NON_STR_KEYS


def _plain(value):
    """JSON form of the NumPy and torch values a message may hold that the
    fast encoder does not take itself (non-contiguous arrays, tensors, sets)."""
    if hasattr(value, "tolist") and hasattr(value, "dtype"):
        if hasattr(value, "detach"):
            value = value.detach().cpu()
        return value.tolist()
    if isinstance(value, (set, frozenset)):
        return list(value)
    raise TypeError(f"{type(value).__name__} cannot be written as JSON")


def _text(value):
    """A stream's bytes (ids, field values) as text."""
    return value.decode("utf-8") if isinstance(value, bytes) else value


def encode_json(value) -> bytes:
    """``value`` as JSON text (UTF-8). Readers that parse it with ``json.loads``
    get the values ``json.dumps`` would have given them, except that
    non-finite floats, which JSON cannot hold, are written as null; values
    the fast encoder refuses (integers past 64 bits, nesting past its depth)
    take the standard library's way."""
    try:
        return orjson.dumps(value, default=_plain, option=_ORJSON_OPTIONS)
    except orjson.JSONEncodeError:
        return json.dumps(value, default=_plain).encode()


def decode_json(raw):
    """The value of JSON text (bytes or str), read by ``json.loads``: the fast
    decoder would turn integers past 64 bits into floats and refuse the NaN
    that peers writing with ``json.dumps`` may send."""
    return json.loads(raw)


def is_nogroup(exc: BaseException) -> bool:
    """True for the server's answer to a read, claim or acknowledgement in a
    consumer group (or of a stream) it no longer has, as after a restart."""
    return isinstance(exc, ResponseError) and str(exc).startswith("NOGROUP")


def is_refused_write(exc: BaseException) -> bool:
    """True for a failure of Redis to take a command (refused while full or
    read-only, connection lost, time-out): the same command may succeed
    later. A value the client cannot send is no such failure."""
    return isinstance(exc, RedisError) and not isinstance(exc, DataError)


class ErrorLineLimiter:
    """Writes at most one error line a second per kind (the line's format, or
    the ``kind`` given); the lines of a kind held back meanwhile are counted
    and the count is added to the next line of that kind. A stream failure
    that repeats at the speed of a polling loop would otherwise fill the
    disk, while one kind of failure never hides another."""

    def __init__(self, log: logging.Logger, interval_s: float = 1.0):
        self.log = log
        self.interval_s = interval_s
        self._kinds: dict = {}  # kind -> [time of the last line written, lines held back since]

    def error(self, msg, *args, exc_info=False, kind=None) -> bool:
        now = time.monotonic()
        slot = self._kinds.setdefault(msg if kind is None else kind, [None, 0])
        if slot[0] is not None and now - slot[0] < self.interval_s:
            slot[1] += 1
            return False
        if slot[1]:
            msg, args = msg + " (%d more error lines held back in the last second)", args + (slot[1],)
        slot[:] = [now, 0]
        self.log.error(msg, *args, exc_info=exc_info)
        return True


def is_unreachable(exc: BaseException) -> bool:
    """True for a failure that says the server cannot be reached at all (the
    connection refused, lost or timed out), not that it refused a command."""
    return isinstance(exc, (RedisConnectionError, RedisTimeoutError, ConnectionError, TimeoutError))


class ServerOutage:
    """Tells how long a reader has been without its Redis server: one line
    when the server is first found unreachable, then one line each
    ``interval_s`` while it stays so (a service retries for as long as it
    runs; a line a second would only say the same again), and one line when
    it answers again."""

    def __init__(self, log: logging.Logger, interval_s: float = 60.0):
        self.log = log
        self.interval_s = interval_s
        self._since: Optional[float] = None
        self._next_line = 0.0

    @property
    def lasting_s(self) -> Optional[float]:
        """Seconds since the server was found unreachable, or None."""
        return None if self._since is None else time.monotonic() - self._since

    def failed(self, who: str, url: str, exc: BaseException) -> bool:
        """Told of a failure of a read; True when it was the server being
        unreachable (and is reported here), False for any other failure."""
        if not is_unreachable(exc):
            return False
        now = time.monotonic()
        if self._since is None:
            self._since, self._next_line = now, now + self.interval_s
            self.log.error("%s: the Redis server at %s cannot be reached (%s: %s); retrying, with a line "
                           "every %g s while it stays so", who, url, type(exc).__name__, exc, self.interval_s)
        elif now >= self._next_line:
            self._next_line = now + self.interval_s
            self.log.error("%s: without the Redis server at %s for %.0f s; still retrying (%s: %s)", who, url,
                           now - self._since, type(exc).__name__, exc)
        return True

    def answered(self, who: str, url: str) -> None:
        """Told of a read that went through."""
        if self._since is not None:
            self.log.warning("%s: the Redis server at %s answers again after %.0f s", who, url,
                             time.monotonic() - self._since)
            self._since = None


class BoundedWriteConnection(aioredis.Connection):
    """redis-py's connection, whose write of a command is bounded by the
    socket time-out through ``asyncio.timeout`` instead of
    ``asyncio.wait_for``: on Python 3.11 ``wait_for`` runs every write as a
    task of its own, several turns of the event loop per command, though the
    bytes of a command reach the socket at once. A write that stalls past the
    time-out fails as before: the connection is dropped and the redis
    ``TimeoutError`` raised; a write that fails drops it and raises the
    redis ``ConnectionError`` redis-py raises."""

    async def send_packed_command(self, command, check_health: bool = True) -> None:
        timeout = self.socket_timeout
        if not timeout:
            return await super().send_packed_command(command, check_health)
        if not self.is_connected:
            await self.connect_check_health(check_health=False)
        if check_health:
            await self.check_health()
        if isinstance(command, str):
            command = command.encode()
        if isinstance(command, bytes):
            command = [command]
        try:
            async with asyncio.timeout(timeout):
                await self._send_packed_command(command)
        except OSError as exc:
            await self._write_failed(exc)
        except BaseException:
            # A write cut short leaves the connection in an unknown state.
            await self.disconnect(nowait=True)
            raise

    async def _write_failed(self, exc: OSError):
        await self.disconnect(nowait=True)
        # The time-out's own TimeoutError carries no errno; the socket's
        # (ETIMEDOUT: the connection is dead) is an error like any other.
        if isinstance(exc, TimeoutError) and exc.errno is None:
            raise RedisTimeoutError("Timeout writing to socket") from None
        err_no, errmsg = exc.args[:2] if len(exc.args) > 1 else ("UNKNOWN", exc.args[0] if exc.args else exc)
        raise RedisConnectionError(f"Error {err_no} while writing to socket. {errmsg}.") from exc

    async def exchange(self, packed: bytes, count: int) -> list:
        """Writes ``packed`` (commands in the Redis protocol) and reads their
        ``count`` replies in order; an error reply stands in its command's
        place. The socket time-out bounds the whole exchange with one timer
        (``send_packed_command`` and ``read_response`` start one each per
        call): when it runs out the connection is dropped and the redis
        ``TimeoutError`` raised, as for a single command; a failed write or
        read drops the connection and raises as a single command does."""
        if not self.is_connected:
            await self.connect_check_health(check_health=False)
        await self.check_health()
        timeout = self.socket_timeout
        if not timeout:
            return await self._write_and_read(packed, count)
        phase = ["writing to"]
        try:
            async with asyncio.timeout(timeout):
                return await self._write_and_read(packed, count, phase)
        except TimeoutError as exc:
            if exc.errno is not None:  # the socket's own (the connection is dead), not the time-out's
                raise
            await self.disconnect(nowait=True)
            raise RedisTimeoutError(f"Timeout {phase[0]} socket") from None

    async def _write_and_read(self, packed: bytes, count: int, phase: Optional[list] = None) -> list:
        try:
            await self._send_packed_command((packed,))
        except OSError as exc:
            await self._write_failed(exc)
        except BaseException:
            await self.disconnect(nowait=True)
            raise
        if phase is not None:
            phase[0] = "reading from"
        replies = []
        for _ in range(count):
            try:
                # No timer of its own: the exchange's bounds it.
                replies.append(await self.read_response(timeout=math.inf))
            except ResponseError as exc:
                replies.append(exc)
        return replies


def redis_client(url: str, **options) -> aioredis.Redis:
    """An asyncio Redis client on ``url`` (``options`` as redis-py's
    ``from_url`` takes them) whose TCP connections write through
    ``BoundedWriteConnection``."""
    return aioredis.from_url(url, connection_class=BoundedWriteConnection, **options)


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
    whether the handler succeeded or failed, unless it failed because Redis
    refused a write (``is_refused_write``): its results are then not all
    written, so the message stays pending and ``_left_pending`` is told, for
    the message to be handled again once Redis takes writes. A handler that
    was cancelled has not finished either: its message is not acknowledged
    and stays pending in its group, where ``claim_idle_entries`` of any
    consumer of the group finds it.
    """

    # Entries pending this long (ms) with no consumer touching them belong to
    # a consumer that died or stopped: any consumer of the group may take them.
    claim_min_idle_ms = 10_000
    claim_count = 100
    # While the server stays unreachable, a line this often (s) says for how long.
    server_outage_line_s = 60.0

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
        self._errors = ErrorLineLimiter(logger)
        self._outage = ServerOutage(logger, self.server_outage_line_s)

    # ------------------------------------------------------------ connection
    async def connect(self) -> None:
        """Open a client on ``redis_url`` and check it with a PING. A client
        from an earlier call is closed once the new one answers."""
        client = redis_client(self.redis_url)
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

    def _server_unreachable(self, exc: BaseException) -> bool:
        """Told of a failed read: True when the server could not be reached,
        which is reported once and then once every ``server_outage_line_s``
        while it lasts; False for other failures, which the caller reports."""
        return self._outage.failed(type(self).__name__, self.redis_url, exc)

    def _server_answered(self) -> None:
        """Told of a read that went through: ends a reported outage with a line."""
        self._outage.answered(type(self).__name__, self.redis_url)

    # --------------------------------------------------------- group upkeep
    async def ensure_group(self, topic: str, group: str, start_id: str = "0") -> bool:
        """Creates ``group`` on ``topic`` at ``start_id``, making the stream
        when it is missing; True when it was created, False when it existed."""
        try:
            await self.redis_client.xgroup_create(topic, group, id=start_id, mkstream=True)
            return True
        except ResponseError as exc:
            if "BUSYGROUP" not in str(exc):
                raise
            return False

    async def claim_idle_entries(self, topic: str, group: str, min_idle_ms: Optional[int] = None,
                                 count: Optional[int] = None) -> list:
        """Takes over, for this consumer, the entries of ``group`` that have
        been pending on any consumer for at least ``min_idle_ms`` (default
        ``claim_min_idle_ms``); returns them as (entry id, fields) pairs, at
        most ``count`` (default ``claim_count``). Entries deleted from the
        stream meanwhile leave the pending list on the way."""
        min_idle_ms = self.claim_min_idle_ms if min_idle_ms is None else min_idle_ms
        count = self.claim_count if count is None else count
        claimed, cursor = [], "0-0"
        while len(claimed) < count:
            reply = await self.redis_client.xautoclaim(topic, group, self.consumer_name, min_idle_ms,
                                                       start_id=cursor, count=count - len(claimed))
            cursor, entries = reply[0], reply[1]
            claimed.extend((entry_id, fields) for entry_id, fields in entries if fields is not None)
            if cursor in (b"0-0", "0-0"):
                break
        return claimed

    async def take_back_lost_entries(self, topic: str, group: str, in_hand, min_idle_ms: int = 1000,
                                     count: Optional[int] = None) -> list:
        """Entries the server delivered to this consumer on a read whose reply
        never arrived (Redis paused past the socket time-out runs the read
        once it goes on): pending on this consumer for ``min_idle_ms``, not in
        ``in_hand`` (the ids its handlers hold), taken again at once rather
        than after ``claim_min_idle_ms``. Returned as (entry id, fields)."""
        count = self.claim_count if count is None else count
        if not isinstance(in_hand, (set, frozenset)):
            in_hand = {_text(i) for i in in_hand}
        # Entries in hand idle that long are listed too: room for them.
        rows = await self.redis_client.xpending_range(topic, group, "-", "+", count + len(in_hand),
                                                      consumername=self.consumer_name, idle=min_idle_ms)
        lost = [row["message_id"] for row in rows if _text(row["message_id"]) not in in_hand][:count]
        if not lost:
            return []
        claimed = await self.redis_client.xclaim(topic, group, self.consumer_name, min_idle_ms, lost)
        return [(entry_id, fields) for entry_id, fields in claimed if fields is not None]

    async def hand_back_entries(self, topic: str, group: str, entry_ids) -> None:
        """Leaves entries this consumer took but will not finish pending in
        ``group``, marked idle for ``claim_min_idle_ms`` so that the next claim
        of any consumer of the group takes them at once."""
        entry_ids = list(entry_ids)
        if entry_ids:
            await self.redis_client.xclaim(topic, group, self.consumer_name, 0, entry_ids,
                                           idle=self.claim_min_idle_ms, justid=True)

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
            # Not handled: the entry stays pending for a claim.
            raise
        except Exception as exc:
            message_id = getattr(message, "message_id", None)
            if is_refused_write(exc):
                self._errors.error("Error handling message %s, left pending: %s: %s", message_id,
                                   type(exc).__name__, exc, kind=("refused write", type(exc)))
                self._left_pending(message)
                return
            self._errors.error("Error handling message %s: %s", message_id, exc)
        if ack_fn is not None:
            try:
                await ack_fn(message)
            except Exception as exc:
                self._errors.error("Error acknowledging message %s: %s", getattr(message, "message_id", None), exc)

    def _left_pending(self, message: EventMessage) -> None:
        """Told of a message left pending because a write of its handling
        failed; a reader that keeps entries in hand lets go of it here."""

    async def _publish_result(self, result: Any) -> None:
        if self.redis_client is None:
            raise RuntimeError("Not connected to Redis")
        if not self.output_topic:
            raise RuntimeError("No output topic to publish the handler's result on")
        await self.redis_client.xadd(self.output_topic,
                                     {"data": encode_json(result), "timestamp": repr(time.time())})

    async def _drain_in_flight_message_tasks(self) -> None:
        """Wait until no handler started by ``dispatch_message`` runs any more
        (handlers started while waiting are waited for too)."""
        while self._in_flight_tasks:
            await asyncio.gather(*list(self._in_flight_tasks), return_exceptions=True)
