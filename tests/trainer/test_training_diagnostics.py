import logging
import math

import numpy as np
import pytest
from ray.rllib.policy.sample_batch import MultiAgentBatch, SampleBatch
from ray.rllib.utils.metrics import ALL_MODULES, NUM_ENV_STEPS_SAMPLED, NUM_ENV_STEPS_TRAINED

from vexor_train.trainer import vexor_ppo
from vexor_train.trainer.vexor_ppo import VexorPPO, compute_weight_fingerprint

LOGGER = "vexor_train.trainer.vexor_ppo"
emit = VexorPPO._emit_training_diagnostics


class Algo:
    """The parts of the algorithm the emitter reads: counters and weights."""

    def __init__(self, sampled=400, trained=300, weights=None):
        self._counters = {NUM_ENV_STEPS_SAMPLED: sampled, NUM_ENV_STEPS_TRAINED: trained}
        self.weights = {"p": {"w": np.array([1.0, 2.0, 2.0])}} if weights is None else weights

    def get_weights(self):
        return self.weights


def batch(env_steps=4, **policies):
    pbs = {pid: SampleBatch({k: np.asarray(v, dtype=np.float32) for k, v in cols.items()})
           for pid, cols in policies.items()}
    return MultiAgentBatch(pbs, env_steps)


def event(records):
    [rec] = records
    assert rec["category"] == "skill-tutor" and rec["category_sub"] == "training-step-diagnostics"
    return rec["data"]


def f32(values):
    return np.asarray(values, dtype=np.float32)


def test_event_structure_and_values(telemetry, caplog):
    rewards, adv, vf = [1.0, 0.0, 2.5, -1.0], [0.3, -0.2, 0.1, 0.4], [0.5, 0.7, -0.1, 0.2]
    train_batch = batch(4, pol_b={"rewards": rewards, "advantages": adv, "vf_preds": vf, "obs": np.zeros((4, 2))},
                        pol_a={"rewards": [2.0, 2.0]})
    results = {"pol_b": {"total_loss": 1.5, "policy_loss": np.float32(-0.25), "vf_loss": 2.0,
                         "vf_loss_unclipped": 3.0, "mean_kl_loss": 0.01, "curr_kl_coeff": 0.2,
                         "curr_entropy_coeff": 0.0, "vf_explained_var": 0.5, "other": "ignored"},
               ALL_MODULES: {"total_loss": 9.0}}
    algo = Algo()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert emit(algo, train_batch, results) is None
    data = event(telemetry)
    assert list(data) == ["env_steps_in_batch", "agent_steps_in_batch", "num_env_steps_sampled_total",
                          "num_env_steps_trained_total", "batch_diagnostics", "learner_diagnostics",
                          "weight_fingerprint"]
    assert data["env_steps_in_batch"] == 4 and data["agent_steps_in_batch"] == 6
    assert data["num_env_steps_sampled_total"] == 400 and data["num_env_steps_trained_total"] == 300

    bd = data["batch_diagnostics"]
    assert list(bd) == ["pol_b", "pol_a"]
    r, a, v = f32(rewards), f32(adv), f32(vf)
    expected = {
        "reward_mean": float(np.mean(r)), "reward_std": float(np.std(r)),
        "reward_min": -1.0, "reward_max": 2.5,
        "advantage_mean": float(np.mean(a)), "advantage_std": float(np.std(a)),
        "vf_pred_mean": float(np.mean(v)), "vf_pred_std": float(np.std(v)),
        "vf_reward_ratio": float(np.mean(np.abs(v)) / (np.mean(np.abs(r)) + 1e-8)),
    }
    assert bd["pol_b"] == expected and list(bd["pol_b"]) == list(expected)
    assert all(type(x) is float for x in bd["pol_b"].values())
    assert bd["pol_a"] == {"reward_mean": 2.0, "reward_std": 0.0, "reward_min": 2.0, "reward_max": 2.0}

    ld = data["learner_diagnostics"]
    assert list(ld) == ["pol_b"]
    assert ld["pol_b"] == {"total_loss": 1.5, "policy_loss": -0.25, "vf_loss": 2.0, "vf_loss_unclipped": 3.0,
                           "mean_kl_loss": 0.01, "curr_kl_coeff": 0.2, "curr_entropy_coeff": 0.0,
                           "vf_clip_ratio": 1.5}
    assert list(ld["pol_b"])[-1] == "vf_clip_ratio"
    assert data["weight_fingerprint"] == compute_weight_fingerprint(algo)

    [probe] = [rec for rec in caplog.records if "VexorPPO probe" in rec.msg]
    assert probe.levelno == logging.DEBUG
    assert probe.msg == ("[VexorPPO probe] training-step | env_steps=%s agent_steps=%s | sampled_total=%s "
                         "trained_total=%s | weight_fp=%s")
    assert probe.args == (4, 6, 400, 300, data["weight_fingerprint"])
    # The interceptor of every policy batch is cleared and stays cleared.
    assert all(pb.get_interceptor is None for pb in train_batch.policy_batches.values())


@pytest.mark.parametrize("columns, keys", [
    ({"rewards": [1.0], "vf_preds": [0.5]},
     ["reward_mean", "reward_std", "reward_min", "reward_max", "vf_pred_mean", "vf_pred_std", "vf_reward_ratio"]),
    ({"rewards": [1.0], "advantages": [0.0]},
     ["reward_mean", "reward_std", "reward_min", "reward_max", "advantage_mean", "advantage_std"]),
    ({"vf_preds": [0.5], "advantages": [0.0]}, ["advantage_mean", "advantage_std", "vf_pred_mean", "vf_pred_std"]),
    ({"obs": [0.0]}, []),
])
def test_batch_summary_groups_follow_the_columns(telemetry, columns, keys):
    emit(Algo(), batch(1, p=columns), {})
    assert list(event(telemetry)["batch_diagnostics"]["p"]) == keys


@pytest.mark.parametrize("rewards, vf, ratio", [
    ([0.0, 0.0], [0.5, -1.5], 1.0 / 1e-8),
    ([1.0, -1.0], [0.5, -0.5], 0.5 / (1 + 1e-8)),
])
def test_value_reward_ratio_uses_absolute_values(telemetry, rewards, vf, ratio):
    emit(Algo(), batch(2, p={"rewards": rewards, "vf_preds": vf}), {})
    s = event(telemetry)["batch_diagnostics"]["p"]
    assert s["vf_reward_ratio"] == pytest.approx(ratio, rel=1e-12)
    if rewards == [1.0, -1.0]:
        assert s["reward_mean"] == 0.0 and s["vf_pred_mean"] == 0.0


@pytest.mark.parametrize("stats, expected", [
    ({}, {}),
    ({"vf_loss": 0.0, "vf_loss_unclipped": 3.0}, {"vf_loss": 0.0, "vf_loss_unclipped": 3.0}),
    ({"vf_loss": -1.0, "vf_loss_unclipped": 3.0}, {"vf_loss": -1.0, "vf_loss_unclipped": 3.0}),
    ({"vf_loss_unclipped": 3.0}, {"vf_loss_unclipped": 3.0}),
    ({"vf_loss": float("nan"), "vf_loss_unclipped": 3.0, "total_loss": np.float64("nan")},
     {"total_loss": None, "vf_loss": None, "vf_loss_unclipped": 3.0}),
    ({"vf_loss": 2.0, "vf_loss_unclipped": float("nan")}, {"vf_loss": 2.0, "vf_loss_unclipped": None}),
    ({"curr_kl_coeff": 1, "mean_kl_loss": np.float32(0.5)}, {"mean_kl_loss": 0.5, "curr_kl_coeff": 1.0}),
])
def test_learner_summary(telemetry, stats, expected):
    emit(Algo(), batch(1, p={"rewards": [1.0]}), {"p": stats, ALL_MODULES: {}})
    summary = event(telemetry)["learner_diagnostics"]["p"]
    assert summary == expected and list(summary) == list(expected)


def test_only_all_modules_gives_empty_learner_diagnostics(telemetry):
    emit(Algo(), batch(1, p={"rewards": [1.0]}), {ALL_MODULES: {"total_loss": 1.0}})
    assert event(telemetry)["learner_diagnostics"] == {}


def test_fingerprint_error_form_is_sent(telemetry, caplog):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        emit(Algo(weights={"p": {"w": {"nested": 1}}}), batch(1, p={"rewards": [1.0]}), {})
    fp = event(telemetry)["weight_fingerprint"]
    assert list(fp) == ["error"]
    assert [rec.args[-1] for rec in caplog.records if "probe" in rec.msg] == [fp]


@pytest.mark.filterwarnings("ignore::RuntimeWarning")  # NumPy on an empty column
@pytest.mark.parametrize("make_inputs, fragment", [
    (lambda: (Algo(), batch(0, p={"rewards": []}), {}), "zero-size array"),
    (lambda: (Algo(), SampleBatch({"rewards": f32([1.0])}), {}), "policy_batches"),
    (lambda: (Algo(), batch(1, p={"rewards": [1.0]}), {"p": {"vf_loss": None}}), "isnan"),
    (lambda: (object(), batch(1, p={"rewards": [1.0]}), {}), "_counters"),
])
def test_failures_are_logged_and_never_raised(telemetry, caplog, make_inputs, fragment):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert emit(*make_inputs()) is None
    assert telemetry == []
    [line] = [rec.getMessage() for rec in caplog.records if rec.name == LOGGER]
    assert line.startswith("Failed to emit training diagnostics: ") and fragment in line


def test_sink_failure_is_swallowed_but_interruptions_pass(monkeypatch, caplog):
    class Sink:
        def __init__(self, exc):
            self.exc = exc

        def sink(self, **kwargs):
            raise self.exc

    monkeypatch.setattr(vexor_ppo, "telemetry_historian", Sink(ConnectionError("historian down")))
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        emit(Algo(), batch(1, p={"rewards": [1.0]}), {})
    assert caplog.records[-1].getMessage() == "Failed to emit training diagnostics: historian down"

    monkeypatch.setattr(vexor_ppo, "telemetry_historian", Sink(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        emit(Algo(), batch(1, p={"rewards": [1.0]}), {})


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_missing_logger_on_the_failure_path_reaches_the_caller(monkeypatch):
    monkeypatch.delattr(vexor_ppo, "logger")
    with pytest.raises(NameError):
        emit(Algo(), batch(0, p={"rewards": []}), {})


def test_calling_twice_gives_the_same_summaries(telemetry):
    train_batch = batch(2, p={"rewards": [1.0, 3.0], "advantages": [0.5, -0.5], "vf_preds": [1.0, 1.0]})
    emit(Algo(), train_batch, {})
    emit(self=Algo(), train_batch=train_batch, train_results={})
    assert telemetry[0]["data"]["batch_diagnostics"] == telemetry[1]["data"]["batch_diagnostics"]


@pytest.mark.parametrize("args, kwargs", [((Algo(), batch(1)), {}), ((Algo(), batch(1), {}, 1), {}),
                                          ((Algo(), batch(1), {}), {"extra": 1})])
def test_argument_errors_reach_the_caller(args, kwargs):
    with pytest.raises(TypeError):
        emit(*args, **kwargs)
