"""The platform stand-in's stream event base against a real Redis."""
import asyncio
import json

import pytest

from vexor_core.networking.event_base import EventBase, EventMessage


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
