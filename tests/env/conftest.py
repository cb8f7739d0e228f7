"""Fixtures of the environment tests: the team agent and one network-manager
actor per module whose simulators are team grids (members of the set "pair"
and of the population "crowd")."""
import time

import pytest
import ray

from vexor_core.config.trainer_config import TrainerConfig
from vexor_core.networking.sim.client_config import ClientConfig
from vexor_examples.team_grid import build_team_agent
from vexor_train.actor.sim_steward_actor import NetworkMgrActor

MEMBERS = ["north", "south", "north-1", "north-2"]


@pytest.fixture(scope="module")
def trainer_config():
    return TrainerConfig.model_validate({"max_sims": 4, "env": {"init": {
        "sim": "vexor_examples.team_grid:TeamGridSim", "members": MEMBERS, "max_steps": 4, "seed": 3}}})


@pytest.fixture(scope="module")
def agent():
    return build_team_agent()


@pytest.fixture(scope="module")
def network_mgr(ray_session, trainer_config):
    handle = NetworkMgrActor.create_actor(trainer_config)
    yield handle
    ray.kill(handle)
    for _ in range(100):
        try:
            ray.get_actor("NetworkMgrActor")
        except ValueError:
            return
        time.sleep(0.1)


@pytest.fixture
def free_sims(network_mgr):
    """Releases every simulator before the test, so each test has the whole pool."""
    for sim_id in ray.get(network_mgr.call_sim_mgr.remote("allocated")):
        ray.get(network_mgr.call_sim_mgr.remote("release", sim_id))
    return network_mgr


@pytest.fixture(scope="module")
def settings(agent, trainer_config):
    """settings(skill name or None): what the skill tutors put under "zantrel"."""

    def make(skill_name):
        skill = agent.get_node_by_name(skill_name) if skill_name else None
        return {"skill": skill, "agent": agent, "id": "env-test", "trainer": trainer_config}

    return make


@pytest.fixture(scope="module")
def client_config(settings):
    """client_config(skill name or None): the validated configuration record."""
    return lambda skill_name: ClientConfig.model_validate(settings(skill_name))
