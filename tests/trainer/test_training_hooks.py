"""The training hooks: step targets and counts on the real step-statistics
actor, training and evaluation results to the telemetry historian."""
import pickle
import time
from types import SimpleNamespace

import pytest
import ray

from vexor_core.agent.skill.skill import Skill
from vexor_core.agent.skill.skill_coordinated.skill_coordinated_set import SkillCoordinatedSet
from vexor_core.agent.skill.skill_selector import SkillSelector
from vexor_train.actor.stats_actor import StatsActor
from vexor_train.trainer.training_hooks import VexorCallbacks


def metric(name):
    actor = StatsActor.get_or_create()
    return ray.get(actor.__ray_call__.remote(lambda self: self.metrics.get_metric(name, 0)))


def wait_for(name, expected, timeout=20.0):
    """The actor's calls are one-way: wait until it has handled them."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = metric(name)
        if value == expected:
            return value
        time.sleep(0.05)
    return metric(name)


@pytest.fixture(scope="module")
def stats(ray_session):
    """The named actor, kept alive for the module (it ends with its last handle)."""
    return StatsActor.get_or_create()


@pytest.fixture
def hooks(stats):
    cb = VexorCallbacks()
    ray.get(cb.stats_actor.reset.remote())
    return cb


def algorithm(env_config, total=4000):
    return SimpleNamespace(config=SimpleNamespace(env_config=env_config, total_train_batch_size=total))


class ThreeMembers(SkillCoordinatedSet):
    def __init__(self):
        pass

    def get_skill_names(self):
        return ["a", "b", "c"]


@pytest.mark.parametrize("env_config, target", [
    ({}, 4000),
    ({"zantrel": {}}, 4000),
    ({"zantrel": {"skill": Skill("plain")}}, 4000),
    ({"zantrel": {"skill": SkillSelector("pick")}}, 4000),
    ({"zantrel": {"skill": ThreeMembers()}}, 12000),
])
def test_algorithm_init_resets_and_sets_the_cycle_target(hooks, env_config, target):
    ray.get(hooks.stats_actor.add_steps_collected.remote(7))
    hooks.on_algorithm_init(algorithm=algorithm(env_config))
    assert wait_for("steps_to_collect", target) == target
    # the reset (all statistics) went first: the earlier count is gone
    assert metric("steps_collected") == 0


def test_train_result_is_sent_unchanged_then_the_count_restarts(hooks, telemetry):
    ray.get(hooks.stats_actor.add_steps_collected.remote(30))
    result = {"episode_reward_mean": 1.5, "info": {"x": [1, 2]}}
    hooks.on_train_result(algorithm=object(), result=result, extra="ignored")
    assert telemetry == [{"category": "training_result", "category_sub": "training_result",
                          "data": {"result": result}}]
    assert telemetry[0]["data"]["result"] is result
    assert result == {"episode_reward_mean": 1.5, "info": {"x": [1, 2]}}
    assert wait_for("steps_collected", 0) == 0


def test_a_failing_historian_stops_the_train_result_before_the_reset(hooks, monkeypatch):
    from vexor_core.singletons.telemetry_historian import telemetry_historian

    def refuse(**kwargs):
        raise ConnectionError("historian down")

    monkeypatch.setattr(telemetry_historian, "sink", refuse)
    ray.get(hooks.stats_actor.add_steps_collected.remote(30))
    with pytest.raises(ConnectionError, match="historian down"):
        hooks.on_train_result(algorithm=object(), result={})
    with pytest.raises(ConnectionError):
        hooks.on_evaluate_end(algorithm=object(), evaluation_metrics={})
    time.sleep(0.3)
    assert metric("steps_collected") == 30


def test_evaluation_metrics_go_to_the_historian_only(hooks, telemetry):
    ray.get(hooks.stats_actor.add_steps_collected.remote(12))
    metrics = {"evaluation": {"episode_reward_mean": 3.0}}
    hooks.on_evaluate_end(algorithm=object(), evaluation_metrics=metrics)
    assert telemetry == [{"category": "training_result", "category_sub": "evaluation_metrics",
                          "data": {"result": metrics}}]
    time.sleep(0.3)
    assert metric("steps_collected") == 12


def test_episode_end_adds_the_episode_steps_and_sample_end_does_nothing(hooks, telemetry):
    hooks.on_episode_end(episode=SimpleNamespace(total_agent_steps=17), env_index=0, worker=None, more=1)
    hooks.on_episode_end(episode=SimpleNamespace(total_agent_steps=5), env_index=1)
    assert wait_for("steps_collected", 22) == 22
    hooks.on_sample_end(samples=[object()], anything="else")
    assert telemetry == []


@pytest.mark.parametrize("call", [
    lambda cb: cb.on_algorithm_init(algorithm(({}))),
    lambda cb: cb.on_train_result(object(), {}),
    lambda cb: cb.on_episode_end(episode=SimpleNamespace(total_agent_steps=1)),  # env_index is required
    lambda cb: cb.on_sample_end(),  # samples is required
    lambda cb: cb.on_evaluate_end(algorithm=object()),
])
def test_hooks_take_their_parameters_by_keyword_only(hooks, call):
    with pytest.raises(TypeError):
        call(hooks)


def test_the_class_pickles_by_reference_and_overrides_the_base_hooks(stats):
    from ray.rllib.algorithms.callbacks import DefaultCallbacks

    assert pickle.loads(pickle.dumps(VexorCallbacks)) is VexorCallbacks
    assert issubclass(VexorCallbacks, DefaultCallbacks)
    for name in ("on_algorithm_init", "on_episode_end", "on_sample_end", "on_evaluate_end", "on_train_result"):
        assert getattr(VexorCallbacks, name) is not getattr(DefaultCallbacks, name)
    # every instance reports to the one named actor
    assert VexorCallbacks().stats_actor._actor_id == VexorCallbacks().stats_actor._actor_id


def test_the_statistics_module_is_read_when_the_hooks_are_made(monkeypatch):
    from vexor_train.trainer import training_hooks

    fake = object()
    monkeypatch.setattr(training_hooks, "stats_actor",
                        SimpleNamespace(StatsActor=SimpleNamespace(get_or_create=lambda: fake)))
    assert VexorCallbacks().stats_actor is fake
