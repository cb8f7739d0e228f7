"""Fixtures shared by the v2 tests."""
import pytest
import pytest_asyncio

from vexor_train.v2.episode_steward import EpisodeStewardEventBase


@pytest.fixture
def steward_settings():
    """Constructor settings of the `steward` fixture (a test module may
    override this fixture; a test may parametrise `steward` indirectly with a
    dict of further settings)."""
    return {}


@pytest_asyncio.fixture
async def steward(request, redis_url, steward_settings):
    """A steward "st" connected to the test's Redis, its consumer groups
    created."""
    settings = {**steward_settings, **getattr(request, "param", {})}
    s = EpisodeStewardEventBase("st", redis_url=redis_url, **settings)
    await s.connect()
    await s.create_consumer_groups()
    yield s
    await s.disconnect()
