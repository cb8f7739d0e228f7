"""The guide to a skill of one's own (docs/your_own_skill.md) against the code:
its agent and teacher load and answer, its stream entries have the fields
of the entries the real steward and the example simulator exchange and pass
the pipeline's checks, and its commands name what the main job runs."""
import asyncio
import json
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import redis
import redis.asyncio as aioredis

ROOT = Path(__file__).resolve().parents[2]
PAGE = ROOT / "docs" / "your_own_skill.md"
SIM = ROOT / "examples" / "grid_sim.py"
SIM_INPUT, SIM_INFO, OBSERVATIONS, ACTIONS = ("zantrel.sim.input", "zantrel.sim.info", "vexor.sim.observations",
                                              "zantrel.skill.actions")


def page_blocks():
    """The page's tagged code blocks (```json agent ... ```): {tag: text}."""
    found = {}
    for match in re.finditer(r"^```\w+ (\S+)\n(.*?)^```", PAGE.read_text(), re.S | re.M):
        assert match.group(1) not in found, f"two blocks tagged {match.group(1)}"
        found[match.group(1)] = match.group(2)
    return found


BLOCKS = page_blocks()
ENTRIES = {tag.split(":", 1)[1]: json.loads(text) for tag, text in BLOCKS.items() if tag.startswith("stream:")}
COMMANDS = ("make", "action_space_info", "sensor_space_info", "reset", "step")
ANSWERS = ("make_response", "action_space_info_response", "sensor_space_info_response", "sim_step", "observation")


def shape(value):
    """A message's form: its keys, all the way down, and each value's JSON kind."""
    if isinstance(value, dict):
        return {key: shape(inner) for key, inner in value.items()}
    if isinstance(value, bool) or value is None:
        return type(value).__name__
    if isinstance(value, (int, float)):
        return "number"
    return type(value).__name__


@pytest.fixture
def page_skill(tmp_path, monkeypatch):
    """The page's agent file and teacher module in a folder of their own, on
    the import path as PYTHONPATH puts it."""
    (tmp_path / "my_skill.py").write_text(BLOCKS["teacher"])
    (tmp_path / "my_agent.json").write_text(BLOCKS["agent"])
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "my_skill", raising=False)
    return tmp_path


def test_the_pages_agent_loads_and_its_teacher_scores_the_pages_observation(page_skill):
    from vexor_core.agent.agent import Agent
    from vexor_core.spaces import Discrete

    agent = Agent.load(page_skill / "my_agent.json")
    asyncio.run(agent.init())
    skill = agent.get_top_skill()
    assert skill.get_name() == "reach" and agent.get_all_skills_names() == ["reach"]
    assert skill.get_action_space() == Discrete(4)
    teacher = skill.get_impl_cls_instance()
    sensors = {s.name for s in agent.get_sensors()}
    assert set(teacher.sensor_names) <= sensors and {p.name for p in agent.perceptors} <= sensors

    # The page's observation, with the perceptor's output as the perceptor node adds it.
    obs = dict(ENTRIES["observation"]["sensors"])
    obs["target_delta"] = asyncio.run(agent.perceptors[0].get_impl_cls_instance().compute(obs))

    async def scores(action):
        return (await teacher.compute_reward(obs, action), await teacher.compute_success_criteria(obs, action),
                await teacher.compute_termination(obs, action), await teacher.compute_action_mask(obs))

    # position (1, 0), target (4, 1): no move reaches it; every answer is of the page's kind.
    for action in range(4):
        reward, success, terminated, mask = asyncio.run(scores(action))
        assert (type(reward), reward, success, terminated, mask) == (float, -0.05, False, False, None)
    obs["target"] = [1, 1]
    assert asyncio.run(scores(1))[:3] == (1.0, True, True)
    assert asyncio.run(teacher.compute_reward(obs, 1, 0.0, True)) == (1.0, {})


@pytest.fixture
def exchanged(redis_url):
    """The entries of a real bring-up: the example simulator as its own
    process, the steward's start-up handshake against it (training off) with
    a stand-in skill node that answers the probe episode's first step, then
    one step forwarded by the steward. {stream: [message, ...]}."""
    from vexor_train.v2.episode_steward import EpisodeStewardEventBase

    sim = subprocess.Popen([sys.executable, str(SIM), "--redis-url", redis_url, "--sim-id", "sim-1", "--from-start",
                            "--seed", "1", "--log-level", "WARNING"], stdout=subprocess.PIPE, text=True)
    try:
        assert sim.stdout.readline().strip() == "ready sim-1"

        async def answer_first_steps(client):
            cursor = "0-0"
            while True:
                for _, entries in await client.xread({SIM_INFO: cursor}, count=100, block=100) or []:
                    for entry_id, fields in entries:
                        cursor, body = entry_id, json.loads(fields[b"data"])
                        if body.get("type") == "sim_step" and body["episode_step"] == 0:
                            await client.xadd(ACTIONS, {"data": json.dumps({
                                "type": "step", "sim_id": body["sim_id"], "episode_id": body["episode_id"],
                                "episode_step": 0, "result": {"action": 1, "policy_observation": [0.0] * 6}})})

        async def scenario():
            steward = EpisodeStewardEventBase("page", redis_url=redis_url, enable_ppo_training=False)
            client = aioredis.from_url(redis_url)
            node = asyncio.create_task(answer_first_steps(client))
            try:
                await steward.connect()
                await steward.initialize_sim_and_skill("sim-1")
                started = [m for m in read(SIM_INPUT) if m["type"] == "reset"][-1]
                await steward._forward_action_to_sim("sim-1", started["episode_id"], 0, 2)
                for _ in range(100):
                    if any(m.get("episode_step") == 1 for m in read(OBSERVATIONS)):
                        break
                    await asyncio.sleep(0.05)
            finally:
                node.cancel()
                await steward.disconnect()
                await client.aclose()

        def read(stream):
            with redis.Redis.from_url(redis_url) as r:
                return [json.loads(fields[b"data"]) for _, fields in r.xrange(stream)]

        asyncio.run(scenario())
        return {stream: read(stream) for stream in (SIM_INPUT, SIM_INFO, OBSERVATIONS)}
    finally:
        sim.terminate()
        sim.wait(timeout=10)


def test_the_pages_stream_entries_are_those_the_steward_and_the_simulator_exchange(exchanged):
    assert set(ENTRIES) == set(COMMANDS) | set(ANSWERS)
    real = {}
    for stream in (SIM_INPUT, SIM_INFO, OBSERVATIONS):
        for message in exchanged[stream]:
            # the last of each kind: a step's report rather than a reset's
            real[message.get("type")] = message
    for kind in COMMANDS + ANSWERS:
        assert kind in real, f"no {kind} was exchanged"
        assert shape(ENTRIES[kind]) == shape(real[kind]), kind
    # The page's episode is one episode: a reset, its first step, the report of that step.
    episode = ENTRIES["reset"]["episode_id"]
    assert ENTRIES["step"]["episode_id"] == ENTRIES["sim_step"]["episode_id"] == episode
    assert ENTRIES["sim_step"]["episode_step"] == ENTRIES["step"]["episode_step"] + 1
    assert ENTRIES["sim_step"]["request_id"] == ENTRIES["step"]["request_id"]
    for kind in ("action_space_info", "sensor_space_info"):
        assert ENTRIES[kind]["request_id"] == real[kind]["request_id"]
        assert ENTRIES[f"{kind}_response"]["request_id"] == real[kind]["request_id"]


def test_the_pages_answers_pass_the_pipelines_checks():
    from vexor_core.networking.remote_perceptor.v2.event_perceptor_processor import EventPerceptorProcessor
    from vexor_core.networking.remote_skill.v2.event_skill_runner import EventSkillRunner
    from vexor_core.spaces import Dict, Discrete, from_json

    from vexor_train.v2.episode_steward import EpisodeStewardEventBase

    steward = EpisodeStewardEventBase("page", enable_ppo_training=False)
    report = ENTRIES["sim_step"]
    assert steward._extract_step_number(report) == report["episode_step"] == ENTRIES["observation"]["episode_step"]
    assert from_json(ENTRIES["action_space_info_response"]["result"]) == Discrete(4)
    assert isinstance(from_json(ENTRIES["sensor_space_info_response"]["result"]), Dict)
    assert EventSkillRunner._is_observation(ENTRIES["observation"])
    # The perceptor node turns the observation into the agent's sensors.
    seen = []

    class Perceptors(EventPerceptorProcessor):
        async def publish(self, data, correlation_id=None):
            seen.append(data)

    agent = json.loads(BLOCKS["agent"])
    processor = Perceptors(sensors=agent["sensors"], perceptor_impls=agent["perceptors"], redis_url="redis://x",
                           input_topic="in", output_topic="out", consumer_group="g")
    message = type("Message", (), {"data": ENTRIES["observation"], "correlation_id": None})()

    async def perceive():
        await processor.init()
        await processor.process_message(message)

    asyncio.run(perceive())
    assert np.allclose(seen[0]["sensors"]["target_delta"], [3, 1]) and seen[0]["episode_id"] == report["episode_id"]


def test_the_pages_commands_name_what_the_main_job_runs(tmp_path, monkeypatch):
    sys.path.insert(0, str(ROOT / "examples"))
    try:
        import event_pipeline
    finally:
        sys.path.remove(str(ROOT / "examples"))
    # The page's files where its command looks for them, as the shell expands "~".
    home = tmp_path / "home"
    (home / "my_skill").mkdir(parents=True)
    (home / "my_skill" / "my_skill.py").write_text(BLOCKS["teacher"])
    (home / "my_skill" / "my_agent.json").write_text(BLOCKS["agent"])
    (home / "my_skill" / "my_sim.py").write_text(SIM.read_text())
    monkeypatch.setenv("HOME", str(home))
    run = shlex.split(BLOCKS["run"].strip())
    assert run[:3] == ["PYTHONPATH=~/my_skill", "bash", "scripts/main.sh"]
    args = event_pipeline.parse_args([os.path.expanduser(word) for word in run[3:]])
    assert (args.agent, args.skill, args.sim) == (f"{home}/my_skill/my_agent.json", "reach",
                                                  f"{home}/my_skill/my_sim.py")
    # The simulator's command line as the page gives it is the one the main job starts.
    documented = BLOCKS["sim-command"].split()
    started = [str(word) for word in event_pipeline.sim_command(args, "redis://h:1/0", event_pipeline.topics("p."), 0)]
    assert documented[0] == "python" and started[0] == sys.executable
    assert os.path.expanduser(documented[1]) == started[1] == args.sim
    assert [w for w in documented if w.startswith("--")] == [w for w in started if w.startswith("--")]
