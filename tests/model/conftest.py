"""Checkpoints written by real RLlib PPO runs on the masked environments."""
import types

import pytest


def _train_and_save(config, path):
    algo = config.build()
    algo.train()
    algo.save(str(path))
    return algo


@pytest.fixture(scope="session")
def checkpoints(ray_session, tmp_path_factory):
    """Algorithm checkpoints and a policy checkpoint:

    - ``multi``: policies "nav" and "nav-fast" (no "default_policy");
    - ``with_default``: policies "default_policy" and "nav";
    - ``single``: a single-agent algorithm ("default_policy" only);
    - ``policy``: ``Policy.export_checkpoint`` of the "nav-fast" policy of ``multi``.

    ``algos`` holds the live algorithms the checkpoints were taken from.
    """
    from harness.masked_ppo import multi_policy_config, single_agent_config

    root = tmp_path_factory.mktemp("checkpoints")
    algos = {
        "multi": _train_and_save(multi_policy_config(["nav", "nav-fast"], ["nav-0", "nav-fast-0"]), root / "multi"),
        "with_default": _train_and_save(
            multi_policy_config(["default_policy", "nav"], ["default_policy-0", "nav-0"]), root / "with_default"),
        "single": _train_and_save(single_agent_config(n_actions=3), root / "single"),
    }
    algos["multi"].get_policy("nav-fast").export_checkpoint(str(root / "policy"))
    yield types.SimpleNamespace(
        multi=str(root / "multi"), with_default=str(root / "with_default"), single=str(root / "single"),
        policy=str(root / "policy"), missing=str(root / "missing"), algos=algos)
    for algo in algos.values():
        algo.stop()


@pytest.fixture
def load_log(monkeypatch):
    """Every location handed to RLlib's Policy.from_checkpoint during the test."""
    from ray.rllib.policy.policy import Policy

    calls = []
    original = Policy.from_checkpoint

    def counting(checkpoint, policy_ids=None):
        calls.append(checkpoint)
        return original(checkpoint, policy_ids)

    monkeypatch.setattr(Policy, "from_checkpoint", staticmethod(counting))
    return calls
