"""The legacy steward's in-process PPO: a real RLlib cycle in the run loop,
and the training pass's batch, advantages, settings and checkpoint root."""
import asyncio
import json
import os

import numpy as np
import pytest
import redis.asyncio as aioredis

from harness.legacy_fakes import FakeSim, FakeSkill, ledger_with, stop_fakes, wait_for

from vexor_core import spaces
from vexor_core.agent.skill.skill import Skill
from vexor_train.networking import episode_steward_legacy as legacy

TINY = {"train_batch_size": 8, "sgd_minibatch_size": 4, "num_sgd_iter": 1, "fcnet_hiddens": [8, 8]}


@pytest.fixture(scope="module")
def trained_steward(ray_session):
    """A steward whose algorithm was built from the spaces of a joined step."""
    steward = legacy.EpisodeStewardEventBase("st", ppo_config=dict(TINY, learning_rate=0.01))
    steward._initialize_ppo_with_spaces(spaces.Box(low=-10, high=10, shape=(2,), dtype=np.float32),
                                        spaces.Discrete(3))
    assert steward.ppo_algorithm is not None
    return steward


def test_learning_rate_reaches_rllib(trained_steward):
    assert trained_steward.ppo_algorithm.config.lr == 0.01
    assert trained_steward._action_mask_size == 3


@pytest.mark.asyncio
async def test_a_cycle_in_the_run_loop_exports_publishes_and_resumes(redis_url, ray_session, tmp_path):
    from ray.rllib.policy.policy import Policy

    sim, skill_node = FakeSim(redis_url), FakeSkill(redis_url)
    fakes = [asyncio.ensure_future(sim.run()), asyncio.ensure_future(skill_node.run())]
    skill = Skill("walker")
    steward = legacy.EpisodeStewardEventBase("st", skill=skill, redis_url=redis_url, ppo_training_samples=8,
                                             ppo_config=TINY, desired_training_cycles=2)
    steward.checkpoint_dir = str(tmp_path / "ckpt")
    run = asyncio.ensure_future(steward.start())
    client = aioredis.from_url(redis_url)
    try:
        assert await wait_for(lambda: steward._ppo_updates_completed >= 1, timeout=60)
        results = [json.loads(f[b"data"]) for _, f in await client.xrange("vexor.ppo.training_results")]
        ok = [r for r in results if r["training_result"]["status"] == "success"]
        assert ok and ok[0]["episode_steward_id"] == "st"
        path = ok[0]["training_result"]["checkpoint_path"]
        updates = [json.loads(f[b"data"]) for _, f in await client.xrange("vexor.sim.observations")]
        assert {"type": "update_model", "model_uri": path} in updates
        assert os.path.isfile(os.path.join(path, "walker.onnx"))
        assert skill.get_checkpoint_uri().startswith(str(tmp_path / "ckpt") + "/policy_checkpoint_")
        policy = Policy.from_checkpoint(path)
        assert policy is not None
        # Collection goes on after the cycle.
        steps = steward._total_steps_collected
        assert await wait_for(lambda: steward._total_steps_collected > steps + 4)
    finally:
        run.cancel()
        done, _ = await asyncio.wait({run}, timeout=60.0)
        assert done, "start did not end after its cancellation"
        with pytest.raises(asyncio.CancelledError):
            await run
        await stop_fakes((sim, skill_node), fakes)
        await client.aclose()
    for thread in (steward._cleanup_thread, steward._queue_metrics_thread):
        thread.join(timeout=2.0)
        assert not thread.is_alive()
