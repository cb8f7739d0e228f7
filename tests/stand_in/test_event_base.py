"""The platform stand-in's stream event base against a real Redis."""
import asyncio
import json
import logging
import math
import time

import numpy as np
import pytest
import torch
from redis.exceptions import ConnectionError as RedisConnectionError
from redis.exceptions import DataError, OutOfMemoryError
from redis.exceptions import TimeoutError as RedisTimeoutError

from vexor_core.networking.event_base import (ErrorLineLimiter, EventBase, EventMessage, decode_json,
                                              encode_json, redis_client)


def _base(redis_url, **kw):
    kw.setdefault("max_in_flight_messages", 2)
    return EventBase(redis_url=redis_url, input_topic="in", output_topic="out",
                     consumer_group="grp", **kw)


def test_constructor_keeps_its_settings_and_names_a_consumer():
    a = EventBase(redis_url="redis://127.0.0.1:1/0", consumer_group="g", max_in_flight_messages=3)
    b = EventBase(redis_url="redis://127.0.0.1:1/0", consumer_group="g", max_in_flight_messages=3)
    assert a.consumer_group == "g" and a.redis_client is None
    assert a.consumer_name and a.consumer_name != b.consumer_name
    with pytest.raises(TypeError):
        EventBase("redis://127.0.0.1:1/0")  # keyword arguments only
    with pytest.raises(ValueError):
        EventBase(max_in_flight_messages=0)


def test_event_message_is_built_by_field_name():
    m = EventMessage(message_id="1-0", timestamp=1.5, data={"a": 1}, correlation_id=None, unique_id="u")
    assert (m.message_id, m.timestamp, m.data, m.correlation_id, m.unique_id) == ("1-0", 1.5, {"a": 1}, None, "u")
    with pytest.raises(TypeError):
        EventMessage("1-0")


@pytest.mark.asyncio
async def test_connect_twice_then_disconnect(redis_url):
    base = _base(redis_url)
    await base.connect()
    first = base.redis_client
    await base.connect()
    assert base.redis_client is not first
    # The client offers the stream commands the steward uses, replies as bytes.
    await base.redis_client.xgroup_create("s", "grp", id="0", mkstream=True)
    await base.redis_client.xadd("s", {"data": "{}"})
    reply = await base.redis_client.xreadgroup("grp", base.consumer_name, {"s": ">"}, count=10, block=1)
    (stream, entries), = reply
    assert stream == b"s" and entries[0][1] == {b"data": b"{}"}
    assert await base.redis_client.xack("s", "grp", entries[0][0]) == 1
    await base.disconnect()
    assert base.redis_client is None
    await base.disconnect()  # a second disconnect is harmless


@pytest.mark.asyncio
async def test_connect_to_a_closed_port_raises_and_keeps_no_client():
    base = EventBase(redis_url="redis://127.0.0.1:1/0")
    with pytest.raises(Exception):
        await base.connect()
    assert base.redis_client is None


@pytest.mark.asyncio
async def test_dispatch_bounds_handlers_in_flight_and_drain_waits(redis_url):
    base = _base(redis_url, max_in_flight_messages=2)
    running, peak, handled, acked = 0, 0, [], []
    gate = asyncio.Event()

    async def handler(msg):
        nonlocal running, peak
        running += 1
        peak = max(peak, running)
        await gate.wait()
        running -= 1
        handled.append(msg.message_id)
        if msg.message_id == "3":
            raise ValueError("handler failure")

    async def ack(msg):
        acked.append(msg.message_id)

    for i in range(2):
        await base.dispatch_message(EventMessage(message_id=str(i)), process_fn=handler, ack_fn=ack,
                                    publish_output=False)
    # A third dispatch waits for a free slot while two handlers are in flight.
    third = asyncio.ensure_future(base.dispatch_message(EventMessage(message_id="2"), process_fn=handler,
                                                        ack_fn=ack, publish_output=False))
    await asyncio.sleep(0.05)
    assert not third.done() and running == 2
    gate.set()
    await third
    await base.dispatch_message(EventMessage(message_id="3"), process_fn=handler, ack_fn=ack,
                                publish_output=False)
    await base._drain_in_flight_message_tasks()
    assert peak == 2 and running == 0
    assert sorted(handled) == ["0", "1", "2", "3"]
    # Every message is acknowledged, the one whose handler failed included.
    assert sorted(acked) == ["0", "1", "2", "3"]
    assert not base._in_flight_tasks


@pytest.mark.asyncio
async def test_publish_output_writes_the_handler_result(redis_url):
    base = _base(redis_url)
    await base.connect()

    async def handler(msg):
        return {"echo": msg.data}

    await base.dispatch_message(EventMessage(message_id="1", data=7), process_fn=handler, publish_output=True)
    await base.dispatch_message(EventMessage(message_id="2", data=8), process_fn=handler, publish_output=False)
    await base._drain_in_flight_message_tasks()
    entries = await base.redis_client.xrange("out")
    assert [json.loads(e[1][b"data"]) for e in entries] == [{"echo": 7}]
    await base.disconnect()


# ------------------------------------------------------------ encoding ----
@pytest.mark.parametrize("value, expected", [
    ({"obs": np.array([0.5, 1.0], np.float32), "n": np.int64(3), "ok": np.bool_(True)},
     {"obs": [0.5, 1.0], "n": 3, "ok": True}),
    ({"cols": np.arange(6).reshape(2, 3)[:, 1]}, {"cols": [1, 4]}),  # not contiguous
    ({"t": torch.tensor([1.5, 2.5]), "s": {3}}, {"t": [1.5, 2.5], "s": [3]}),
    ({1: "int key", "big": 2 ** 70}, {"1": "int key", "big": 2 ** 70}),  # as json.dumps writes them
    ({"r": float("nan")}, {"r": None}),  # JSON has no NaN
])
def test_encoded_messages_read_back_as_the_standard_encoder_writes_them(value, expected):
    assert json.loads(encode_json(value)) == expected


def test_encoding_refuses_what_json_cannot_hold():
    with pytest.raises(TypeError):
        encode_json({"x": object()})


@pytest.mark.parametrize("raw, expected", [
    (b'{"a": [1, 2.5, null]}', {"a": [1, 2.5, None]}),
    ('{"big": 123456789012345678901234567890}', {"big": 123456789012345678901234567890}),
])
def test_decoding_reads_big_integers_exactly(raw, expected):
    assert decode_json(raw) == expected


def test_decoding_reads_non_finite_numbers_of_python_writers():
    assert math.isnan(decode_json(json.dumps({"r": float("nan")}))["r"])
    with pytest.raises(ValueError):
        decode_json(b"{not json")


def test_error_lines_are_written_once_a_second_at_most(caplog):
    log = logging.getLogger("test.limiter")
    limiter = ErrorLineLimiter(log, interval_s=0.2)
    with caplog.at_level(logging.ERROR, logger="test.limiter"):
        written = [limiter.error("read failed: %s", i) for i in range(50)]
        assert written.count(True) == 1 and [r.getMessage() for r in caplog.records] == ["read failed: 0"]
        # Another kind of line is not held back by the first kind.
        assert limiter.error("write failed: %s", 1) and not limiter.error("write failed: %s", 2)
        assert limiter.error("write failed: %s", 3, kind="other") and not limiter.error("x", kind="other")
        time.sleep(0.25)
        assert limiter.error("read failed: %s", "later")
    assert caplog.records[-1].getMessage() == "read failed: later (49 more error lines held back in the last second)"


@pytest.mark.asyncio
@pytest.mark.parametrize("failure, acknowledged", [
    (ValueError("bad body"), True),  # can never succeed: handled, reported, done
    (DataError("a value the client cannot send"), True),
    (OutOfMemoryError("command not allowed when used memory > 'maxmemory'."), False),
    (RedisConnectionError("Connection closed by server."), False),
])
async def test_a_message_whose_write_redis_refused_stays_pending(redis_url, caplog, failure, acknowledged):
    base = _base(redis_url)
    acked, left = [], []
    base._left_pending = left.append

    async def handler(msg):
        raise failure

    async def ack(msg):
        acked.append(msg.message_id)

    message = EventMessage(message_id="1-0")
    await base.dispatch_message(message, process_fn=handler, ack_fn=ack)
    await base._drain_in_flight_message_tasks()
    assert (acked, left) == ((["1-0"], []) if acknowledged else ([], [message]))
    assert "Error handling message 1-0" in caplog.text


# -------------------------------------------------------- group upkeep ----
@pytest.mark.asyncio
async def test_a_cancelled_handler_leaves_its_message_unacknowledged(redis_url):
    base = _base(redis_url)
    acked, started = [], asyncio.Event()

    async def handler(msg):
        started.set()
        await asyncio.sleep(30)

    async def ack(msg):
        acked.append(msg.message_id)

    await base.dispatch_message(EventMessage(message_id="1"), process_fn=handler, ack_fn=ack)
    await started.wait()
    for task in list(base._in_flight_tasks):
        task.cancel()
    await base._drain_in_flight_message_tasks()
    assert acked == [] and not base._in_flight_tasks


@pytest.mark.asyncio
async def test_claims_take_idle_entries_and_hand_back_makes_them_claimable_at_once(redis_url):
    a, b, c = (_base(redis_url, consumer_name=name) for name in ("a", "b", "c"))
    for base in (a, b, c):
        await base.connect()
    assert await a.ensure_group("s", "grp") is True
    assert await b.ensure_group("s", "grp") is False  # already there
    ids = [(await a.redis_client.xadd("s", {"data": f'{{"n": {i}}}'})).decode() for i in range(3)]
    await a.redis_client.xreadgroup("grp", "a", {"s": ">"}, count=10)  # a takes them and goes away
    assert await b.claim_idle_entries("s", "grp", min_idle_ms=60_000) == []  # not idle long enough
    claimed = await b.claim_idle_entries("s", "grp", min_idle_ms=0, count=2)
    assert [(i.decode(), f) for i, f in claimed] == [(ids[0], {b"data": b'{"n": 0}'}),
                                                     (ids[1], {b"data": b'{"n": 1}'})]
    owners = {e["message_id"].decode(): e["consumer"].decode()
              for e in await a.redis_client.xpending_range("s", "grp", "-", "+", 10)}
    assert owners == {ids[0]: "b", ids[1]: "b", ids[2]: "a"}
    # b gives its two back: c's claim with the default idle time takes them now.
    await b.hand_back_entries("s", "grp", [ids[0], ids[1]])
    assert sorted(i.decode() for i, _ in await c.claim_idle_entries("s", "grp")) == ids[:2]
    for base in (a, b, c):
        await base.disconnect()


@pytest.mark.asyncio
async def test_take_back_finds_own_entries_whose_reply_was_lost_but_not_those_in_hand(redis_url):
    a, b = (_base(redis_url, consumer_name=name) for name in ("a", "b"))
    for base in (a, b):
        await base.connect()
    await a.ensure_group("s", "grp")
    ids = [(await a.redis_client.xadd("s", {"data": f'{{"n": {i}}}'})).decode() for i in range(3)]
    await a.redis_client.xreadgroup("grp", "a", {"s": ">"}, count=2)  # a's read: reply "lost"
    await b.redis_client.xreadgroup("grp", "b", {"s": ">"}, count=1)  # b's own entry
    assert await a.take_back_lost_entries("s", "grp", in_hand=[], min_idle_ms=60_000) == []  # too fresh
    await asyncio.sleep(0.05)
    taken = await a.take_back_lost_entries("s", "grp", in_hand=[ids[0].encode()], min_idle_ms=10)
    assert [(i.decode(), f) for i, f in taken] == [(ids[1], {b"data": b'{"n": 1}'})]  # not b's, not in hand
    for base in (a, b):
        await base.disconnect()


@pytest.mark.asyncio
async def test_a_write_that_stalls_past_the_socket_timeout_fails_and_drops_the_connection(redis_url, monkeypatch):
    client = redis_client(redis_url, socket_timeout=0.5)
    connection = await client.connection_pool.get_connection()
    assert connection.is_connected

    async def stalled(command):  # the server takes no more bytes
        await asyncio.sleep(3600)

    monkeypatch.setattr(connection, "_send_packed_command", stalled)
    started = time.monotonic()
    with pytest.raises(RedisTimeoutError, match="Timeout writing to socket"):
        await connection.send_command("PING")
    assert time.monotonic() - started < 5
    assert not connection.is_connected
    monkeypatch.undo()  # the server takes bytes again
    await client.connection_pool.release(connection)
    # The next command connects again.
    assert await client.ping()
    await client.aclose()


@pytest.mark.asyncio
async def test_clients_write_each_command_without_a_task_of_its_own(redis_url, monkeypatch):
    base = _base(redis_url)
    await base.connect()
    tasks = []
    loop = asyncio.get_running_loop()
    make_task = loop.create_task
    monkeypatch.setattr(loop, "create_task", lambda *a, **k: tasks.append(a) or make_task(*a, **k))
    await base.redis_client.xadd("s", {"data": "{}"})
    assert await base.redis_client.xlen("s") == 1
    assert tasks == []
    await base.disconnect()


@pytest.mark.asyncio
async def test_an_exchange_keeps_error_replies_in_place_and_is_bounded_by_the_socket_timeout(redis_url):
    from vexor_core.networking.stream_processor import _pack

    client = redis_client(redis_url, socket_timeout=0.5)
    connection = await client.connection_pool.get_connection()
    try:
        replies = await connection.exchange(
            _pack(connection.encoder, [("SET", "k", "v"), ("INCR", "k"), ("GET", "k")]), 3)
        assert replies[0] == b"OK" and replies[2] == b"v"
        assert "not an integer" in str(replies[1])
        started = time.monotonic()
        with pytest.raises(RedisTimeoutError, match="Timeout reading from socket"):
            await connection.exchange(_pack(connection.encoder, [("BLPOP", "nothing", 3)]), 1)
        assert time.monotonic() - started < 2
        assert not connection.is_connected  # its late reply must never answer another command
        assert await connection.exchange(_pack(connection.encoder, [("GET", "k")]), 1) == [b"v"]
    finally:
        await client.connection_pool.release(connection)
        await client.aclose()


@pytest.mark.asyncio
async def test_packed_commands_write_what_the_client_writes(redis_url):
    from vexor_core.networking.stream_processor import _pack

    client = redis_client(redis_url)
    connection = await client.connection_pool.get_connection()
    try:
        fields = {"text": "é ü", "raw": b"\x00\r\n", "whole": 7, "real": 2.5, "big": 2 ** 70}
        await client.xadd("mine", fields)
        flat = [part for item in fields.items() for part in item]
        await connection.exchange(_pack(connection.encoder, [("XADD", "packed", "*", *flat)]), 1)
        assert [f for _, f in await client.xrange("packed")] == [f for _, f in await client.xrange("mine")]
        with pytest.raises(DataError):
            _pack(connection.encoder, [("XADD", "packed", "*", "flag", True)])
    finally:
        await client.connection_pool.release(connection)
        await client.aclose()
