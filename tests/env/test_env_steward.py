"""The environment steward: registration under "zantrel", creation of
environments bound to simulators of their own, and RLlib sampling from them
in a remote rollout worker."""
from types import SimpleNamespace

import numpy as np
import pytest
import ray
from ray.tune.registry import ENV_CREATOR, _global_registry

from vexor_core.networking.status_enum import SimStatus
from vexor_train.env import env_steward
from vexor_train.env.env import VexorEnv
from vexor_train.env.env_plural_agent import VexorEnvPluralAgent
from vexor_train.env.env_steward import EnvSteward


def own(telemetry):
    return [r for r in telemetry if r["category"] == "env-steward"]


def status(network_mgr, sim_id):
    return ray.get(network_mgr.call_sim_mgr.remote("sim_get_status", sim_id))


def allocated(network_mgr):
    return ray.get(network_mgr.call_sim_mgr.remote("allocated"))


def test_the_latest_steward_owns_the_registration(free_sims):
    EnvSteward("run-a", free_sims)
    EnvSteward("run-b", free_sims)
    creator = _global_registry.get(ENV_CREATOR, "zantrel")
    assert creator.__func__ is EnvSteward.create_env and creator.__self__.run_id == "run-b"


@pytest.mark.parametrize("skill_name, env_class", [
    ("pair", VexorEnvPluralAgent), ("crowd", VexorEnvPluralAgent), ("north", VexorEnv)])
def test_create_env_binds_a_new_simulator(free_sims, settings, telemetry, skill_name, env_class):
    steward = EnvSteward(7, free_sims)
    env = steward.create_env({"zantrel": settings(skill_name)})
    assert type(env) is env_class
    assert env.sim_id == steward.sim_id and steward.sim_id in allocated(free_sims)
    assert status(free_sims, steward.sim_id) is SimStatus.SIM_CLIENT_CONNECTED
    skill = settings(skill_name)["skill"]
    assert own(telemetry) == [
        {"category": "env-steward", "category_sub": "create-env-sim-allocated",
         "data": {"sim_id": steward.sim_id, "run_id": "7", "env_type": env_class.__name__,
                  "skill_name": skill_name, "skill_type": type(skill).__name__}},
        {"category": "env-steward", "category_sub": "create-env-complete",
         "data": {"sim_id": steward.sim_id, "env_type": env_class.__name__,
                  "status_set_to": "sim_client_connected"}},
    ]


class Recorded:
    """Stands in for the single-agent environment: records its arguments."""

    def __init__(self, *args):
        self.args = args


def test_without_a_skill_a_single_agent_environment_gets_a_fresh_record(free_sims, settings, telemetry, monkeypatch):
    Recorded.__name__ = "VexorEnv"
    monkeypatch.setattr(env_steward, "VexorEnv", Recorded)
    records = []
    real = env_steward.ClientConfig

    class Counting(real):
        @classmethod
        def model_validate(cls, value, **kwargs):
            records.append(real.model_validate(value, **kwargs))
            return records[-1]

    monkeypatch.setattr(env_steward, "ClientConfig", Counting)
    steward = EnvSteward("run", free_sims)
    wrapped = steward.create_env({"zantrel": settings(None), "other": 1}, lambda env: ("wrapped", env))
    assert wrapped[0] == "wrapped" and isinstance(wrapped[1], Recorded)
    run_id, handle, sim_id, config = wrapped[1].args
    assert (run_id, sim_id) == ("run", steward.sim_id) and handle._ray_actor_id == free_sims._ray_actor_id
    assert len(records) == 2 and config is records[1] and config is not records[0]
    assert telemetry[0]["data"]["skill_name"] is None and telemetry[0]["data"]["skill_type"] is None
    assert telemetry[1]["data"]["sim_id"] == steward.sim_id
    assert status(free_sims, steward.sim_id) is SimStatus.SIM_CLIENT_CONNECTED


class FakeManager:
    """A manager handle whose answers the test chooses."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []
        self.call_sim_mgr = SimpleNamespace(remote=self.remote)

    def remote(self, *args):
        self.calls.append(args)
        return self.answer if args[0] == "create" else None


def test_an_answer_that_is_text_is_the_id(settings, telemetry, monkeypatch):
    monkeypatch.setattr(env_steward, "VexorEnv", Recorded)
    manager = FakeManager("sim-7")
    steward = EnvSteward("run", manager)
    env = steward.create_env({"zantrel": settings(None)})
    assert env.args[2] == "sim-7"
    assert manager.calls == [("create",), ("sim_set_status", "sim-7", SimStatus.SIM_CLIENT_CONNECTED)]


def test_an_allocation_without_id_fails_before_anything_else(ray_session, settings, telemetry, monkeypatch):
    monkeypatch.setattr(env_steward, "VexorEnv", Recorded)
    steward = EnvSteward("run", FakeManager(ray.put(None)))
    with pytest.raises(AssertionError) as info:
        steward.create_env({"zantrel": settings(None)})
    assert str(info.value) == "" and steward.sim_id is None and telemetry == []


class Broken:
    def __init__(self, *args):
        raise RuntimeError("the environment could not start")


@pytest.mark.parametrize("break_env, wrapper", [
    (True, None),
    (False, lambda env: 1 / 0),
])
def test_a_failed_creation_gives_its_simulator_back(free_sims, settings, telemetry, monkeypatch, break_env, wrapper):
    if break_env:
        monkeypatch.setattr(env_steward, "VexorEnvPluralAgent", Broken)
    steward = EnvSteward("run", free_sims)
    # more failures than the pool has simulators: none of them may keep one
    for _ in range(6):
        with pytest.raises((RuntimeError, ZeroDivisionError)):
            steward.create_env({"zantrel": settings("pair")}, wrapper)
        assert allocated(free_sims) == []
    assert [r["category_sub"] for r in own(telemetry)] == ["create-env-sim-allocated"] * 6
    monkeypatch.undo()
    assert isinstance(EnvSteward("run", free_sims).create_env({"zantrel": settings("pair")}), VexorEnvPluralAgent)


def test_rllib_samples_from_environments_made_in_a_remote_worker(free_sims, settings):
    from ray.rllib.algorithms.ppo import PPOConfig
    from ray.rllib.policy.policy import PolicySpec

    from vexor_core import spaces as vs

    EnvSteward("run-rl", free_sims)
    observation = vs.Dict({"observation": vs.Box(-np.inf, np.inf, (4,), np.float32),
                           "action_mask": vs.Box(0, 1, (4,), np.int8)})
    config = (PPOConfig()
              .environment("zantrel", env_config={"zantrel": settings("pair")}, disable_env_checking=True)
              .framework("torch")
              .rollouts(num_rollout_workers=1, rollout_fragment_length=10, num_envs_per_worker=1)
              .training(train_batch_size=20, sgd_minibatch_size=10, num_sgd_iter=1, model={"fcnet_hiddens": [8]})
              .multi_agent(policies={"shared": PolicySpec(observation_space=observation, action_space=vs.Discrete(4))},
                           policy_mapping_fn=lambda agent_id, *args, **kwargs: "shared")
              .debugging(log_level="ERROR"))
    algo = config.build()
    try:
        batches = algo.workers.foreach_worker(lambda worker: worker.sample(), local_worker=False)
        batch = batches[0]
        assert batch.env_steps() == 10 and batch.policy_batches["shared"].count == 20  # two members per step
        sims = allocated(free_sims)
        assert len(sims) == 1 and status(free_sims, sims[0]) is SimStatus.SIM_CLIENT_CONNECTED
        kinds = algo.workers.foreach_worker(lambda worker: type(worker.env).__name__, local_worker=False)
        assert kinds == ["VexorEnvPluralAgent"]
    finally:
        algo.stop()
