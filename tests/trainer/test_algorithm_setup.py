import pytest
from ray.rllib.algorithms.ppo import PPO, PPOConfig
from ray.rllib.env.single_agent_env_runner import SingleAgentEnvRunner

from vexor_train.trainer import algorithm_setup
from vexor_train.trainer.algorithm_setup import VexorPPOConfig
from vexor_train.trainer.vexor_ppo import VexorPPO


class OtherPPO(PPO):
    pass


@pytest.mark.parametrize("make, expected", [
    (lambda: VexorPPOConfig(), VexorPPO),
    (lambda: VexorPPOConfig(None), VexorPPO),
    (lambda: VexorPPOConfig(algo_class=0), VexorPPO),
    (lambda: VexorPPOConfig(OtherPPO), OtherPPO),
    (lambda: VexorPPOConfig(algo_class=OtherPPO), OtherPPO),
])
def test_algorithm_class(make, expected):
    config = make()
    assert isinstance(config, PPOConfig) and config.algo_class is expected
    # Every other setting is PPO's default.
    assert config.to_dict() | {"algo_class": None} == PPOConfig().to_dict() | {"algo_class": None}


def test_default_class_is_read_when_the_constructor_runs(monkeypatch):
    monkeypatch.setattr(algorithm_setup, "VexorPPO", OtherPPO)
    assert VexorPPOConfig().algo_class is OtherPPO


def test_builds_vexor_ppo(ray_session, cartpole_config):
    algo = cartpole_config(hybrid=False).build()
    try:
        assert type(algo) is VexorPPO
    finally:
        algo.stop()


def _ma(policies, to_train):
    config = VexorPPOConfig()
    config.policies, config.policies_to_train = policies, to_train
    return config


@pytest.mark.parametrize("policies, to_train, bad", [
    ({"a": None}, ["a", "b"], "b"),
    ({"a", "c"}, ("a", "b", "c", "d"), "b"),
    ({"a": None}, [3], "3"),
    (["a"], {"x"}, "x"),
])
def test_undefined_policy_to_train(policies, to_train, bad):
    with pytest.raises(ValueError) as err:
        _ma(policies, to_train)._validate_multi_agent_settings()
    assert str(err.value) == ("`config.multi_agent(policies_to_train=..)` contains policy ID (" + bad +
                              ") that was not defined in `config.multi_agent(policies=..)`!")


@pytest.mark.parametrize("to_train", [None, lambda pid, batch=None: pid == "zz", frozenset({"zz"}), [], {"b", "a"},
                                      ("a",)])
def test_accepted_policies_to_train(to_train):
    config = _ma({"a": None, "b": None}, to_train)
    assert config._validate_multi_agent_settings() is None
    assert config.policies_to_train is to_train


def test_only_the_policies_to_train_are_checked():
    # RLlib's own check also refuses vectorised multi-agent sampling on the
    # new env runners; this configuration leaves that to the rest of RLlib.
    config = _ma({"a", "b"}, ["a"])
    config.env_runner_cls, config.num_envs_per_worker = SingleAgentEnvRunner, 2
    with pytest.raises(ValueError, match="vectorization"):
        PPOConfig._validate_multi_agent_settings(config)
    assert config._validate_multi_agent_settings() is None


def test_validation_uses_the_check():
    config = (VexorPPOConfig().environment("CartPole-v1").framework("torch")
              .multi_agent(policies={"a"}, policy_mapping_fn=lambda *a, **k: "a", policies_to_train=["a", "ghost"]))
    with pytest.raises(ValueError, match=r"contains policy ID \(ghost\)"):
        config.validate()
