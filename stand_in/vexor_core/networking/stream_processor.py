"""A stream processor: serves one input stream in a consumer group on the
platform's stream event base.

``start`` connects when needed, creates the consumer group (at "0", making
the stream when missing), reads the input stream 10 entries at a time and
hands each entry to ``dispatch_message`` of the event base, which runs the
handler with at most ``max_in_flight_messages`` handlers in flight; the
entry is acknowledged once its handler has ended, in the round trip of the
next read. An entry whose "data" is not a JSON object can never be
handled: it is logged once ("Error parsing message <id>: ...") and
acknowledged without a handler. A handler failure is logged (and passed
to ``on_error``); it never stops the processor. A handler whose write Redis
refused (full, read-only, unreachable) has not finished: its entry is left
pending, unacknowledged, and the take-back below hands it to a handler again
once writes go through. ``start`` serves until
``stop()`` is called or its task is cancelled, then lets the handlers in
flight finish (for ``shutdown_grace_s`` at most), hands the entries it could
not finish back to the group and disconnects.

Recovery, with no help from signal handlers:
- blocking reads go through a connection of their own whose socket time-out
  is ``read_margin_s`` longer than the block time, so an idle stream is no
  failure and a pause of the process shorter than the margin loses no reply;
- on start and every ``claim_interval_s`` the processor claims the entries of
  its group left pending for ``claim_min_idle_ms`` by any consumer (one that
  was killed, or this one after a longer pause) and handles them like new
  ones, and at once those of its own consumer that it does not hold (a read
  whose reply was lost: Redis paused, then running the timed-out read);
- when the server answers NOGROUP (a restart lost the group), the group is
  created again, making the stream when missing: from the stream's start
  when the stream was lost too, else after the last entry this processor
  read (so nothing it handled comes again); serving goes on. Errors are
  logged once a second at most; a server that cannot be reached is one line,
  then one line a minute saying for how long, and one when it answers again.

Entries written by ``publish`` carry "data" (JSON text), "timestamp"
(seconds) and, when given, "correlation_id" and "unique_id".
"""
import asyncio
import time

from redis.exceptions import RedisError, ResponseError

from vexor_core.networking.event_base import (ErrorLineLimiter, EventBase, EventMessage, _text, decode_json,
                                              encode_json, is_nogroup, is_refused_write, redis_client)
from vexor_core.utils.logger import get_logger

logger = get_logger(__name__)


def _id_key(entry_id):
    ms, _, seq = entry_id.partition("-")
    return int(ms), int(seq or 0)


def _pack(encoder, commands) -> bytes:
    """``commands`` in the Redis protocol, in one piece. Text and bytes are
    packed here; any other value goes through the client's encoder, which
    refuses what Redis cannot take (``DataError``)."""
    parts = []
    for command in commands:
        parts.append(b"*%d\r\n" % len(command))
        for arg in command:
            kind = type(arg)
            if kind is str:
                arg = arg.encode(encoder.encoding, encoder.encoding_errors)
            elif kind is not bytes:
                arg = encoder.encode(arg)
            parts.append(b"$%d\r\n%s\r\n" % (len(arg), arg))
    return b"".join(parts)


async def _unusable(conn) -> bool:
    """True for a connection the server closed, or with bytes no command
    asked for: the checks the pool makes before it hands one out."""
    try:
        return await conn.can_read()
    except (RedisError, OSError):
        return True


def _honour_pending_cancellation():
    # On 3.11 the asyncio.wait_for inside the Redis client drops a
    # cancellation that arrives as its write completes; the task's
    # cancelling() count still shows it, and serving on would leave the
    # canceller waiting forever.
    task = asyncio.current_task()
    if task is not None and task.cancelling():
        raise asyncio.CancelledError("the processor's task was cancelled")


class StreamProcessor(EventBase):
    read_count = 10
    block_ms = 500
    read_margin_s = 10.0
    claim_interval_s = 2.0
    shutdown_grace_s = 10.0

    def __init__(self, *, redis_url, input_topic, output_topic, consumer_group, max_in_flight_messages=256):
        super().__init__(redis_url=redis_url, input_topic=input_topic, output_topic=output_topic,
                         consumer_group=consumer_group, max_in_flight_messages=max_in_flight_messages)
        self.input_topic = input_topic
        self.output_topic = output_topic
        self._stop_requested = False
        self._reader = None
        self._read_conn = None
        # Connections of the client's pool this processor publishes on, idle
        # between two publishes (with the client they came from).
        self._writers: list = []
        self._writers_client = None
        # Entries taken from the group (read or claimed) and not acknowledged yet.
        self._held: set = set()
        self._acks: list = []
        self._last_read_id = None
        # The read command as packed last, with what it was packed from.
        self._read_packed: tuple = (None, b"")
        self._errors = ErrorLineLimiter(logger)

    async def init(self):
        return None

    def stop(self):
        self._stop_requested = True

    async def disconnect(self):
        reader, self._reader = self._reader, None
        conn, self._read_conn = self._read_conn, None
        try:
            if reader is not None:
                if conn is not None:
                    await reader.connection_pool.release(conn)
                await reader.aclose()
        finally:
            try:
                await self._release_writers()
            finally:
                await super().disconnect()

    async def _release_writers(self):
        writers, self._writers = self._writers, []
        client, self._writers_client = self._writers_client, None
        for conn in writers:
            await client.connection_pool.release(conn)

    def _reading_client(self):
        if self._reader is None:
            self._reader = redis_client(self.redis_url, socket_timeout=self.block_ms / 1000 + self.read_margin_s)
        return self._reader

    async def publish(self, body, correlation_id=None, topic=None):
        command = ["XADD", topic or self.output_topic, "*", "data", encode_json(body), "timestamp", repr(time.time())]
        if correlation_id:
            command += ["correlation_id", correlation_id, "unique_id", correlation_id]
        # On a connection of the client's pool, without the client's
        # per-command machinery: a handler publishes once a step. The
        # connection stays with the processor for the next publish, unless
        # the exchange did not end (its replies may still come).
        client = self.redis_client
        if client is not self._writers_client:
            await self._release_writers()
            self._writers_client = client
        conn = self._writers.pop() if self._writers else None
        if conn is not None and await _unusable(conn):
            # The pool checks it again and connects it anew.
            await client.connection_pool.release(conn)
            conn = None
        if conn is None:
            conn = await client.connection_pool.get_connection()
        try:
            (reply,) = await self._exchange(conn, [command])
        except BaseException:
            await client.connection_pool.release(conn)
            raise
        if client is self._writers_client:
            self._writers.append(conn)
        else:  # disconnected or connected again meanwhile
            await client.connection_pool.release(conn)
        if isinstance(reply, Exception):
            raise reply
        return _text(reply)

    async def _ensure_group(self):
        await self.ensure_group(self.input_topic, self.consumer_group, self._last_read_id or "0")

    async def _ack(self, message):
        # Sent with the next read, in its round trip (at most ``block_ms``
        # later); the entry stays held until then, so no claim takes it.
        self._acks.append(message.message_id)

    async def _flush_acks(self, acks):
        await self.redis_client.xack(self.input_topic, self.consumer_group, *acks)
        self._held.difference_update(acks)

    async def _messages(self, entries):
        messages = []
        for entry_id, fields in entries:
            entry_id = _text(entry_id)
            if entry_id in self._held:  # ours and still in a handler
                continue
            try:
                data = decode_json(fields.get(b"data", b"{}"))
                if not isinstance(data, dict):
                    raise ValueError(f"body is a {type(data).__name__}, not an object")
                timestamp = float(fields.get(b"timestamp", b"0"))
            except (ValueError, UnicodeDecodeError, RecursionError) as exc:
                await self.redis_client.xack(self.input_topic, self.consumer_group, entry_id)
                logger.error("Error parsing message %s: %s", entry_id, exc)
                continue
            self._held.add(entry_id)
            messages.append(EventMessage(
                message_id=entry_id, timestamp=timestamp, data=data,
                correlation_id=_text(fields.get(b"correlation_id", b"")) or None,
                unique_id=_text(fields.get(b"unique_id", b"")) or None))
        return messages

    async def _reading_connection(self):
        # Held for the processor's life: a read is one write and its replies,
        # with none of the client's per-command machinery around it.
        if self._read_conn is None:
            self._read_conn = await self._reading_client().connection_pool.get_connection()
        return self._read_conn

    async def _exchange(self, conn, commands):
        """Sends ``commands`` on ``conn`` in one write and reads their replies
        in order; an error reply stands in its command's place, as in a
        pipeline. A lost connection is made again and the whole exchange sent
        again, as the client does for any command."""
        return await self._exchange_packed(conn, _pack(conn.encoder, commands), len(commands))

    async def _exchange_packed(self, conn, packed, count):
        return await conn.retry.call_with_retry(lambda: conn.exchange(packed, count),
                                                lambda error: conn.disconnect(nowait=True))

    def _packed_read(self, encoder) -> bytes:
        # The same command every read while the settings stay: packed again
        # only when one of them (or the connection's encoder) changed.
        made_from = (encoder, self.consumer_group, self.consumer_name, self.read_count, self.block_ms,
                     self.input_topic)
        if self._read_packed[0] != made_from:
            self._read_packed = (made_from, _pack(encoder, [(
                "XREADGROUP", "GROUP", self.consumer_group, self.consumer_name, "COUNT", self.read_count,
                "BLOCK", self.block_ms, "STREAMS", self.input_topic, ">")]))
        return self._read_packed[1]

    async def _read(self):
        reader = self._reading_client()
        conn = await self._reading_connection()
        acks, self._acks = self._acks, []
        try:
            packed, count = self._packed_read(conn.encoder), 1
            if acks:
                packed = _pack(conn.encoder, [("XACK", self.input_topic, self.consumer_group, *acks)]) + packed
                count = 2
            replies = await self._exchange_packed(conn, packed, count)
        except BaseException:
            self._acks[:0] = acks  # not sent, or not known to be: they go with the next read
            raise
        reply = replies[-1]
        if acks:
            acked = replies[0]
            if isinstance(acked, Exception) and not is_nogroup(acked):
                self._acks[:0] = acks
                self._errors.error("%s: acknowledging %d entries of %s failed: %s", type(self).__name__,
                                   len(acks), self.input_topic, acked)
            else:  # acknowledged, or the group is gone and nothing is pending any more
                self._held.difference_update(acks)
        if isinstance(reply, Exception):
            raise reply
        if reply is not None:
            reply = reader.response_callbacks["XREADGROUP"](reply)
        entries = [entry for _, stream_entries in reply or [] for entry in stream_entries]
        if entries:
            newest = _text(entries[-1][0])
            if self._last_read_id is None or _id_key(newest) > _id_key(self._last_read_id):
                self._last_read_id = newest
        return await self._messages(entries)

    async def _claim(self):
        try:
            lost = await self.take_back_lost_entries(self.input_topic, self.consumer_group, self._held)
        except ResponseError as exc:  # a server without XPENDING's IDLE (before 6.2): the claim still runs
            if is_nogroup(exc):
                raise
            self._errors.error("%s: taking back entries of %s failed: %s", type(self).__name__, self.input_topic, exc)
            lost = []
        idle = await self.claim_idle_entries(self.input_topic, self.consumer_group)
        return await self._messages(lost + idle)

    async def process_message(self, message):
        raise NotImplementedError

    async def on_error(self, message, exc):
        return None

    async def _process_safely(self, message):
        # A write Redis refused goes on to the event base, which leaves the
        # entry pending: the entry is handled again, not reported as failed.
        try:
            await self.process_message(message)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            if is_refused_write(exc):
                raise
            self._errors.error("%s: handling entry %s failed", type(self).__name__, message.message_id,
                               exc_info=True)
            try:
                await self.on_error(message, exc)
            except Exception as report_exc:
                if is_refused_write(report_exc):
                    raise
                self._errors.error("%s: reporting the failure of %s failed", type(self).__name__,
                                   message.message_id, exc_info=True)

    def _left_pending(self, message):
        # No longer in hand: the take-back of this consumer's own pending
        # entries hands it to a handler again.
        self._held.discard(message.message_id)

    async def _next_messages(self, claim_due):
        try:
            return (await self._claim() if claim_due else []) + await self._read()
        except RedisError as exc:
            if not is_nogroup(exc):
                raise
            self._errors.error("%s: the group %s of %s is gone (%s); creating it again", type(self).__name__,
                               self.consumer_group, self.input_topic, exc)
            if not await self.redis_client.exists(self.input_topic):
                self._last_read_id = None  # a lost stream is read from its start
            await self._ensure_group()
            return []

    async def start(self):
        if self.redis_client is None:
            await self.connect()
        await self._ensure_group()
        next_claim = 0.0
        try:
            while not self._stop_requested:
                _honour_pending_cancellation()
                claim_due = time.monotonic() >= next_claim
                if claim_due:
                    next_claim = time.monotonic() + self.claim_interval_s
                try:
                    messages = await self._next_messages(claim_due)
                except (RedisError, OSError) as exc:
                    if not self._server_unreachable(exc):
                        self._errors.error("%s: reading %s failed: %s", type(self).__name__, self.input_topic, exc)
                    await asyncio.sleep(1.0)
                    continue
                self._server_answered()
                for message in messages:
                    await self.dispatch_message(message, process_fn=self._process_safely, ack_fn=self._ack,
                                                publish_output=False)
                if messages:
                    # Let the handlers start before the next read is sent.
                    await asyncio.sleep(0)
        finally:
            try:
                await self._finish_in_flight()
            finally:
                await self.disconnect()

    async def _finish_in_flight(self):
        """Waits up to ``shutdown_grace_s`` for the handlers in flight, cancels
        those still running, and hands every entry taken but not acknowledged
        back to the group."""
        tasks = set(self._in_flight_tasks)
        if tasks:
            _, running = await asyncio.wait(tasks, timeout=self.shutdown_grace_s)
            for task in running:
                task.cancel()
            if running:
                await asyncio.wait(running, timeout=1.0)
        acks, self._acks = self._acks, []
        if acks and self.redis_client is not None:
            try:
                await self._flush_acks(acks)
            except (RedisError, OSError) as exc:
                logger.error("%s: acknowledging %d finished entries of %s failed: %s", type(self).__name__,
                             len(acks), self.input_topic, exc)
        held = sorted(self._held, key=_id_key)
        if held and self.redis_client is not None:
            try:
                await self.hand_back_entries(self.input_topic, self.consumer_group, held)
                logger.info("%s: handed %d unfinished entries of %s back to its group", type(self).__name__,
                            len(held), self.input_topic)
            except (RedisError, OSError) as exc:
                logger.error("%s: handing back %d entries of %s failed (a claim takes them later): %s",
                             type(self).__name__, len(held), self.input_topic, exc)
