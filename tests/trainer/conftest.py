"""Small RLlib set-ups shared by the algorithm tests."""
import numpy as np
import pytest
import ray.util.debug

from vexor_train.trainer.algorithm_setup import VexorPPOConfig


def _cartpole_config(hybrid, workers=0, config_cls=VexorPPOConfig, **training):
    """Single-agent CartPole PPO, kept tiny so a training step takes a moment."""
    settings = dict(train_batch_size=64, sgd_minibatch_size=32, num_sgd_iter=1, model={"fcnet_hiddens": [16]})
    settings.update(training)
    return (config_cls().environment("CartPole-v1").framework("torch")
            .rollouts(num_rollout_workers=workers)
            .training(**settings)
            .debugging(log_level="ERROR", seed=0)
            .reporting(min_sample_timesteps_per_iteration=0)
            .experimental(_enable_new_api_stack=hybrid))


class _Spy:
    """Records the calls of a real callable and passes them through."""

    def __init__(self, fn, after=None):
        self.fn, self.after, self.calls = fn, after, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        result = self.fn(*args, **kwargs)
        return self.after(result) if self.after else result


def _assert_same_weights(a, b):
    assert a.keys() == b.keys()
    for pid in a:
        assert a[pid].keys() == b[pid].keys()
        for name in a[pid]:
            np.testing.assert_array_equal(np.asarray(a[pid][name]), np.asarray(b[pid][name]))


@pytest.fixture
def fresh_log_once():
    """Makes the process-wide once-only warning keys of the PPO step unspent."""
    keys = ("ppo_warned_lr_ratio", "ppo_warned_vf_clip")
    for key in keys:
        ray.util.debug._logged.discard(key)
    yield ray.util.debug._logged
    for key in keys:
        ray.util.debug._logged.discard(key)


def _set_frozen(config, **values):
    """Changes settings of a built (frozen) configuration that the step reads afresh."""
    old = {k: getattr(config, k) for k in values}
    for k, v in values.items():
        object.__setattr__(config, k, v)
    return old


@pytest.fixture(scope="session")
def cartpole_config():
    return _cartpole_config


@pytest.fixture(scope="session")
def Spy():
    return _Spy


@pytest.fixture(scope="session")
def assert_same_weights():
    return _assert_same_weights


@pytest.fixture
def set_frozen():
    """set_frozen(config, **values); every change is undone after the test."""
    undo = []

    def change(config, **values):
        undo.append((config, _set_frozen(config, **values)))

    yield change
    for config, old in reversed(undo):
        _set_frozen(config, **old)
