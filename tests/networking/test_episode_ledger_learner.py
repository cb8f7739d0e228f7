"""A converted episode trains a real RLlib PPO learner (local learner, no workers)."""
import gymnasium.spaces as gym
import numpy as np
import pytest
import torch
import vexor_core.spaces as z
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.algorithms.ppo.torch.ppo_torch_rl_module import PPOTorchRLModule
from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec
from ray.rllib.evaluation.postprocessing import compute_advantages
from ray.rllib.policy.sample_batch import DEFAULT_POLICY_ID, SampleBatch, concat_samples
from ray.rllib.utils.torch_utils import FLOAT_MIN

from vexor_train.networking.episode_ledger import EpisodeLedger

OBS_DIM, N_ACTIONS = 4, 3


class MaskedPPOModule(PPOTorchRLModule):
    """PPO module over the "observation" part of the policy observation, adding the
    logarithm of the "action_mask" part to the action logits."""

    def __init__(self, config):
        config.observation_space = config.observation_space["observation"]
        super().__init__(config)

    def _split(self, batch):
        obs = batch[SampleBatch.OBS]
        inner = {k: v for k, v in batch.items() if k != SampleBatch.OBS}
        inner[SampleBatch.OBS] = obs["observation"]
        return inner, obs["action_mask"]

    def _masked(self, forward, batch):
        inner, mask = self._split(batch)
        out = forward(inner)
        out[SampleBatch.ACTION_DIST_INPUTS] = out[SampleBatch.ACTION_DIST_INPUTS] + torch.clamp(
            torch.log(mask), min=FLOAT_MIN)
        return out

    def _forward_inference(self, batch):
        return self._masked(super()._forward_inference, batch)

    def _forward_exploration(self, batch, **kwargs):
        return self._masked(super()._forward_exploration, batch)

    def _forward_train(self, batch):
        return self._masked(super()._forward_train, batch)


def episode(episode_id, length, rng):
    led = EpisodeLedger(episode_id)
    for step in range(length):
        mask = [1.0, 1.0, 1.0]
        mask[int(rng.integers(N_ACTIONS))] = 0.0
        action = int(rng.integers(N_ACTIONS))  # the skill may have taken a forbidden action
        led.add_sim_data(step, {"sim_id": "sim-0", "result": {"info": {"t": step},
                                                               "sim_terminated": step == length - 1}})
        led.add_skill_data(step, {"sim_id": "sim-0", "result": {
            "action": action, "teacher_reward": float(rng.normal()),
            "policy_observation": rng.normal(size=OBS_DIM).tolist(),
            "sensors_filtered": {"action_mask": mask}}})
    return led


def test_converted_batches_train_a_ppo_learner(ray_session):
    action_space = z.Discrete(N_ACTIONS)
    obs_space = gym.Dict({"observation": gym.Box(-np.inf, np.inf, (OBS_DIM,), np.float32),
                          "action_mask": gym.Box(0.0, 1.0, (N_ACTIONS,), np.float32)})
    config = (
        PPOConfig()
        .experimental(_enable_new_api_stack=True)
        .framework("torch")
        .environment(observation_space=obs_space, action_space=action_space)
        .rollouts(num_rollout_workers=0)
        .resources(num_learner_workers=0)
        .training(train_batch_size=64, sgd_minibatch_size=32, num_sgd_iter=2,
                  model={"fcnet_hiddens": [16, 16]})
        .rl_module(rl_module_spec=SingleAgentRLModuleSpec(module_class=MaskedPPOModule))
    )
    learner_group = config.build_learner_group(spaces={DEFAULT_POLICY_ID: (obs_space, action_space)})
    module = learner_group._learner.module[DEFAULT_POLICY_ID]

    rng = np.random.default_rng(7)
    batches = []
    for i in range(3):
        led = episode(f"episode-{i}", 24, rng)
        batch = led.to_sample_batch(action_space=action_space, mask_size=N_ACTIONS)
        assert batch is not None and batch.count == 24
        # The forward pass and the advantages, as the training step makes them.
        with torch.no_grad():
            out = module.forward_exploration({SampleBatch.OBS: {
                k: torch.from_numpy(v) for k, v in batch[SampleBatch.OBS].items()}})
        logits = out[SampleBatch.ACTION_DIST_INPUTS]
        dist = module.get_exploration_action_dist_cls().from_logits(logits)
        logp = dist.logp(torch.from_numpy(batch[SampleBatch.ACTIONS]))
        assert torch.isfinite(logp).all()  # every taken action is permitted by its patched mask
        batch[SampleBatch.ACTION_DIST_INPUTS] = logits.numpy()
        batch[SampleBatch.ACTION_LOGP] = logp.numpy()
        batch[SampleBatch.VF_PREDS] = out[SampleBatch.VF_PREDS].numpy()
        batches.append(compute_advantages(batch, last_r=0.0, gamma=0.99, lambda_=0.95))
    train_batch = concat_samples(batches)

    before = {k: v.clone() for k, v in module.state_dict().items()}
    results = learner_group.update_from_batch(batch=train_batch.as_multi_agent(), minibatch_size=32, num_iters=2)
    stats = results[DEFAULT_POLICY_ID]
    assert np.isfinite(stats["total_loss"]) and np.isfinite(stats["policy_loss"])
    after = module.state_dict()
    assert any(not torch.equal(before[k], after[k]) for k in before)
    learner_group.shutdown()


def test_converted_episode_is_a_valid_framework_episode():
    rng = np.random.default_rng(3)
    led = episode("episode-x", 10, rng)
    ep = led.to_single_agent_episode(action_space=z.Discrete(N_ACTIONS))
    ep.validate()
    assert len(ep) == 10 and ep.is_terminated and ep.t == 10
    assert np.asarray(ep.get_observations()).shape == (11, OBS_DIM)
    assert len(ep.get_actions()) == 10 and len(ep.get_infos()) == 11
