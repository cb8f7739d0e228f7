"""Construction of a steward and its stream primitives and pollers against a real
Redis."""
import json
import logging

import pytest
import redis

from vexor_core.networking.event_base import EventMessage
from vexor_train.v2.episode_steward import EpisodeStewardEventBase

MOD = "vexor_train.v2.episode_steward"


def test_defaults():
    s = EpisodeStewardEventBase("only-id")
    assert (s.sim_info_topic, s.skill_action_topic, s.input_topic) == \
        ("zantrel.sim.info", "zantrel.skill.actions", "zantrel.skill.actions")
    assert s.sim_input_topic == s.output_topic == s.episode_topic == "zantrel.sim.input"
    assert (s.model_update_topic, s.resume_topic, s.consumer_group, s.checkpoint_dir) == (
        "zantrel.skill.net_update", "zantrel.episode.resume", "zantrel-episode-steward-group",
        "/tmp/zantrel_checkpoints")
    assert (s.batch_size, s.max_episodes_in_memory, s.episode_timeout, s.ppo_training_samples) == (100, 50, 300.0, 4000)
    assert s.max_in_flight_messages == 256 and s.enable_ppo_training is True and s.ppo_algorithm is None
    assert s.ppo_config == {} and s.connection_urls == {} and s.redis_client is None
    assert not hasattr(s, "_is_running") and s.get_episode_steward_id() == "only-id"


@pytest.mark.parametrize("kw, expected", [
    (dict(sim_observation_topic="obs", sim_info_topic="info"), dict(sim_info_topic="obs")),
    (dict(sim_input_topic="cmd"), dict(sim_input_topic="cmd", output_topic="cmd", episode_topic="zantrel.sim.input")),
    (dict(output_topic="out"), dict(sim_input_topic="out", output_topic="out", episode_topic="out")),
    (dict(sim_input_topic="", output_topic="out"), dict(sim_input_topic="out")),
    (dict(skill_action_topic="acts"), dict(skill_action_topic="acts", input_topic="acts")),
    (dict(episode_timeout=300, batch_size=100.7), dict(episode_timeout=300.0, batch_size=100)),
    (dict(enable_ppo_training=None, cluster_container_mode=None),
     dict(enable_ppo_training=False, cluster_container_mode=False)),
])
def test_aliases_and_argument_rules(kw, expected):
    s = EpisodeStewardEventBase("s", **kw)
    for name, value in expected.items():
        got = getattr(s, name)
        assert got == value and type(got) is type(value), name


@pytest.mark.parametrize("kw", [dict(batch_size="100"), dict(redis_url=None), dict(ppo_config=[1]),
                                dict(sim_info_topic=3), dict(desired_training_cycles="2"), dict(bogus=1)])
def test_refused_arguments(kw):
    with pytest.raises(TypeError):
        EpisodeStewardEventBase("s", **kw)
    with pytest.raises(TypeError):
        EpisodeStewardEventBase()


def test_maps_shared_and_copied():
    config, urls = {"lr": 1}, {"sim": "x"}
    s = EpisodeStewardEventBase("s", ppo_config=config, connection_urls=urls)
    config["gamma"] = 0.9
    urls["other"] = "y"
    assert s.ppo_config is config and s.connection_urls == {"sim": "x"}


@pytest.mark.asyncio
async def test_publish_writes_the_envelope(steward, caplog):
    body = {"a": 1, "request_id": "mine"}
    entry_id = await steward.publish_message(body, output_topic="")
    raw = redis.Redis.from_url(steward.redis_url)
    (got_id, fields), = raw.xrange("zantrel.sim.input")
    assert got_id.decode() == entry_id and list(fields) == [b"data", b"timestamp"]
    assert json.loads(fields[b"data"]) == {"a": 1, "request_id": "mine"}
    steward.correlation_id = "session-1"
    body = {"b": 2.0, "text": "é"}
    await steward.publish_message(body, correlation_id="e-3", output_topic="other")
    assert list(body) == ["b", "text", "request_id"] and body["request_id"] == "e-3"
    (_, fields), = raw.xrange("other")
    assert fields[b"data"] == b'{"b": 2.0, "text": "\\u00e9", "request_id": "e-3"}'
    assert fields[b"correlation_id"] == fields[b"unique_id"] == b"session-1"
    float(fields[b"timestamp"])
    # A body with no JSON form: logged, raised, nothing appended, request id set.
    body = {"bad": object()}
    with pytest.raises(TypeError):
        await steward.publish_message(body, correlation_id="c")
    assert body["request_id"] == "c" and raw.xlen("zantrel.sim.input") == 1
    assert "Error publishing message: " in caplog.text
    with pytest.raises(TypeError):
        await steward.publish_message([1])


@pytest.mark.asyncio
async def test_read_acknowledge_and_group_creation(steward, caplog):
    raw = redis.Redis.from_url(steward.redis_url)
    raw.xadd("zantrel.sim.info", {"data": b'{"x": 1}'})
    bad = raw.xadd("zantrel.sim.info", {"data": b"{oops"}).decode()
    raw.xadd("zantrel.sim.info", {"data": b'{"x": 3}', "timestamp": b"12.5", "correlation_id": b"c"})
    group = steward.consumer_group
    msgs = await steward.read_messages_from_topic("zantrel.sim.info", group, 10, 1)
    assert [m.data for m in msgs] == [{"x": 1}, {"x": 3}]
    assert (msgs[0].timestamp, msgs[0].correlation_id, msgs[0].unique_id) == (0.0, None, None)
    assert (msgs[1].timestamp, msgs[1].correlation_id, msgs[1].unique_id) == (12.5, "c", "c")
    assert f"Error parsing message {bad}: " in caplog.text
    for m in msgs:
        await steward.acknowledge_message_from_topic(m.message_id, "zantrel.sim.info", group)
    await steward.acknowledge_message_from_topic(msgs[0].message_id, "zantrel.sim.info", group)  # twice: harmless
    assert raw.xpending("zantrel.sim.info", group)["pending"] == 0  # the unparsable one too: it can never be handled
    assert await steward.read_messages_from_topic("zantrel.sim.info", group, 10, 1) == []
    assert await steward.read_messages_from_topic("zantrel.sim.info", "no-such-group", 10, 1) == []
    assert "Error reading messages from topic zantrel.sim.info: " in caplog.text
    caplog.clear()
    await steward.create_consumer_groups()  # existing groups: silent
    assert caplog.text == ""
    with pytest.raises(TypeError):
        await steward.read_messages_from_topic(1, group)


@pytest.mark.asyncio
async def test_group_creation_stops_at_the_first_failure(redis_url, caplog):
    raw = redis.Redis.from_url(redis_url)
    raw.set("zantrel.sim.info", "not a stream")
    s = EpisodeStewardEventBase("st", redis_url=redis_url)
    await s.connect()
    with pytest.raises(Exception, match="WRONGTYPE"):
        await s.create_consumer_groups()
    assert "Error creating consumer group for sim_info: " in caplog.text
    assert not raw.exists("zantrel.skill.actions")
    await s.disconnect()


@pytest.mark.asyncio
async def test_without_a_client_primitives_refuse_and_pollers_report(caplog):
    s = EpisodeStewardEventBase("st")
    for call in (s.read_messages_from_topic("t", "g"), s.acknowledge_message_from_topic("1-0", "t", "g"),
                 s.publish_message({})):
        with pytest.raises(RuntimeError, match="Not connected to Redis"):
            await call
    await s._process_sim_observation_messages()
    await s._process_skill_action_messages()
    await s._process_resume_messages()
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert errors == ["Error reading sim observation messages: Not connected to Redis",
                      "Error reading skill action messages: Not connected to Redis",
                      "Error reading resume messages: Not connected to Redis"]


@pytest.mark.asyncio
async def test_pollers_acknowledge_in_their_own_groups_and_after_a_failed_dispatch(steward, caplog):
    raw = redis.Redis.from_url(steward.redis_url)
    for i in range(3):
        raw.xadd("zantrel.skill.actions", {"data": json.dumps({"n": i}).encode()})
    for i in range(6):
        raw.xadd("zantrel.episode.resume", {"data": json.dumps({"node_id": ""}).encode()})
    seen = []
    original = steward.dispatch_message

    async def flaky(message, process_fn, ack_fn, publish_output):
        seen.append(message.data.get("n"))
        if message.data.get("n") == 1:
            raise ValueError("dispatch broke")
        return await original(message, process_fn=process_fn, ack_fn=ack_fn, publish_output=publish_output)

    steward.dispatch_message = flaky
    await steward._process_skill_action_messages()
    await steward._drain_in_flight_message_tasks()
    assert seen == [0, 1, 2]
    assert raw.xpending("zantrel.skill.actions", steward.consumer_group + "-skill")["pending"] == 0
    assert "Error dispatching skill action message " in caplog.text and "dispatch broke" in caplog.text
    steward.dispatch_message = original
    await steward._process_resume_messages()
    await steward._drain_in_flight_message_tasks()
    group = steward.consumer_group + "-resume"
    assert raw.xinfo_groups("zantrel.episode.resume")[0]["entries-read"] == 5  # five per poll
    assert raw.xpending("zantrel.episode.resume", group)["pending"] == 0
    await steward._process_resume_messages()
    await steward._drain_in_flight_message_tasks()
    assert raw.xinfo_groups("zantrel.episode.resume")[0]["entries-read"] == 6


@pytest.mark.asyncio
async def test_resume_lifts_a_pause_for_this_steward_only(steward):
    steward.is_policy_updating = True
    steward.paused_episodes.add("e")
    await steward.handle_resume_message(EventMessage(message_id="1-0", data={"node_id": "n1",
                                                                              "episode_steward_id": "other"}))
    assert steward.is_policy_updating is True
    await steward.handle_resume_message(EventMessage(message_id="2-0", data={"node_id": "n1"}))
    assert steward.is_policy_updating is False and steward.paused_episodes == set()
    assert steward.acknowledged_inference_nodes == set()


RECEIVED = "Received resume acknowledgment from node: n1"
RESUMING = "All nodes acknowledged, resuming action forwarding"


@pytest.mark.parametrize("body, paused, lines, still_paused", [
    ({"node_id": "n1"}, True, [RECEIVED, RESUMING], False),
    ({"node_id": "n1", "episode_steward_id": ""}, False, [RECEIVED], False),
    ({"node_id": "n1", "episode_steward_id": "other"}, True,
     ["Ignoring resume message for different episode steward: other"], True),
    # A number never equals the steward's text identity.
    ({"node_id": "n1", "episode_steward_id": 456}, True,
     ["Ignoring resume message for different episode steward: 456"], True),
    ({"episode_steward_id": "st"}, True, [], True),
    ({"node_id": ""}, True, [], True),
])
@pytest.mark.asyncio
async def test_resume_acknowledgement_lines(steward, caplog, body, paused, lines, still_paused):
    steward.is_policy_updating = paused
    with caplog.at_level(logging.DEBUG, logger="vexor_train.v2.episode_steward"):
        await steward.handle_resume_message(EventMessage(message_id="1-0", data=body))
    assert [r.getMessage() for r in caplog.records if r.name == "vexor_train.v2.episode_steward"] == lines
    assert all(r.levelno == logging.DEBUG for r in caplog.records)
    assert steward.is_policy_updating is still_paused


@pytest.mark.asyncio
async def test_the_message_class_is_read_from_the_module_at_each_read(steward, monkeypatch):
    import vexor_train.v2.episode_steward as module

    class Mine(EventMessage):
        pass
    monkeypatch.setattr(module, "EventMessage", Mine)
    await steward.redis_client.xadd("zantrel.sim.info", {"data": json.dumps({"a": 1})})
    [message] = await steward.read_messages_from_topic("zantrel.sim.info", "zantrel-episode-steward-group", 10, 1)
    assert type(message) is Mine and message.data == {"a": 1}


def test_attributes_set_to_other_kinds_are_read_as_python_reads_them():
    s = EpisodeStewardEventBase("kinds", enable_ppo_training=False)
    s.epoch_stats = ({"episodes_completed": 1},)  # a tuple where a list was
    s.paused_episodes = ("e1",)
    assert s.get_training_stats()["epoch_history"] == [{"episodes_completed": 1}]
    assert s.get_episode_stats()["batch_stats"]["paused_episodes"] == ["e1"]
    s.episodes = [("e", None)]
    with pytest.raises(TypeError, match="^episodes must be (a )?dict, not list$"):
        s.get_episode_stats()


@pytest.mark.asyncio
@pytest.mark.parametrize("take_back", ["answers", "refused by the server"])
async def test_pollers_take_over_entries_left_pending_in_their_groups(steward, take_back):
    # A reply lost to a pause (or a steward that died) leaves entries
    # delivered to the group but never acknowledged: once idle they are
    # handled like new ones and leave the pending list. A server that refuses
    # the query for this steward's own lost entries (IDLE needs Redis 6.2)
    # does not keep the claim from working.
    if take_back != "answers":
        async def refused(*args, **kwargs):
            raise redis.ResponseError("ERR syntax error")

        steward.redis_client.xpending_range = refused
    raw = redis.Redis.from_url(steward.redis_url)
    group = steward.consumer_group + "-skill"
    for i in range(2):
        raw.xadd("zantrel.skill.actions", {"data": json.dumps({"n": i}).encode()})
    raw.xreadgroup(group, "lost-reply", {"zantrel.skill.actions": ">"})
    seen = []

    async def record(message):
        seen.append(message.data.get("n"))

    steward._handle_skill_action_message = record
    steward.claim_min_idle_ms = 60_000
    await steward._process_skill_action_messages()
    await steward._drain_in_flight_message_tasks()
    assert seen == [] and raw.xpending("zantrel.skill.actions", group)["pending"] == 2  # not idle long enough
    steward.claim_min_idle_ms = 0
    steward._last_claim_at = {}
    await steward._process_skill_action_messages()
    await steward._drain_in_flight_message_tasks()
    assert seen == [0, 1]
    assert raw.xpending("zantrel.skill.actions", group)["pending"] == 0


@pytest.mark.asyncio
async def test_entries_whose_read_reply_was_lost_are_taken_back_soon_and_once(steward):
    # Redis paused past the socket time-out runs the timed-out read once it
    # goes on: the entries go to this steward's own consumer with nobody to
    # handle them. They are taken back within seconds, while an entry whose
    # handler still runs is not handled twice and one whose acknowledgement
    # was lost is only acknowledged again.
    import asyncio

    raw = redis.Redis.from_url(steward.redis_url)
    stream, group = "zantrel.skill.actions", steward.consumer_group + "-skill"
    steward.claim_min_idle_ms = 60_000  # the claim of other consumers' entries stays out of this
    release = asyncio.Event()
    seen = []

    async def handle(message):
        seen.append(message.data["n"])
        if message.data["n"] == 0:
            await release.wait()

    steward._handle_skill_action_message = handle
    raw.xadd(stream, {"data": json.dumps({"n": 0}).encode()})
    await steward._process_skill_action_messages()  # entry 0: its handler waits
    raw.xadd(stream, {"data": json.dumps({"n": 1}).encode()})
    acknowledge = steward.acknowledge_message_from_topic

    async def lost(*args):  # entry 1: handled, its acknowledgement lost on the way
        pass

    steward.acknowledge_message_from_topic = lost
    await steward._process_skill_action_messages()
    await asyncio.sleep(0.05)
    steward.acknowledge_message_from_topic = acknowledge
    raw.xadd(stream, {"data": json.dumps({"n": 2}).encode()})
    raw.xreadgroup(group, steward.consumer_name, {stream: ">"})  # entry 2: a reply that never arrived
    await asyncio.sleep(1.2)
    steward._last_claim_at = {}
    await steward._process_skill_action_messages()
    await asyncio.sleep(0.05)
    assert seen == [0, 1, 2]
    release.set()
    await steward._drain_in_flight_message_tasks()
    assert seen == [0, 1, 2]
    assert raw.xpending(stream, group)["pending"] == 0



async def _poll_for(steward, seconds, until=None):
    """Runs the three pollers, as the polling loop does, for `seconds` or
    until `until()` holds; the handlers started are waited for."""
    import asyncio

    deadline = asyncio.get_running_loop().time() + seconds
    while asyncio.get_running_loop().time() < deadline:
        await steward._process_sim_observation_messages()
        await steward._process_skill_action_messages()
        await steward._process_resume_messages()
        await steward._drain_in_flight_message_tasks()
        if until is not None and await until():
            return True
        await asyncio.sleep(0.05)
    return False


@pytest.mark.asyncio
async def test_unreadable_entries_are_reported_once_and_acknowledged(steward, caplog):
    # Left pending, each would be taken back by the claims every few seconds
    # and reported again without end.
    raw = redis.Redis.from_url(steward.redis_url)
    bad = {"not json": b"{oops", "not UTF-8": b"\xff\xfe", "bad timestamp": None}
    ids = []
    for kind, data in bad.items():
        fields = {"data": data} if data is not None else {"data": b"{}", "timestamp": b"soon"}
        ids.append(raw.xadd("zantrel.sim.info", fields).decode())
    raw.xadd("zantrel.sim.info", {"data": json.dumps({"type": "sensor_space_info_response"}).encode()})
    steward.claim_min_idle_ms = 0  # claims as eager as they come
    await _poll_for(steward, 4.5)
    for entry_id in ids:
        lines = [r for r in caplog.records if r.getMessage().startswith(f"Error parsing message {entry_id}: ")]
        assert len(lines) == 1 and lines[0].levelno == logging.ERROR, entry_id
    assert raw.xpending("zantrel.sim.info", steward.consumer_group)["pending"] == 0


SIM_REPORT = {"episode_id": "e1", "sim_id": "sim-1", "result": {"o": 0}}
SKILL_REPORT = {"type": "step", "episode_id": "e1", "sim_id": "sim-1", "result": {"action": 2, "teacher_reward": 1.0}}


@pytest.mark.asyncio
@pytest.mark.parametrize("last_half, ends, retired, expected", [
    # The skill half joins the step: the joined step, then the action forwarded.
    ("skill", False, False, ["joined", "step"]),
    # The same, but the episode is retired while the writes wait (a training
    # cycle reset its simulator): its step command is dropped, not sent to a
    # simulator that plays another episode now.
    ("skill", False, True, ["joined"]),
    # The simulator half joins the episode's last step: the reset, then the joined step.
    ("sim", True, False, ["reset", "joined"]),
])
async def test_an_entry_whose_writes_redis_refused_stays_pending_until_they_are_through(steward, caplog, last_half,
                                                                                       ends, retired, expected):
    raw = redis.Redis.from_url(steward.redis_url)
    halves = {"sim": ("zantrel.sim.info", dict(SIM_REPORT, episode_step=0, sim_terminated=ends)),
              "skill": ("zantrel.skill.actions", dict(SKILL_REPORT, episode_step=0))}
    first = halves["skill" if last_half == "sim" else "sim"]
    raw.xadd(first[0], {"data": json.dumps(first[1]).encode()})
    await _poll_for(steward, 0.2)
    stream, body = halves[last_half]
    group = steward.consumer_group + ("-skill" if last_half == "skill" else "")
    raw.xadd(stream, {"data": json.dumps(body).encode()})

    def sent():
        return [json.loads(f[b"data"]).get("type", "joined") for _, f in raw.xrange("zantrel.sim.input")]

    before = sent()  # the first half's own command, if any
    raw.config_set("maxmemory-policy", "noeviction")
    raw.config_set("maxmemory", "1")  # Redis full: writes refused, reads and acknowledgements taken
    try:
        await _poll_for(steward, 4.5)  # the take-backs try again, refused again
        assert raw.xpending(stream, group)["pending"] == 1 and sent() == before
        if retired:
            steward._retired_episodes[body["episode_id"]] = None
    finally:
        raw.config_set("maxmemory", "0")

    async def settled():
        return raw.xpending(stream, group)["pending"] == 0

    assert await _poll_for(steward, 10.0, until=settled)
    await _poll_for(steward, 2.5)
    assert sent() == before + expected  # each write once, in its order
    refused = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Error publishing message: ")]
    assert refused and all("maxmemory" in line for line in refused)
    assert len(refused) <= 5  # one line a second at most
    for stream_, group_ in (("zantrel.sim.info", steward.consumer_group),
                            ("zantrel.skill.actions", steward.consumer_group + "-skill")):
        assert raw.xpending(stream_, group_)["pending"] == 0



@pytest.mark.asyncio
async def test_settled_entries_are_remembered_for_two_minutes_then_forgotten(steward, monkeypatch):
    # Every entry handled is remembered once settled, in case its
    # acknowledgement was lost; one is remembered per message of the run, so
    # the memory of a long run is bounded only by forgetting them in time.
    import time

    raw = redis.Redis.from_url(steward.redis_url)
    stream = "zantrel.skill.actions"
    ids = [raw.xadd(stream, {"data": json.dumps({"n": i}).encode()}).decode() for i in range(5)]

    async def handle(message):
        pass

    steward._handle_skill_action_message = handle
    await steward._process_skill_action_messages()
    await steward._drain_in_flight_message_tasks()
    settled = steward._settled_entries[stream]
    assert len(settled) == 5 and all(i in settled for i in ids)
    assert steward._entries_in_hand[stream] == {}  # the hand holds only what is still being handled

    start = time.time()
    for later, kept in [(60, 5), (121, 0)]:
        monkeypatch.setattr(time, "time", lambda: start + later)
        steward._last_claim_at = {}
        await steward._process_skill_action_messages()
        assert len(steward._settled_entries[stream]) == kept, later
        assert all((i in settled) == bool(kept) for i in ids)
    assert raw.xpending(stream, steward.consumer_group + "-skill")["pending"] == 0
