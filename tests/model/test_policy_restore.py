"""Restoring a skill's policy from checkpoints written by RLlib."""
import asyncio
import logging

import pytest
import torch
from ray.rllib.policy.policy import Policy

from harness.masked_ppo import same_weights
from vexor_core.agent.skill import SkillSelector
from vexor_core.agent.skill.skill import Skill
from vexor_train.model import skill_net as sn
from vexor_train.model import skill_net_coordinated as snc


def trained(checkpoints, algo, pid):
    return checkpoints.algos[algo].get_policy(pid)


# ------------------------------------------------------------ single skill ---

def test_skill_gets_the_policy_named_after_it(checkpoints, load_log):
    policy = sn.create_model_from_skill(Skill("nav", checkpoint_uri=checkpoints.with_default))
    assert same_weights(policy, trained(checkpoints, "with_default", "nav"))
    assert not same_weights(policy, trained(checkpoints, "with_default", "default_policy"))
    assert load_log == [checkpoints.with_default]


def test_skill_falls_back_to_the_default_policy(checkpoints, load_log):
    policy = sn.create_model_from_skill(SkillSelector("nav", checkpoint_uri=checkpoints.single), False)
    assert same_weights(policy, trained(checkpoints, "single", "default_policy"))
    assert load_log == [checkpoints.single] * 2


def test_restored_module_computes_what_the_trained_one_did(checkpoints):
    policy = sn.create_model_from_skill(skill=Skill("default_policy", checkpoint_uri=checkpoints.single))
    original = trained(checkpoints, "single", "default_policy")
    assert type(policy.model) is sn.TorchActionMask
    obs = torch.rand(4, 3)
    mask = torch.tensor([[1, 1, 1], [1, 0, 1], [0, 0, 1], [1, 1, 0]], dtype=torch.int8)
    outs = [p.model.forward_inference({"obs": {"observation": obs, "action_mask": mask}})["action_dist_inputs"]
            for p in (policy, original)]
    assert torch.equal(outs[0], outs[1])


def test_missing_checkpoint_is_tried_twice(checkpoints, load_log):
    with pytest.raises(Exception):
        sn.create_model_from_skill(Skill("nav", checkpoint_uri=checkpoints.missing))
    assert load_log == [checkpoints.missing] * 2


# ------------------------------------------------- coordinated population ---

@pytest.mark.parametrize("member, pid", [
    ("nav-fast-3", "nav-fast"),
    ("nav-2", "nav"),
    ("nav", "nav"),
    ("nav-fast", "nav-fast"),
])
def test_population_member_gets_its_populations_policy(checkpoints, member, pid):
    policy = sn.create_model_from_skill(Skill(member, checkpoint_uri=checkpoints.multi),
                                        is_coordinated_population=True)
    assert same_weights(policy, trained(checkpoints, "multi", pid))


@pytest.mark.parametrize("order", [["nav", "nav-fast", "fast"], ["fast", "nav-fast", "nav"]])
def test_population_match_is_the_longest_id_before_a_dash_whatever_the_order(monkeypatch, order):
    class FakePolicy:
        @staticmethod
        def from_checkpoint(location):
            return {pid: f"policy {pid}" for pid in order}

    monkeypatch.setattr(sn, "Policy", FakePolicy)
    for member, pid in [("nav-fast-3", "nav-fast"), ("nav-3", "nav"), ("fast-1", "fast"), ("nav-fast", "nav-fast")]:
        assert sn.create_model_from_skill(Skill(member, checkpoint_uri="ckpt"), True) == f"policy {pid}"


@pytest.mark.parametrize("member", ["gamma-1", "navigator-1", "fast-nav-1", "na"])
def test_population_member_without_policy(checkpoints, member):
    with pytest.raises(Exception) as err:
        sn.create_model_from_skill(Skill(member, checkpoint_uri=checkpoints.multi), True)
    assert type(err.value) is Exception
    assert str(err.value) == f"Policy {member} not found in checkpoint {checkpoints.multi}."


def test_population_on_a_single_policy_checkpoint_fails(checkpoints):
    with pytest.raises(AttributeError):
        sn.create_model_from_skill(Skill("nav-fast-1", checkpoint_uri=checkpoints.policy), True)


# ------------------------------------------------------ load_model_weights ---

def run(coro):
    return asyncio.run(coro)


def test_load_single_policy_checkpoint(checkpoints, caplog):
    model = object()
    with caplog.at_level(logging.INFO, logger="vexor_train.model.skill_net"):
        policy = run(sn.load_model_weights(model, checkpoints.policy))
    assert same_weights(policy, trained(checkpoints, "multi", "nav-fast"))
    assert [r.getMessage() for r in caplog.records] == [
        f"Loading model weights from checkpoint: {checkpoints.policy}",
        f"Loaded policy directly: {type(policy).__name__}",
        f"Model weights loaded successfully from {checkpoints.policy}",
    ]


@pytest.mark.parametrize("which, pid", [("with_default", "default_policy"), ("multi", None)])
def test_load_algorithm_checkpoint(checkpoints, which, pid):
    location = getattr(checkpoints, which)
    policy = run(sn.load_model_weights(model=None, checkpoint_uri=location))
    if pid is None:  # no "default_policy": the first policy of the checkpoint
        pid = next(iter(Policy.from_checkpoint(location)))
    assert same_weights(policy, trained(checkpoints, which, pid))


def test_load_failure_is_logged_printed_and_raised(checkpoints, caplog, capfd):
    with caplog.at_level(logging.INFO, logger="vexor_train.model.skill_net"):
        with pytest.raises(Exception) as err:
            run(sn.load_model_weights(None, checkpoints.missing))
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == [
        f"Failed to load model weights from {checkpoints.missing}: {err.value}"]
    assert "Traceback" in capfd.readouterr().err


def test_load_model_weights_is_a_coroutine_function_checking_its_arguments():
    assert asyncio.iscoroutinefunction(sn.load_model_weights)
    with pytest.raises(TypeError):
        sn.load_model_weights(None)
    with pytest.raises(TypeError):
        sn.load_model_weights(None, "x", "y")


# ---------------------------------------------------- coordinated variant ---

def test_coordinated_takes_the_default_policy(checkpoints, load_log):
    policy = snc.create_model_from_skill(Skill("anything", checkpoint_uri=checkpoints.with_default))
    assert same_weights(policy, trained(checkpoints, "with_default", "default_policy"))
    assert load_log == [checkpoints.with_default]


def test_coordinated_returns_a_single_policy_after_a_second_load(checkpoints, load_log):
    policy = snc.create_model_from_skill(skill=Skill("x", checkpoint_uri=checkpoints.policy))
    assert isinstance(policy, Policy)
    assert same_weights(policy, trained(checkpoints, "multi", "nav-fast"))
    assert load_log == [checkpoints.policy] * 2


def test_coordinated_refuses_a_collection_without_default_policy(checkpoints):
    with pytest.raises(ValueError) as err:
        snc.create_model_from_skill(Skill("x", checkpoint_uri=checkpoints.multi))
    assert "'nav', 'nav-fast'" in str(err.value) and checkpoints.multi in str(err.value)


def test_coordinated_missing_checkpoint_is_tried_twice(checkpoints, load_log):
    with pytest.raises(Exception):
        snc.create_model_from_skill(Skill("x", checkpoint_uri=checkpoints.missing))
    assert load_log == [checkpoints.missing] * 2


# ------------------------------------------------------------ weight digest ---

def test_weight_digest_is_stable_through_a_checkpoint(checkpoints):
    from ray.rllib.algorithms.algorithm import Algorithm

    from vexor_train.utils.weight_digest import compute_weight_digest

    original = checkpoints.algos["with_default"]
    combined, per_policy = compute_weight_digest(original)
    assert list(per_policy) == ["default_policy", "nav"]
    assert per_policy["default_policy"] != per_policy["nav"]
    restored = Algorithm.from_checkpoint(checkpoints.with_default)
    try:
        assert compute_weight_digest(algorithm=restored) == (combined, per_policy)
    finally:
        restored.stop()
