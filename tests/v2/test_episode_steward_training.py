"""The steward brought up against the example grid simulator (a real process
on real Redis) and a skill node that acts with the policy it was told to
load, trained for two cycles."""
import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import onnxruntime
import pytest
import redis.asyncio as aioredis
from ray.rllib.policy.policy import Policy
from ray.rllib.policy.sample_batch import SampleBatch
from vexor_core.agent.skill.skill import Skill

from vexor_train.v2.episode_steward import EpisodeStewardEventBase

ROOT = Path(__file__).resolve().parents[2]
SIM = ROOT / "examples" / "grid_sim.py"
SIM_INFO, SIM_INPUT, ACTIONS, MODELS = "zantrel.sim.info", "zantrel.sim.input", "zantrel.skill.actions", \
    "zantrel.skill.net_update"
SMALL_PPO = {"fcnet_hiddens": [16, 16], "sgd_minibatch_size": 32, "num_sgd_iter": 2, "train_batch_size": 64}


def body(fields):
    return json.loads(fields[b"data"])


class SkillNode:
    """Answers the grid simulator's step reports on the skill-action stream,
    with the policy of the latest "update_model" (a random allowed move
    before one arrives), and keeps every message it was sent."""

    def __init__(self, url):
        self.client = aioredis.from_url(url)
        self.control, self.models, self.policies = [], [], []
        self.rng = np.random.default_rng(0)

    def act(self, obs, mask):
        if not self.policies:
            return int(self.rng.choice(np.flatnonzero(mask)))
        inputs = {"observation": np.asarray([obs], np.float32), "action_mask": np.asarray([mask], np.float32)}
        actions, _, _ = self.policies[-1].compute_actions_from_input_dict({SampleBatch.OBS: inputs}, explore=True)
        return int(np.asarray(actions).reshape(-1)[0])

    async def run(self):
        cursors = {SIM_INFO: "0-0", MODELS: "0-0"}
        while True:
            got = await self.client.xread(cursors, count=100, block=100)
            for stream, entries in got or []:
                stream = stream.decode()
                for entry_id, fields in entries:
                    cursors[stream] = entry_id
                    await self.take(stream, body(fields))

    async def take(self, stream, msg):
        kind = msg.get("type")
        if stream == MODELS:
            self.models.append(msg)
            self.policies.append(Policy.from_checkpoint(msg["model_uri"]))
        elif kind in ("set_sensor_space", "set_sensors", "set_action_space"):
            self.control.append(msg)
        elif kind == "sim_step":
            result = msg["result"]
            obs = [float(v) for v in result["sensors"]["position"] + result["sensors"]["target"]]
            mask = [float(v) for v in result["action_mask"]]
            report = {"type": "step", "sim_id": msg["sim_id"], "episode_id": msg["episode_id"],
                      "episode_step": msg["episode_step"],
                      "result": {"action": self.act(obs, mask), "policy_observation": obs, "action_mask": mask,
                                 "reward": result["reward"], "sim_terminated": msg["sim_terminated"],
                                 "truncated": msg["truncated"]}}
            await self.client.xadd(ACTIONS, {"data": json.dumps(report)})


async def entries(url, stream):
    client = aioredis.from_url(url)
    try:
        return [body(f) for _, f in await client.xrange(stream)]
    finally:
        await client.aclose()


@pytest.fixture
def grid_sim(redis_url):
    proc = subprocess.Popen([sys.executable, str(SIM), "--redis-url", redis_url, "--sim-id", "sim-1",
                             "--max-steps", "12", "--seed", "3"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    yield proc
    proc.terminate()
    proc.wait(timeout=10)


def test_bring_up_and_two_training_cycles(redis_url, ray_session, grid_sim, tmp_path):
    root = tmp_path / "checkpoints"
    skill = Skill("grid_move")
    steward = EpisodeStewardEventBase("steward-it", skill=skill, redis_url=redis_url, batch_size=20,
                                      ppo_training_samples=60, ppo_config=SMALL_PPO, desired_training_cycles=2,
                                      checkpoint_dir=str(root))

    async def scenario():
        node = SkillNode(redis_url)
        node_task = asyncio.create_task(node.run())
        try:
            await steward.connect()
            await steward.initialize_sim_and_skill("sim-1")
            # The handshake itself set PPO up from the observation it derived
            # and announced the initial policy.
            assert steward._ppo_initialized and len(node.models) == 1
            await asyncio.wait_for(steward.start(), timeout=240)
        finally:
            node_task.cancel()
            await steward.disconnect()
            await node.client.aclose()
        return node

    node = asyncio.run(scenario())

    # The handshake: make, the two space requests, the probe reset, the real
    # reset; the skill node got its three control messages in order.
    commands = asyncio.run(entries(redis_url, SIM_INPUT))
    kinds = [c.get("type") for c in commands]
    assert kinds[:5] == ["make", "action_space_info", "sensor_space_info", "reset", "reset"]
    assert [c["request_id"] for c in commands[:3]] == ["init-sim-1", "action-space-sim-1", "sensor-space-sim-1"]
    assert [m["type"] for m in node.control] == ["set_sensor_space", "set_sensors", "set_action_space"]
    assert steward.observation_space.shape == (4,)

    # No step command for the probe episode, nor for any episode a reset replaced.
    probe, first = commands[3]["episode_id"], commands[4]["episode_id"]
    assert not [c for c in commands if c.get("type") == "step" and c["episode_id"] == probe]
    current, replaced = None, set()
    for c in commands[4:]:
        if c.get("type") == "reset":
            replaced.add(current)
            current = c["episode_id"]
        elif c.get("type") == "step":
            assert c["episode_id"] not in replaced
    assert first in {c["episode_id"] for c in commands if c.get("type") == "step"}

    # Two cycles trained, each with its checkpoint, model update and result.
    results = steward.training_cycle_results
    assert [r["cycle"] for r in results] == [1, 2] and all(r["status"] == "success" for r in results)
    published = asyncio.run(entries(redis_url, "zantrel.ppo.training_results"))
    assert [p["training_result"]["checkpoint_path"] for p in published] == [r["checkpoint_path"] for r in results]
    startup, *updates = node.models
    assert startup["request_id"] == "update-model-sim-1" and startup["sim_id"] == "sim-1"
    assert [u["model_uri"] for u in updates] == [r["checkpoint_path"] for r in results]
    assert all(u["request_id"].startswith("model-update-") for u in updates)
    paths = [startup["model_uri"]] + [r["checkpoint_path"] for r in results]
    assert len(set(paths)) == 3 and all(Path(p).parent == root for p in paths)
    assert os.stat(root).st_mode & 0o777 == 0o700
    for p in paths:
        Policy.from_checkpoint(p)
    assert steward.get_latest_checkpoint_path() == paths[-1]

    # The ONNX policy file of the last cycle runs.
    session = onnxruntime.InferenceSession(str(Path(paths[-1]) / "grid_move.onnx"),
                                           providers=["CPUExecutionProvider"])
    out = session.run(None, {"observation": np.zeros((1, 4), np.float32),
                             "action_mask": np.ones((1, 4), np.float64)})
    assert out[0].shape[0] == 1
    stats = steward.get_episode_stats()["ppo_training_stats"]
    assert stats["ppo_updates_completed"] == 2 and stats["latest_checkpoint_path"] == paths[-1]


def test_cluster_mode_scales_and_hands_the_endpoints_to_the_simulator(redis_url, grid_sim, kube_api, monkeypatch):
    import kubernetes
    from vexor_train.v2 import training_environment_grower as teg

    monkeypatch.setattr(kubernetes.config.kube_config, "KUBE_CONFIG_DEFAULT_LOCATION", os.environ["KUBECONFIG"])
    kube_api.scale_field = "groups"
    kube_api.put(teg.GROUP, teg.VERSION, "train", teg.PLURAL, "env1",
                 {"apiVersion": f"{teg.GROUP}/{teg.VERSION}", "kind": "TrainingEnvironment", "spec": {"groups": 0},
                  "status": {"simulator": {"dns": "sim-0.env1.example:5555"}}})
    steward = EpisodeStewardEventBase("cluster", redis_url=redis_url, enable_ppo_training=False,
                                      cluster_container_mode=True, environment_name="env1",
                                      environment_namespace="train")

    async def scenario():
        node = SkillNode(redis_url)
        node_task = asyncio.create_task(node.run())
        try:
            await steward.connect()
            await steward.initialize_sim_and_skill("sim-1", env_init={"sim_image": "grid:1", "seed": 3})
        finally:
            node_task.cancel()
            await steward.disconnect()
            await node.client.aclose()

    asyncio.run(scenario())
    assert kube_api.get(teg.GROUP, teg.VERSION, "train", teg.PLURAL, "env1")["spec"]["groups"] == 1
    make = asyncio.run(entries(redis_url, SIM_INPUT))[0]
    assert make["type"] == "make" and steward.connection_urls["sim"] == "sim-0.env1.example:5555"
    assert make["env_init"] == {"seed": 3, "connection_urls": steward.connection_urls,
                                "sim_address": "sim-0.env1.example:5555"}


def test_cluster_mode_without_an_environment_name_fails_before_publishing(caplog):
    steward = EpisodeStewardEventBase("cluster", enable_ppo_training=False, cluster_container_mode=True)
    with pytest.raises(ValueError, match="environment_name is missing"):
        asyncio.run(steward.initialize_sim_and_skill("sim-1"))
    assert steward.correlation_id is not None
    assert any(r.getMessage().startswith("Error initializing sim and skill: ") for r in caplog.records)
