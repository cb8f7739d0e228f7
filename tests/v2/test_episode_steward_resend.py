"""A model update or a training result that Redis refused is sent again until
Redis takes it, with one line when it goes through; a newer update takes the
place of one still waiting."""
import logging
import time

import pytest
import redis

from harness.redis_server import stream_bodies

pytestmark = pytest.mark.asyncio


def refuse_writes(url, on):
    """A Redis out of memory refuses every write (XADD included)."""
    client = redis.Redis.from_url(url)
    client.config_set("maxmemory-policy", "noeviction")
    client.config_set("maxmemory", "1" if on else "0")
    client.close()


LATER = [0]


async def resend_when_due(steward, monkeypatch):
    """A resend with the clock past any wait the steward has set."""
    LATER[0] += 60
    later = time.time() + LATER[0]
    monkeypatch.setattr(time, "time", lambda: later)
    await steward._resend_undelivered()
    monkeypatch.undo()


@pytest.mark.parametrize("superseded", [False, True])
async def test_a_refused_model_update_is_sent_again(steward, redis_url, superseded, monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    topic = steward.model_update_topic
    refuse_writes(redis_url, True)
    try:
        await steward._publish_model_update("/ck/policy_checkpoint_1")
        if superseded:
            await steward._publish_model_update("/ck/policy_checkpoint_2")
        await resend_when_due(steward, monkeypatch)  # still refused: kept
    finally:
        refuse_writes(redis_url, False)
    assert stream_bodies(redis_url, topic) == []
    await steward._resend_undelivered()  # not due yet
    assert stream_bodies(redis_url, topic) == []
    await resend_when_due(steward, monkeypatch)
    await resend_when_due(steward, monkeypatch)  # nothing left to send
    want = "/ck/policy_checkpoint_2" if superseded else "/ck/policy_checkpoint_1"
    assert [b["model_uri"] for b in stream_bodies(redis_url, topic)] == [want]
    [line] = [r.getMessage() for r in caplog.records if "again" in r.getMessage()]
    assert line == f"Sent the model update again (attempt 3): it went through ({want})"
