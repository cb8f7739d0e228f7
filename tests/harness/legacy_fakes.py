"""Small fakes that speak the legacy steward's stream protocol: a simulator
that answers resets and steps on its observation stream, and a skill node
that answers every simulator report on the skill-action stream."""
import asyncio
import json
import time

import redis.asyncio as aioredis

from vexor_core import spaces


def entry(body, **ids):
    fields = {"data": json.dumps(body), "timestamp": repr(time.time())}
    fields.update({k: v for k, v in ids.items() if v})
    return fields


async def read_new(client, stream, last_id, block=200):
    reply = await client.xread({stream: last_id}, block=block)
    out = []
    for _, entries in reply or []:
        for entry_id, fields in entries:
            out.append((entry_id, json.loads(fields[b"data"])))
    return out


class FakeSim:
    """Answers ``reset`` with step 0 of a new episode and every ``step`` with
    the next step; an episode ends after ``episode_len`` steps."""

    def __init__(self, url, sim_id="sim-0", input_topic="vexor.sim.input",
                 obs_topic="vexor.sim.observations", episode_len=4, action_space=None):
        self.url, self.sim_id = url, sim_id
        self.input_topic, self.obs_topic = input_topic, obs_topic
        self.episode_len = episode_len
        self.action_space = action_space if action_space is not None else spaces.Discrete(3)
        self.commands = []
        self.steps = {}
        self.stopped = False

    def stop(self):
        """Ends ``run`` after its current read (cancelling a blocked read of
        the asyncio Redis client can leave it hanging)."""
        self.stopped = True

    async def _report(self, client, episode_id, step):
        done = step >= self.episode_len
        body = {"type": "step", "episode_id": episode_id, "step_number": step, "sim_id": self.sim_id,
                "result": {"sim_sensors": [float(step), 1.0], "sim_terminated": done}}
        await client.xadd(self.obs_topic, entry(body, unique_id=self.sim_id))

    async def run(self):
        client = aioredis.from_url(self.url)
        last = "0"
        try:
            while not self.stopped:
                for entry_id, cmd in await read_new(client, self.input_topic, last):
                    last = entry_id
                    if cmd.get("sim_id") not in (None, self.sim_id):
                        continue
                    self.commands.append(cmd)
                    if cmd["type"] == "action_space_info":
                        reply = {"type": "action_space_info_response", "request_id": cmd["request_id"],
                                 "sim_id": self.sim_id, "result": spaces.to_json(self.action_space)}
                        await client.xadd(self.obs_topic, entry(reply))
                    elif cmd["type"] == "reset":
                        self.steps[cmd["episode_id"]] = 0
                        await self._report(client, cmd["episode_id"], 0)
                    elif cmd["type"] == "step":
                        n = self.steps[cmd["episode_id"]] = self.steps[cmd["episode_id"]] + 1
                        await self._report(client, cmd["episode_id"], n)
        finally:
            await client.aclose()


class FakeSkill:
    """Answers every simulator step report with a skill report: action 1,
    reward 1.0, the policy observation and a mask of three."""

    def __init__(self, url, obs_topics=("vexor.sim.observations",), skill_topic="vexor.skill.actions",
                 action_key="action"):
        self.url, self.obs_topics, self.skill_topic = url, list(obs_topics), skill_topic
        self.action_key = action_key
        self.answered = 0
        self.stopped = False

    def stop(self):
        self.stopped = True

    async def run(self):
        client = aioredis.from_url(self.url)
        last = {t: "0" for t in self.obs_topics}
        try:
            while not self.stopped:
                reply = await client.xread(last, block=200)
                for stream, entries in reply or []:
                    for entry_id, fields in entries:
                        last[stream.decode()] = entry_id
                        try:
                            body = json.loads(fields[b"data"])
                        except (ValueError, RecursionError):
                            continue
                        if not isinstance(body, dict) or body.get("type") != "step" or "result" not in body:
                            continue
                        obs = body["result"]["sim_sensors"]
                        report = {"type": "step", "episode_id": body["episode_id"],
                                  "step_number": body["step_number"], "sim_id": body["sim_id"],
                                  "result": {self.action_key: 1, "teacher_reward": 1.0,
                                             "policy_observation": obs,
                                             "sensors_filtered": {"action_mask": [1, 1, 1]},
                                             "teacher_success": bool(body["result"]["sim_terminated"])}}
                        await client.xadd(self.skill_topic, entry(report))
                        self.answered += 1
        finally:
            await client.aclose()


async def stop_fakes(fakes, tasks, timeout=10.0):
    """Stops the fakes by their flags and waits for their loops to end."""
    for fake in fakes:
        fake.stop()
    done, pending = await asyncio.wait(tasks, timeout=timeout)
    for task in pending:
        task.cancel()
    assert not pending, "a fake did not stop"


async def wait_for(predicate, timeout=20.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        await asyncio.sleep(interval)
    return predicate()


def halves(episode_id, n, sim_id="sim-0", action_key="action", done_at=None):
    for step in range(n):
        sim = {"type": "step", "episode_id": episode_id, "step_number": step, "sim_id": sim_id,
               "result": {"sim_sensors": [float(step), 1.0], "sim_terminated": step == done_at}}
        skill = {"type": "step", "episode_id": episode_id, "step_number": step, "sim_id": sim_id,
                 "result": {action_key: 1, "teacher_reward": float(step + 1), "policy_observation": [float(step), 1.0],
                            "sensors_filtered": {"action_mask": [1, 1, 1]}}}
        yield step, sim, skill


def ledger_with(episode_id, n, **kw):
    ledger = _ledger_class()(episode_id)
    for step, sim, skill in halves(episode_id, n, **kw):
        ledger.add_sim_data(step, sim)
        ledger.add_skill_data(step, skill)
    return ledger


def _ledger_class():
    from vexor_train.networking.episode_steward_legacy import EpisodeLedger
    return EpisodeLedger
