import inspect
import logging
import math

import numpy as np
import pytest
from ray.rllib.algorithms.ppo import PPOConfig
from ray.rllib.examples.env.multi_agent import MultiAgentCartPole
from ray.rllib.policy.policy import PolicySpec
from ray.rllib.utils.metrics import (ALL_MODULES, NUM_AGENT_STEPS_SAMPLED, NUM_AGENT_STEPS_TRAINED,
                                     NUM_ENV_STEPS_SAMPLED, NUM_ENV_STEPS_TRAINED, SAMPLE_TIMER,
                                     SYNCH_WORKER_WEIGHTS_TIMER)

from vexor_train.trainer import vexor_ppo
from vexor_train.trainer.algorithm_setup import VexorPPOConfig
from vexor_train.trainer.vexor_ppo import VexorPPO, compute_weight_fingerprint

LOGGER = "vexor_train.trainer.vexor_ppo"
COUNTERS = (NUM_ENV_STEPS_SAMPLED, NUM_AGENT_STEPS_SAMPLED, NUM_ENV_STEPS_TRAINED, NUM_AGENT_STEPS_TRAINED)
KL_WARNING = ("KL divergence for Module {} is non-finite, this will likely destabilize your model and the training "
              "process. Action(s) in a specific state have near-zero probability. This can happen naturally in "
              "deterministic environments where the optimal policy has zero mass for a specific action. To fix this "
              "issue, consider setting `kl_coeff` to 0.0 or increasing `entropy_coeff` in your config.")


def counters(algo):
    return {k: algo._counters[k] for k in COUNTERS}


def step(algo):
    return VexorPPO._training_step_old_and_hybrid_api_stacks(self=algo)


@pytest.fixture(scope="module")
def hybrid_algo(ray_session, cartpole_config):
    algo = cartpole_config(hybrid=True).build()
    yield algo
    algo.stop()


@pytest.fixture(scope="module")
def old_algo(ray_session, cartpole_config):
    algo = cartpole_config(hybrid=False).build()
    yield algo
    algo.stop()


def test_class_shape():
    assert issubclass(VexorPPO, vexor_ppo.PPO) and VexorPPO.local_replay_buffer is None
    own = [k for k in vars(VexorPPO) if not k.startswith("__") or k == "__setstate__"]
    assert own == ["local_replay_buffer", "__setstate__", "_emit_training_diagnostics",
                   "_training_step_old_and_hybrid_api_stacks"]
    assert VexorPPO.__module__ == LOGGER and VexorPPO.__qualname__ == "VexorPPO"
    step_signature = inspect.signature(VexorPPO._training_step_old_and_hybrid_api_stacks)
    assert list(step_signature.parameters) == ["self"] and step_signature.return_annotation is vexor_ppo.ResultDict
    assert str(inspect.signature(VexorPPO.__setstate__)) == "(self, state)"
    assert str(inspect.signature(VexorPPO._emit_training_diagnostics)) == "(self, train_batch, train_results)"


# ------------------------------------------------------------ hybrid stack --

def test_hybrid_steps_count_train_and_report(hybrid_algo, telemetry, Spy, monkeypatch, assert_same_weights):
    algo = hybrid_algo
    sync = Spy(algo.workers.sync_weights)
    monkeypatch.setattr(algo.workers, "sync_weights", sync)
    set_globals = Spy(algo.workers.local_worker().set_global_vars)
    monkeypatch.setattr(algo.workers.local_worker(), "set_global_vars", set_globals)
    before = counters(algo)
    timer_counts = (algo._timers[SAMPLE_TIMER].count, algo._timers[SYNCH_WORKER_WEIGHTS_TIMER].count)

    results = [step(algo), step(algo)]

    # One diagnostics event per step, sent after the trained counters moved.
    assert len(telemetry) == 2
    batches = [rec["data"]["env_steps_in_batch"] for rec in telemetry]
    assert all(b >= 64 for b in batches)
    after = counters(algo)
    for key in COUNTERS:
        assert after[key] - before[key] == sum(batches)
    last = telemetry[-1]["data"]
    assert last["num_env_steps_sampled_total"] == after[NUM_ENV_STEPS_SAMPLED]
    assert last["num_env_steps_trained_total"] == after[NUM_ENV_STEPS_TRAINED]
    assert list(last["batch_diagnostics"]) == ["default_policy"]
    assert set(last["learner_diagnostics"]["default_policy"]) >= {"total_loss", "policy_loss", "vf_loss",
                                                                   "vf_loss_unclipped", "mean_kl_loss"}
    assert last["weight_fingerprint"]["param_count"] > 0

    # The learner's results come back with the all-modules entry and the KL
    # coefficient of the additional update merged in.
    for res in results:
        assert set(res) == {"default_policy", ALL_MODULES}
        assert "curr_kl_coeff" in res["default_policy"]

    # No remote workers: learner weights land on the local worker, nothing is
    # synced and the global variables are applied nowhere.
    assert sync.calls == [] and set_globals.calls == []
    assert_same_weights(algo.workers.local_worker().get_weights(), algo.learner_group.get_weights())
    assert (algo._timers[SAMPLE_TIMER].count, algo._timers[SYNCH_WORKER_WEIGHTS_TIMER].count) == tuple(
        c + 2 for c in timer_counts)


def test_train_runs_the_step(hybrid_algo, telemetry):
    result = hybrid_algo.train()
    assert len(telemetry) == 1
    assert result["info"]["learner"]["default_policy"]["total_loss"] is not None


def test_weights_change_between_steps(hybrid_algo):
    fp = [compute_weight_fingerprint(hybrid_algo)]
    step(hybrid_algo)
    fp.append(compute_weight_fingerprint(hybrid_algo))
    assert fp[0]["param_count"] == fp[1]["param_count"]
    assert fp[0]["weight_digest"] != fp[1]["weight_digest"]


@pytest.mark.parametrize("steps_by, limit_key", [("env_steps", "max_env_steps"), ("agent_steps", "max_agent_steps"),
                                                 ("whatever", "max_env_steps")])
def test_sample_limit(hybrid_algo, Spy, monkeypatch, set_frozen, steps_by, limit_key):
    set_frozen(hybrid_algo.config, count_steps_by=steps_by)
    sample = Spy(vexor_ppo.synchronous_parallel_sample)
    monkeypatch.setattr(vexor_ppo, "synchronous_parallel_sample", sample)
    step(hybrid_algo)
    [(args, kwargs)] = sample.calls
    assert args == ()
    assert kwargs == {"worker_set": hybrid_algo.workers, limit_key: hybrid_algo.config.total_train_batch_size,
                      "uses_new_env_runners": False}


@pytest.mark.parametrize("per_learner, expected", [(None, 32), (0, 32), (16, 16)])
def test_minibatch_size(hybrid_algo, Spy, monkeypatch, set_frozen, per_learner, expected):
    set_frozen(hybrid_algo.config, mini_batch_size_per_learner=per_learner)
    update = Spy(hybrid_algo.learner_group.update_from_batch)
    monkeypatch.setattr(hybrid_algo.learner_group, "update_from_batch", update)
    step(hybrid_algo)
    [(args, kwargs)] = update.calls
    assert set(kwargs) == {"batch", "minibatch_size", "num_iters"}
    assert kwargs["minibatch_size"] == expected and kwargs["num_iters"] == 1


def test_without_kl_loss_the_additional_update_gets_no_kl(hybrid_algo, monkeypatch, set_frozen):
    # RLlib 2.10's torch learner refuses an empty KL dictionary outright (its
    # own PPO fails the same way), so the update is recorded, not run, here.
    calls = []
    set_frozen(hybrid_algo.config, use_kl_loss=False)
    monkeypatch.setattr(hybrid_algo.learner_group, "additional_update", lambda **kw: calls.append(kw) or {})
    result = step(hybrid_algo)
    assert calls == [{"module_ids_to_update": {"default_policy"}, "sampled_kl_values": {},
                      "timestep": hybrid_algo._counters[NUM_AGENT_STEPS_SAMPLED]}]
    assert "curr_kl_coeff" not in result["default_policy"]


def test_failed_sampling_leaves_the_timer_and_propagates(hybrid_algo, monkeypatch):
    def broken(**kwargs):
        raise RuntimeError("sampler down")

    before = counters(hybrid_algo)
    count = hybrid_algo._timers[SAMPLE_TIMER].count
    monkeypatch.setattr(vexor_ppo, "synchronous_parallel_sample", broken)
    with pytest.raises(RuntimeError, match="sampler down"):
        step(hybrid_algo)
    assert hybrid_algo._timers[SAMPLE_TIMER].count == count + 1
    assert counters(hybrid_algo) == before
    monkeypatch.undo()
    step(hybrid_algo)  # the timer was left properly: it can be entered again


def test_failing_diagnostics_method_ends_the_step_before_sync(hybrid_algo, monkeypatch):
    def explode(self, train_batch, train_results):
        raise ValueError("diagnostics exploded")

    before = counters(hybrid_algo)
    sync_count = hybrid_algo._timers[SYNCH_WORKER_WEIGHTS_TIMER].count
    monkeypatch.setattr(VexorPPO, "_emit_training_diagnostics", explode)
    with pytest.raises(ValueError, match="diagnostics exploded"):
        step(hybrid_algo)
    after = counters(hybrid_algo)
    assert after[NUM_ENV_STEPS_TRAINED] > before[NUM_ENV_STEPS_TRAINED]  # trained counters already moved
    assert hybrid_algo._timers[SYNCH_WORKER_WEIGHTS_TIMER].count == sync_count


def test_argument_errors(hybrid_algo):
    with pytest.raises(TypeError):
        VexorPPO._training_step_old_and_hybrid_api_stacks(hybrid_algo, 1)
    with pytest.raises(TypeError):
        hybrid_algo._training_step_old_and_hybrid_api_stacks(extra=1)


# --------------------------------------------------------------- old stack --

@pytest.mark.parametrize("simple, op", [(True, "train_one_step"), (False, "multi_gpu_train_one_step")])
def test_old_stack_step(old_algo, telemetry, Spy, monkeypatch, set_frozen, simple, op):
    algo = old_algo
    set_frozen(algo.config, simple_optimizer=simple)
    train_op = Spy(getattr(vexor_ppo, op))
    monkeypatch.setattr(vexor_ppo, op, train_op)
    sync = Spy(algo.workers.sync_weights)
    monkeypatch.setattr(algo.workers, "sync_weights", sync)
    set_globals = Spy(algo.workers.local_worker().set_global_vars)
    monkeypatch.setattr(algo.workers.local_worker(), "set_global_vars", set_globals)
    before = counters(algo)

    result = step(algo)

    [(args, kwargs)] = train_op.calls
    assert args[0] is algo and kwargs == {}
    assert list(result) == ["default_policy"] and "learner_stats" in result["default_policy"]
    batch = args[1].env_steps()
    after = counters(algo)
    assert after[NUM_ENV_STEPS_SAMPLED] - before[NUM_ENV_STEPS_SAMPLED] == batch
    assert after[NUM_AGENT_STEPS_SAMPLED] - before[NUM_AGENT_STEPS_SAMPLED] == batch
    # No diagnostics and no weight movement on this path; the global
    # variables still reach the local worker at the end.
    assert telemetry == [] and sync.calls == []
    [((global_vars,), _)] = set_globals.calls
    policy = algo.get_policy("default_policy")
    assert global_vars == {"timestep": after[NUM_AGENT_STEPS_SAMPLED],
                           "num_grad_updates_per_policy": {"default_policy": policy.num_grad_updates}}


def _inflate_vf_loss(value):
    def after(results):
        results["default_policy"]["learner_stats"]["vf_loss"] = value
        return results
    return after


@pytest.mark.parametrize("kl, expected", [(0.125, 0.125), (None, None)])
def test_old_stack_adapts_the_kl_coefficient(old_algo, Spy, monkeypatch, set_frozen, kl, expected):
    def set_kl(results):
        stats = results["default_policy"]["learner_stats"]
        stats.pop("kl", None)
        if kl is not None:
            stats["kl"] = kl
        return results

    set_frozen(old_algo.config, simple_optimizer=True)
    monkeypatch.setattr(vexor_ppo, "train_one_step", Spy(vexor_ppo.train_one_step, set_kl))
    # Recorded, not run: RLlib's own coefficient update cannot take a missing KL.
    calls = []
    monkeypatch.setattr(old_algo.get_policy("default_policy"), "update_kl", lambda *a, **kw: calls.append((a, kw)))
    step(old_algo)
    assert calls == [((expected,), {})]


@pytest.mark.parametrize("share_layers, first_loss, warns", [(True, 100.0, False), (True, 100.5, True),
                                                             (False, 1e6, False)])
def test_value_loss_warning_fires_at_most_once(old_algo, fresh_log_once, Spy, monkeypatch, set_frozen, caplog,
                                               share_layers, first_loss, warns):
    algo = old_algo
    model = dict(algo.config.model, vf_share_layers=share_layers)
    set_frozen(algo.config, simple_optimizer=True, vf_loss_coeff=1.0, model=model, vf_clip_param=1e9)
    for loss in (first_loss, 1e6):
        monkeypatch.setattr(vexor_ppo, "train_one_step", Spy(vexor_ppo.train_one_step, _inflate_vf_loss(loss)))
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            result = step(algo)
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert "ppo_warned_lr_ratio" in fresh_log_once
    if warns:
        [msg] = msgs
        assert msg.startswith("The magnitude of your value function loss for policy: default_policy is extremely "
                              "large (100.5) compared to the policy loss (")
        assert msg.endswith("). This can prevent the policy from learning. Consider scaling down the VF loss by "
                            "reducing vf_loss_coeff, or disabling vf_share_layers.")
    else:
        assert msgs == []
    assert result["default_policy"]["learner_stats"]["vf_loss"] == 1e6


@pytest.mark.parametrize("clip, warns", [(0.5, True), (1.0, False)])
def test_value_clip_warning(old_algo, fresh_log_once, set_frozen, caplog, clip, warns):
    # CartPole pays a reward of exactly 1 per step.
    algo = old_algo
    set_frozen(algo.config, vf_clip_param=clip, model=dict(algo.config.model, vf_share_layers=False))
    algo.__dict__.pop("warned_vf_clip", None)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        step(algo)
        step(algo)
    msgs = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert "ppo_warned_vf_clip" in fresh_log_once
    if warns:
        assert msgs == ["The mean reward returned from the environment is 1.0 but the vf_clip_param is set to 0.5. "
                        "Consider increasing it for policy: default_policy to improve value function convergence."]
        assert algo.warned_vf_clip is True
    else:
        assert msgs == [] and "warned_vf_clip" not in algo.__dict__


# ------------------------------------------------------------ remote workers --

@pytest.mark.parametrize("hybrid", [True, False])
def test_remote_workers_receive_the_weights(ray_session, cartpole_config, Spy, assert_same_weights, hybrid):
    algo = cartpole_config(hybrid=hybrid, workers=1).build()
    try:
        assert algo.workers.num_remote_workers() == 1
        sync = Spy(algo.workers.sync_weights)
        algo.workers.sync_weights = sync
        step(algo)
        [(args, kwargs)] = sync.calls
        assert args == ()
        source = kwargs["from_worker_or_learner_group"]
        policies = kwargs["policies"]
        if hybrid:
            assert source is algo.learner_group and policies == {"default_policy"}
            expected = algo.learner_group.get_weights()
        else:
            assert source is None and policies == ["default_policy"]
            expected = algo.workers.local_worker().get_weights()
        assert kwargs["global_vars"]["timestep"] == algo._counters[NUM_AGENT_STEPS_SAMPLED]
        [remote] = algo.workers.foreach_worker(lambda w: w.get_weights(), local_worker=False)
        assert_same_weights(remote, expected)
    finally:
        algo.stop()


# --------------------------------------------------------------- multi-agent --

def _multi_agent_config(kl_loss=True):
    return (VexorPPOConfig().environment(MultiAgentCartPole, env_config={"num_agents": 2}).framework("torch")
            .rollouts(num_rollout_workers=0)
            .training(train_batch_size=64, sgd_minibatch_size=32, num_sgd_iter=1, model={"fcnet_hiddens": [16]},
                      use_kl_loss=kl_loss)
            .multi_agent(policies={"p0": PolicySpec(), "p1": PolicySpec()},
                         policy_mapping_fn=lambda agent_id, *args, **kwargs: f"p{agent_id}",
                         count_steps_by="agent_steps")
            .debugging(log_level="ERROR", seed=0)
            .reporting(min_sample_timesteps_per_iteration=0)
            .experimental(_enable_new_api_stack=True))


@pytest.fixture(scope="module")
def multi_agent_algo(ray_session):
    algo = _multi_agent_config().build()
    yield algo
    algo.stop()


def test_multi_agent_with_two_policies(multi_agent_algo, telemetry, Spy, monkeypatch):
    algo = multi_agent_algo
    assert type(algo) is VexorPPO
    sample = Spy(vexor_ppo.synchronous_parallel_sample)
    monkeypatch.setattr(vexor_ppo, "synchronous_parallel_sample", sample)
    before = counters(algo)
    result = step(algo)
    assert set(result) == {"p0", "p1", ALL_MODULES}
    [(_, kwargs)] = sample.calls
    assert kwargs["max_agent_steps"] == 64 and "max_env_steps" not in kwargs
    data = telemetry[-1]["data"]
    assert set(data["batch_diagnostics"]) == {"p0", "p1"} and set(data["learner_diagnostics"]) == {"p0", "p1"}
    after = counters(algo)
    agent_steps = after[NUM_AGENT_STEPS_SAMPLED] - before[NUM_AGENT_STEPS_SAMPLED]
    env_steps = after[NUM_ENV_STEPS_SAMPLED] - before[NUM_ENV_STEPS_SAMPLED]
    assert agent_steps == data["agent_steps_in_batch"] >= 64 and env_steps == data["env_steps_in_batch"] < agent_steps
    assert after[NUM_AGENT_STEPS_TRAINED] - before[NUM_AGENT_STEPS_TRAINED] == agent_steps


@pytest.mark.parametrize("kl, warnings", [(float("nan"), 6), (float("inf"), 0)])
def test_non_finite_kl_warns_for_every_module_and_step(multi_agent_algo, Spy, monkeypatch, caplog, kl, warnings):
    algo = multi_agent_algo

    def poison(results):
        for pid in ("p0", "p1"):
            results[pid]["mean_kl_loss"] = kl
        return results

    monkeypatch.setattr(algo.learner_group, "update_from_batch", Spy(algo.learner_group.update_from_batch, poison))
    extra = Spy(algo.learner_group.additional_update)
    monkeypatch.setattr(algo.learner_group, "additional_update", extra)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        for _ in range(3):
            step(algo)
    msgs = sorted(r.getMessage() for r in caplog.records if r.name == LOGGER)
    expected = [KL_WARNING.format("p0"), KL_WARNING.format("p1")] * 3 if warnings else []
    assert len(expected) == warnings and msgs == sorted(expected)
    sent = extra.calls[-1][1]["sampled_kl_values"]
    assert set(sent) == {"p0", "p1"} and all(v is kl or (math.isnan(v) and math.isnan(kl)) for v in sent.values())


# ------------------------------------------------------------------ restore --

@pytest.mark.parametrize("hybrid", [True, False])
def test_restore_from_checkpoint(ray_session, cartpole_config, tmp_path, telemetry, assert_same_weights, hybrid):
    algo = cartpole_config(hybrid=hybrid).build()
    try:
        algo.train()
        saved = algo.save(str(tmp_path / "ckpt")).checkpoint.path
        fp, count, weights = compute_weight_fingerprint(algo), counters(algo), algo.get_weights()
    finally:
        algo.stop()
    restored = VexorPPO.from_checkpoint(saved)
    try:
        assert type(restored) is VexorPPO
        assert compute_weight_fingerprint(restored) == fp
        assert_same_weights(restored.get_weights(), weights)
        assert counters(restored) == count
        telemetry.clear()
        restored.train()
        assert len(telemetry) == (1 if hybrid else 0)
        assert restored._counters[NUM_ENV_STEPS_SAMPLED] > count[NUM_ENV_STEPS_SAMPLED]
    finally:
        restored.stop()


def test_setstate_puts_the_saved_config_in_place_first():
    config = PPOConfig().training(lr=0.123)
    bare = VexorPPO.__new__(VexorPPO)
    VexorPPO.__setstate__(self=bare, state={"config": config, "counters": {"x": 1}, "training_iteration": 7})
    assert bare.__dict__["config"] is config
    assert bare._counters == {"x": 1} and bare._iteration == 7

    # An instance that already has a configuration keeps it.
    kept = VexorPPO.__new__(VexorPPO)
    own = PPOConfig()
    kept.config = own
    kept.__setstate__({"config": config})
    assert kept.config is own


def test_setstate_without_config_only_restores():
    bare = VexorPPO.__new__(VexorPPO)
    with pytest.raises(AttributeError, match="config"):
        bare.__setstate__({"counters": {}})   # the base restore needs a configuration
    assert "config" not in bare.__dict__


def test_setstate_lookup_errors_other_than_attribute_errors_propagate():
    class Odd(VexorPPO):
        @property
        def config(self):
            raise KeyError("lookup failed")

    with pytest.raises(KeyError):
        Odd.__new__(Odd).__setstate__({"config": PPOConfig()})


@pytest.mark.parametrize("args, kwargs", [((), {}), (({}, {}), {}), (({},), {"other": 1})])
def test_setstate_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        VexorPPO.__new__(VexorPPO).__setstate__(*args, **kwargs)
