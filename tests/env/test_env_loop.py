"""The single-agent environment runs every reset and step on one event loop of
its own, kept until it closes."""
import asyncio
import types

import gymnasium as gym
import pytest

from vexor_core.utils.async_util import EventLoop
from vexor_train.env.env import VexorEnv


class Teacher:
    async def transform_sensors(self, sensors, action):
        return sensors

    async def compute_reward(self, obs, action, sim_reward=0.0):
        return 0.0

    async def compute_success_criteria(self, obs, action):
        return False

    async def compute_termination(self, obs, action):
        return False


class LoopBoundClient:
    """A simulator client that starts a background task at reset and reads
    its output at every step, as a client holding a connection does."""

    sensor_space = None

    def __init__(self):
        self.loops = set()
        self.ticker = None

    async def _tick(self, queue):
        n = 0
        while True:
            n += 1
            await queue.put(n)

    async def reset(self):
        self.loops.add(asyncio.get_running_loop())
        self.queue = asyncio.Queue(maxsize=1)
        self.ticker = asyncio.create_task(self._tick(self.queue))
        return {"tick": 0}, {}

    async def step(self, action):
        self.loops.add(asyncio.get_running_loop())
        tick = await asyncio.wait_for(self.queue.get(), 5)
        return {"tick": tick}, {"reward": 1.0}


@pytest.fixture
def env():
    client = LoopBoundClient()
    skill = types.SimpleNamespace(get_action_space=lambda: gym.spaces.Discrete(2), get_teacher=Teacher)
    sim_mgr = types.SimpleNamespace(get_client=lambda sim_id: client)
    made = VexorEnv("run", sim_mgr, "sim-1", types.SimpleNamespace(skill=skill, agent=None))
    yield made
    made.close()


def test_steps_share_the_loop_and_what_reset_left_on_it(env):
    env.reset()
    ticks = [env.step(0)[0]["tick"] for _ in range(5)]
    assert ticks == [1, 2, 3, 4, 5]  # the reset's task kept running between calls
    assert len(env.client.loops) == 1


def test_close_ends_the_loop_and_its_tasks(env):
    env.reset()
    env.step(1)
    (loop,) = env.client.loops
    ticker = env.client.ticker
    env.close()
    assert loop.is_closed() and ticker.cancelled()
    env.reset()  # a closed environment that is used again gets a new loop
    assert env.step(0)[0]["tick"] == 1 and len(env.client.loops) == 2


def test_the_loop_runner_from_sync_and_async_callers():
    runner = EventLoop()

    async def where(fail=False):
        if fail:
            raise KeyError("inside")
        return asyncio.get_running_loop()

    first = runner.run(where())
    assert runner.run(where()) is first
    with pytest.raises(KeyError, match="inside"):
        runner.run(where(fail=True))

    async def caller():
        # a running loop cannot be re-entered: the coroutine runs on a helper thread
        return runner.run(where())

    assert asyncio.run(caller()) is not first
    runner.close()
    assert first.is_closed() and runner.run(where()) is not first
    runner.close()
