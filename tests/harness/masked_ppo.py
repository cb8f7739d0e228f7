"""Small real RLlib PPO set-ups on the masked example environments.

Hybrid API stack (RL modules with the classic rollout workers), no remote
workers or learners, small batches: a training iteration takes well under a
second on one core.
"""
import pathlib
import sys

_EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
if str(_EXAMPLES) not in sys.path:
    sys.path.insert(0, str(_EXAMPLES))

import masked_env  # noqa: E402
from masked_env import MaskedEnv, MaskedMultiAgentEnv  # noqa: E402


def _ship_env_by_value():
    # Rollout workers in other processes do not have examples/ on their path:
    # the environment classes travel inside the pickled config instead.
    import ray.cloudpickle

    ray.cloudpickle.register_pickle_by_value(masked_env)

MODEL = {"fcnet_hiddens": [32]}


def _base_config(env, env_config):
    from ray.rllib.algorithms.ppo import PPOConfig

    _ship_env_by_value()
    return (
        PPOConfig()
        .environment(env, env_config=env_config)
        .framework("torch")
        .experimental(_enable_new_api_stack=True, _disable_preprocessor_api=True)
        .rollouts(num_rollout_workers=0, rollout_fragment_length=100)
        .resources(num_learner_workers=0)
        .training(train_batch_size=200, sgd_minibatch_size=50, num_sgd_iter=3, lr=3e-3)
        .debugging(seed=7)
    )


def single_agent_config(n_actions=4, module_class=None, **env_config):
    """PPO on ``MaskedEnv`` with ``TorchActionMask`` as the module class."""
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec

    if module_class is None:
        from vexor_train.model.skill_net import TorchActionMask as module_class
    env_config = dict({"n_actions": n_actions, "seed": 3}, **env_config)
    return _base_config(MaskedEnv, env_config).rl_module(
        rl_module_spec=SingleAgentRLModuleSpec(module_class=module_class, model_config_dict=dict(MODEL)))


def multi_policy_config(policy_ids, agents, n_actions=3):
    """PPO on ``MaskedMultiAgentEnv``, one ``TorchActionMask`` policy per id.

    Agent "<policy id>-<k>" is served by policy "<policy id>".
    """
    from ray.rllib.core.rl_module.marl_module import MultiAgentRLModuleSpec
    from ray.rllib.core.rl_module.rl_module import SingleAgentRLModuleSpec
    from ray.rllib.policy.policy import PolicySpec

    from vexor_train.model.skill_net import TorchActionMask

    probe = MaskedEnv({"n_actions": n_actions})
    spec = SingleAgentRLModuleSpec(module_class=TorchActionMask, model_config_dict=dict(MODEL))
    return (
        _base_config(MaskedMultiAgentEnv, {"n_actions": n_actions, "agents": list(agents), "seed": 5})
        .multi_agent(
            policies={pid: PolicySpec(observation_space=probe.observation_space, action_space=probe.action_space)
                      for pid in policy_ids},
            policy_mapping_fn=lambda agent_id, *args, **kwargs: agent_id.rsplit("-", 1)[0],
        )
        .rl_module(rl_module_spec=MultiAgentRLModuleSpec(module_specs={pid: spec for pid in policy_ids}))
    )


def same_weights(a, b):
    """True when two policies hold identical weights."""
    import numpy as np

    wa, wb = a.get_weights(), b.get_weights()
    return wa.keys() == wb.keys() and all(np.array_equal(wa[k], wb[k]) for k in wa)
