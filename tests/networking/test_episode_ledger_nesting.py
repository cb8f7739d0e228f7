"""Payloads and spaces that contain themselves or nest without end, and mask widths no policy has."""
import logging

import gymnasium.spaces as gym
import numpy as np
import pytest
import vexor_core.spaces as z

from vexor_train.networking.episode_ledger import EpisodeLedger

from harness.recursion import chain, self_dict, self_list

L = EpisodeLedger
LOGGER = "vexor_train.networking.episode_ledger"


def self_dict_space():
    space = z.Dict({"a": z.Discrete(2)})
    space.spaces["b"] = space
    return space


def ledger_with(action=1, reward=1.0, mask=None):
    sensors = {"observation": [0.0, 1.0]}
    if mask is not None:
        sensors["action_mask"] = mask
    led = EpisodeLedger("episode-9")
    led.add_skill_data(0, {"sim_id": "s", "result": {"action": action, "teacher_reward": reward,
                                                     "sensors_filtered": sensors}})
    led.add_sim_data(0, {"sim_id": "s", "result": {"info": {}}})
    return led


@pytest.fixture
def errors(caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    return lambda: [r.getMessage() for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize("conversion, target", [
    ("to_sample_batch", "SampleBatch"), ("to_single_agent_episode", "SingleAgentEpisode")])
@pytest.mark.parametrize("payload", [
    {"action": self_list()}, {"reward": self_dict()}, {"action": chain(list)},
], ids=["action-in-itself", "reward-in-itself", "deep-action"])
def test_conversions_log_the_recursion_error_and_give_nothing(conversion, target, payload, errors):
    led = ledger_with(**payload)
    assert getattr(led, conversion)(action_space=gym.Discrete(3)) is None
    (message,) = errors()
    assert message.startswith(f"Error converting episode episode-9 to {target}: maximum recursion depth exceeded")


@pytest.mark.parametrize("mask", [self_list(), self_dict(), chain(list)], ids=["in-itself", "dict-in-itself", "deep"])
def test_batch_with_an_endless_mask_logs_the_recursion_error(mask, errors):
    assert ledger_with(mask=mask).to_sample_batch(action_space=gym.Discrete(3)) is None
    (message,) = errors()
    assert "maximum recursion depth exceeded" in message


@pytest.mark.parametrize("operation, args", [
    (L._reward_to_float, (self_dict(),)),
    (L._reward_to_float, (chain(list),)),
    (L._flatten_action_mask, (self_dict(),)),
    (L._flatten_action_mask, (chain(list),)),
    (L._coerce_action_to_space, (chain(list), gym.Discrete(3))),
    (L._flatten_action_for_rllib, (chain(list), gym.Discrete(3))),
    (L._coerce_action_to_space, (self_list(), z.Tuple((z.Discrete(2),)))),
    (L._flatten_action_for_rllib, (chain(list), z.Tuple((z.Discrete(2),)))),
    (L._count_mask_slots, (self_dict_space(),)),
    (L._ensure_mask_permits_action, (np.ones((1, 2), np.float32), np.zeros((1, 1)), self_dict_space())),
    (L._extract_action_mask, ({"sensors_filtered": {"action_mask": self_list()}},)),
])
def test_class_operations_raise_recursion_error(operation, args):
    with pytest.raises(RecursionError):
        operation(*args)


def test_ordinary_nesting_still_converts():
    nested = 1
    for _ in range(100):
        nested = [nested]
    assert L._coerce_action_to_space(nested, gym.Discrete(3)) == 1
    mask = [1.0, [0.0, [1.0]]]
    batch = ledger_with(action=0, mask=mask).to_sample_batch(action_space=gym.Discrete(3))
    assert batch["obs"]["action_mask"].tolist() == [[1.0, 0.0, 1.0]]


def test_a_default_mask_wider_than_any_policy_is_refused(errors):
    huge = 10**8
    with pytest.raises(ValueError, match=r"mask_size 100000000 is wider than any action mask can be \(at most 1048576"):
        L._extract_action_mask({}, mask_size=huge)
    assert L._extract_action_mask({}, mask_size=2**20).shape == (2**20,)
    assert ledger_with().to_sample_batch(mask_size=huge) is None
    (message,) = errors()
    assert "mask_size 100000000 is wider than any action mask can be" in message
    # A step that brings its own mask does not use the default width.
    assert ledger_with(mask=[1.0, 0.0]).to_sample_batch(mask_size=huge) is not None
