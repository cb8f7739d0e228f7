"""The network-manager actor: one named actor that allocates simulators,
refuses a second creation under its name and ends on terminate."""
import logging

import pytest
import ray

from vexor_core.config.trainer_config import TrainerConfig
from vexor_core.networking.status_enum import SimStatus
from vexor_train.actor.sim_steward_actor import NetworkMgrActor

LOGGER = "vexor_train.actor.sim_steward_actor"


@pytest.fixture
def config():
    return TrainerConfig.model_validate({"max_sims": 3, "env": {"init": {"level": 2}}})


def wait_gone(name, attempts=100):
    import time

    for _ in range(attempts):
        try:
            ray.get_actor(name)
        except ValueError:
            return True
        time.sleep(0.1)
    return False


def test_one_named_actor_serves_simulators_until_terminated(ray_session, config):
    handle = NetworkMgrActor.create_actor(config)
    try:
        assert ray.get(handle.call_sim_mgr.remote("create")) == "sim-1"
        with pytest.raises(ValueError, match="NetworkMgrActor"):
            NetworkMgrActor.create_actor(config)
        # the live actor keeps serving, with the configuration it was given
        handle.call_sim_mgr.remote("sim_set_status", "sim-1", SimStatus.SIM_CLIENT_CONNECTED)
        assert ray.get(handle.call_sim_mgr.remote("sim_get_status", "sim-1")) is SimStatus.SIM_CLIENT_CONNECTED
        seen = ray.get(handle.__ray_call__.remote(lambda mgr: mgr.config))
        assert seen == config and ray.get_actor("NetworkMgrActor")._ray_actor_id == handle._ray_actor_id
        sim_id, client = ray.get(handle.call_sim_mgr.remote("create_with_client", "local", env_init={"x": 1}))
        assert (sim_id, client.sim_id, client.env_init) == ("sim-2", "sim-2", {"x": 1})
    finally:
        terminated = handle.terminate.remote()
    with pytest.raises(ray.exceptions.RayActorError):
        ray.get([terminated, handle.call_sim_mgr.remote("allocated")])
    assert wait_gone("NetworkMgrActor")
    # the name is free again once the actor has exited
    again = NetworkMgrActor.create_actor(config)
    assert ray.get(again.call_sim_mgr.remote("allocated")) == []
    ray.kill(again)
    assert wait_gone("NetworkMgrActor")


def test_terminate_stops_the_watchdogs_and_exits(config, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    manager = NetworkMgrActor(config)
    events = []
    monkeypatch.setattr(manager, "stop_watchdogs", lambda: events.append("stop_watchdogs"))
    logger = logging.getLogger(LOGGER)
    monkeypatch.setattr("ray.actor.exit_actor", lambda: events.append("exit"))
    caplog.handler.addFilter(lambda record: events.append(record.getMessage()) or True)
    assert manager.terminate() is None
    assert events == ["Terminating sim watchdog on actor", "stop_watchdogs", "Terminating actor", "exit"]
    assert all(r.levelno == logging.DEBUG for r in caplog.records if r.name == logger.name)


def test_a_failing_watchdog_stop_leaves_the_actor_live(config, caplog, monkeypatch):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    manager = NetworkMgrActor(config)
    exits = []
    monkeypatch.setattr("ray.actor.exit_actor", lambda: exits.append("exit"))

    def fail():
        raise RuntimeError("watchdog stuck")

    monkeypatch.setattr(manager, "stop_watchdogs", fail)
    with pytest.raises(RuntimeError, match="watchdog stuck"):
        manager.terminate()
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == ["Terminating sim watchdog on actor"]
    assert exits == []
