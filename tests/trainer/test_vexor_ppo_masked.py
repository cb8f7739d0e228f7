"""VexorPPO with the action-masking policy module on the hybrid API stack."""
import pathlib
import sys

import pytest
import ray.cloudpickle
from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec
from ray.rllib.utils.metrics import NUM_ENV_STEPS_SAMPLED, NUM_ENV_STEPS_TRAINED

from vexor_train.model.skill_net import TorchActionMask
from vexor_train.trainer.algorithm_setup import VexorPPOConfig
from vexor_train.trainer.vexor_ppo import VexorPPO, compute_weight_fingerprint

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
import masked_env  # noqa: E402
from masked_env import MaskedEnv  # noqa: E402

# Remote rollout workers do not see the examples folder: ship the
# environment's module with the pickled configuration.
ray.cloudpickle.register_pickle_by_value(masked_env)

# RLlib's one-off batch summary averages logits that the mask pushed to the
# float floor.
pytestmark = pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")


def masked_config(workers):
    # strict: the environment raises at the first forbidden action, so every
    # sampled step proves the mask held.
    return (VexorPPOConfig()
            .environment(MaskedEnv, env_config={"n_actions": 5, "episode_len": 8, "strict": True, "seed": 1})
            .framework("torch")
            .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
            .rollouts(num_rollout_workers=workers)
            .training(train_batch_size=64, sgd_minibatch_size=32, num_sgd_iter=2, lr=3e-3)
            .rl_module(rl_module_spec=SingleAgentRLModuleSpec(module_class=TorchActionMask,
                                                              model_config_dict={"fcnet_hiddens": [16]}))
            .reporting(min_sample_timesteps_per_iteration=0)
            .debugging(log_level="ERROR", seed=1))


@pytest.mark.parametrize("workers", [0, 1])
def test_trains_with_the_masking_module(ray_session, telemetry, assert_same_weights, workers):
    algo = masked_config(workers).build()
    try:
        assert type(algo) is VexorPPO
        assert type(algo.get_policy().model) is TorchActionMask
        assert type(algo.learner_group._learner.module["default_policy"]) is TorchActionMask
        fingerprints = [compute_weight_fingerprint(algo)]
        for _ in range(2):
            result = algo.train()
            fingerprints.append(compute_weight_fingerprint(algo))
        assert result["episodes_total"] > 0
        assert len(telemetry) == 2
        data = telemetry[-1]["data"]
        assert data["num_env_steps_sampled_total"] == algo._counters[NUM_ENV_STEPS_SAMPLED]
        assert data["num_env_steps_trained_total"] == algo._counters[NUM_ENV_STEPS_TRAINED]
        summary = data["batch_diagnostics"]["default_policy"]
        assert summary["reward_min"] >= 0.0          # -1 would be a forbidden action
        assert set(data["learner_diagnostics"]["default_policy"]) >= {"total_loss", "policy_loss", "mean_kl_loss"}
        assert len({fp["weight_digest"] for fp in fingerprints}) == 3
        learner = algo.learner_group.get_weights()
        if workers:
            [remote] = algo.workers.foreach_worker(lambda w: w.get_weights(), local_worker=False)
            assert_same_weights(remote, learner)
        else:
            assert_same_weights(algo.workers.local_worker().get_weights(), learner)
    finally:
        algo.stop()


def test_restores_the_masking_module(ray_session, tmp_path):
    algo = masked_config(0).build()
    try:
        algo.train()
        path = algo.save(str(tmp_path / "ckpt")).checkpoint.path
        fp = compute_weight_fingerprint(algo)
    finally:
        algo.stop()
    restored = VexorPPO.from_checkpoint(path)
    try:
        assert type(restored.get_policy().model) is TorchActionMask
        assert compute_weight_fingerprint(restored) == fp
        restored.train()
    finally:
        restored.stop()
