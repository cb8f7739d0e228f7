"""A simulator kept playing: one message lost on the way (a step command, a
skill report, a reset) stalls its episode for seconds, not minutes; a skill
node that answers without an action (started again, its configuration and
model gone with its old process) is configured again. Real Redis, with a
simulator and a skill node written as small stream writers."""
import asyncio
import json
import logging
import time

import pytest
import redis.asyncio as aioredis

from vexor_train.v2.episode_steward import EpisodeStewardEventBase

SIM_INFO, SKILL, SIM_INPUT, CONTROL, MODEL = ("zantrel.sim.info", "zantrel.skill.actions", "zantrel.sim.input",
                                              "test.skill.control", "test.skill.model")
MOD = "vexor_train.v2.episode_steward"
EPISODE_LEN = 5
SIM = "sim-A"


def _body(fields):
    return json.loads(fields[b"data"])


class Peers:
    """A simulator that answers the steward's commands with step reports and a
    skill node that answers every step report with its action (teacher
    termination at the last step). ``lose`` names one message that never
    arrives: ("step", episode index, step) a step command, ("report", episode
    index, step) a skill report, ("reset", episode index) a reset. With
    ``ready_after`` the skill node answers without an action until it has read
    that many messages on its control and model streams."""

    def __init__(self, url, lose=None, ready_after=0):
        self.url, self.lose, self.ready_after = url, lose, ready_after
        self.episodes = []  # episode ids in the order of their resets
        self.lost_at = self.lost_episode = self.played_at_loss = None
        self.stopped = False
        self.configuring = []  # (entry time in ms, body) read on the control and model streams

    def _drop(self, key, episode):
        if self.lose == key and self.lost_at is None:
            self.lost_at, self.lost_episode, self.played_at_loss = time.monotonic(), episode, len(self.episodes)
            return True
        return False

    async def simulator(self):
        client = aioredis.from_url(self.url)
        last, step = "0", {}
        try:
            while not self.stopped:
                for _, entries in await client.xread({SIM_INPUT: last}, block=50, count=10) or []:
                    for entry_id, fields in entries:
                        last = entry_id
                        body = _body(fields)
                        if body.get("type") == "reset":
                            if self._drop(("reset", len(self.episodes)), body["episode_id"]):
                                continue
                            self.episodes.append(body["episode_id"])
                            n = 0
                        elif body.get("type") == "step":
                            index = self.episodes.index(body["episode_id"])
                            if self._drop(("step", index, body["episode_step"]), body["episode_id"]):
                                continue
                            n = body["episode_step"] + 1
                        else:
                            continue  # joined steps share this stream
                        await client.xadd(SIM_INFO, {"data": json.dumps({
                            "episode_id": body["episode_id"], "episode_step": n, "sim_id": body["sim_id"],
                            "result": {"obs": [float(n)]}})})
        finally:
            await client.aclose()

    async def skill_node(self):
        client = aioredis.from_url(self.url)
        cursors = {SIM_INFO: "0", CONTROL: "0", MODEL: "0"}
        try:
            while not self.stopped:
                for stream, entries in await client.xread(cursors, block=50, count=10) or []:
                    stream = stream.decode()
                    for entry_id, fields in entries:
                        cursors[stream] = entry_id
                        body = _body(fields)
                        if stream != SIM_INFO:
                            self.configuring.append((int(entry_id.split(b"-")[0]), body))
                            continue
                        episode, n = body["episode_id"], body["episode_step"]
                        if self._drop(("report", self.episodes.index(episode), n), episode):
                            continue
                        ready = len(self.configuring) >= self.ready_after
                        await client.xadd(SKILL, {"data": json.dumps({
                            "type": "step", "episode_id": episode, "episode_step": n, "sim_id": body["sim_id"],
                            "result": {"action": n % 3 if ready else None, "teacher_reward": 1.0,
                                       "teacher_terminated": ready and n == EPISODE_LEN - 1}})})
        finally:
            await client.aclose()


async def _run(url, peers, until, timeout, steward_setup=lambda s: None):
    steward = EpisodeStewardEventBase("st", redis_url=url, enable_ppo_training=False,
                                      model_update_topic=MODEL)
    steward_setup(steward)
    await steward.init()
    await steward.connect()
    await steward.send_reset_to_sim(SIM)
    writers = [asyncio.ensure_future(peers.simulator()), asyncio.ensure_future(peers.skill_node())]
    runner = asyncio.ensure_future(steward.start())
    deadline = time.monotonic() + timeout
    try:
        while not until(steward) and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
    finally:
        runner.cancel()
        await asyncio.gather(runner, return_exceptions=True)
        peers.stopped = True
        await asyncio.gather(*writers)
    return steward


def _warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == MOD and r.levelno == logging.WARNING]


async def _resets(url):
    """The reset commands on the sim-input stream: (entry time in ms, body),
    up to the first step command."""
    client = aioredis.from_url(url)
    try:
        out = []
        for entry_id, fields in await client.xrange(SIM_INPUT):
            body = _body(fields)
            if body.get("type") == "step":
                break
            if body.get("type") == "reset":
                out.append((int(entry_id.split(b"-")[0]), body))
        return out
    finally:
        await client.aclose()


@pytest.mark.parametrize("lose, stalled_line", [
    (("step", 1, 2), "Episode {episode} of simulator sim-A made no progress for "),
    (("report", 1, 2), "Episode {episode} of simulator sim-A made no progress for "),
    (("reset", 1), "Reset of simulator sim-A to episode {episode} got no report for "),
], ids=["step-command", "skill-report", "reset"])
def test_one_lost_message_restarts_its_simulator_within_seconds(redis_url, caplog, lose, stalled_line):
    peers = Peers(redis_url, lose=lose)
    resumed = {}

    def until(steward):
        if peers.lost_at is not None and "at" not in resumed and len(peers.episodes) > peers.played_at_loss:
            resumed["at"] = time.monotonic()  # the simulator plays a new episode
        return steward.completed_episodes_count >= 4

    with caplog.at_level(logging.WARNING, logger=MOD):
        steward = asyncio.run(_run(redis_url, peers, until, timeout=40))
    assert steward.completed_episodes_count >= 4
    # Given up once stalled for 10 s plus five times a step of a few
    # milliseconds, not after the 300 s stale clean-up.
    assert 9.5 < resumed["at"] - peers.lost_at < 15
    stalled = [m for m in _warnings(caplog) if "no progress" in m or "got no report" in m]
    assert len(stalled) == 1, stalled
    assert stalled[0].startswith(stalled_line.format(episode=peers.lost_episode)), stalled
    assert stalled[0].endswith(f"(new episode: {peers.episodes[peers.played_at_loss]})")
    assert peers.lost_episode not in steward.episodes


CONFIGURATION = [
    {"type": "set_sensor_space", "sensor_space": {"k": 1}, "sim_id": SIM, "request_id": f"set-sensor-space-{SIM}"},
    {"type": "set_sensors", "sensors": [], "sim_id": SIM, "request_id": f"set-sensors-{SIM}"},
    {"type": "set_action_space", "action_space": {"n": 3}, "sim_id": SIM, "request_id": f"set-action-space-{SIM}"},
]


def _configured(steward):
    # What the start-up handshake leaves: the node's configuration and a model.
    steward.skill_input_topic = CONTROL
    steward._skill_configuration = {SIM: CONFIGURATION}
    steward._latest_checkpoint_path = "/tmp/ckpt/policy_checkpoint_1"


def test_a_skill_node_without_its_configuration_is_configured_again(redis_url, caplog):
    # Ready only once it has read two refreshes: the first one's episode
    # still meets it unready.
    peers = Peers(redis_url, ready_after=2 * (len(CONFIGURATION) + 1))
    with caplog.at_level(logging.WARNING, logger=MOD):
        steward = asyncio.run(_run(redis_url, peers, lambda s: s.completed_episodes_count >= 2, timeout=30,
                                   steward_setup=_configured))
    assert steward.completed_episodes_count >= 2
    model = {"type": "update_model", "model_uri": "/tmp/ckpt/policy_checkpoint_1", "sim_id": SIM,
             "request_id": f"update-model-{SIM}"}
    bodies = [body for _, body in peers.configuring]
    assert len(bodies) >= 8 and len(bodies) % 4 == 0
    assert all(bodies[i:i + 4] == CONFIGURATION + [model] for i in range(0, len(bodies), 4))
    # At most once a second, and so are the new episodes while the node is
    # not ready (the first reset is the test's own).
    starts = [ms for ms, _ in peers.configuring[::4]]
    assert all(b - a >= 950 for a, b in zip(starts, starts[1:])), starts
    resets = [ms for ms, _ in asyncio.run(_resets(redis_url))][1:]
    assert len(resets) >= 2 and all(b - a >= 950 for a, b in zip(resets, resets[1:])), resets
    # No step of the unready node was kept: every finished episode is whole.
    assert set(steward.current_epoch_lengths) == {EPISODE_LEN}
    for ledger in steward.episodes.values():
        assert all(half["result"]["action"] is not None for half in ledger.skill_data.values())
    lines = [m for m in _warnings(caplog) if "without an action" in m]
    assert lines and all(f"(sim {SIM})" in m for m in lines)


def test_without_a_published_model_a_report_without_an_action_changes_nothing(redis_url, caplog):
    peers = Peers(redis_url, ready_after=10 ** 6)

    def no_model(steward):
        _configured(steward)
        steward._latest_checkpoint_path = None

    with caplog.at_level(logging.WARNING, logger=MOD):
        asyncio.run(_run(redis_url, peers, lambda s: False, timeout=3, steward_setup=no_model))
    assert peers.configuring == []
    assert len(peers.episodes) == 1
    assert any(m.startswith("Action is None for episode=") for m in _warnings(caplog))


def test_an_episode_reset_away_before_its_first_report_sends_no_step(redis_url):
    # The simulator is reset twice before the first episode reports (a
    # training cycle's reset right after an episode's own): the first
    # episode's reports, still on their way, must not reach the simulator as
    # a step command, since it plays the second episode by then.
    async def scenario():
        steward = EpisodeStewardEventBase("st", redis_url=redis_url, enable_ppo_training=False,
                                          model_update_topic=MODEL)
        await steward.init()
        await steward.connect()
        replaced = await steward.send_reset_to_sim(SIM)
        current = await steward.send_reset_to_sim(SIM)
        client = aioredis.from_url(redis_url)
        try:
            for episode in (replaced, current):
                await client.xadd(SIM_INFO, {"data": json.dumps({
                    "episode_id": episode, "episode_step": 0, "sim_id": SIM, "result": {"obs": [0.0]}})})
                await client.xadd(SKILL, {"data": json.dumps({
                    "type": "step", "episode_id": episode, "episode_step": 0, "sim_id": SIM,
                    "result": {"action": 1, "teacher_reward": 1.0}})})

            async def steps():
                return [_body(f)["episode_id"] for _, f in await client.xrange(SIM_INPUT)
                        if _body(f).get("type") == "step"]

            runner = asyncio.ensure_future(steward.start())
            deadline = time.monotonic() + 10
            while current not in await steps() and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            await asyncio.sleep(0.5)  # a step for the replaced episode would follow within this
            runner.cancel()
            await asyncio.gather(runner, return_exceptions=True)
            return steward, replaced, current, await steps()
        finally:
            await client.aclose()

    steward, replaced, current, steps = asyncio.run(scenario())
    assert steps == [current]
    assert replaced not in steward.episodes
    # Its reset no longer counts as awaiting a report (which would hold off a
    # halt for the whole episode time-out).
    assert replaced not in steward._resets_outstanding
