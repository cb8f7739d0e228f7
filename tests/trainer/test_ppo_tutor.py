"""PPOTutor: set-up, training cycles from real ledgers, checkpoints, ONNX export
and shutdown, on a real RLlib PPO over local Ray."""
import asyncio
import logging
import os
import subprocess
import sys
import threading

import gymnasium.spaces as gym
import numpy as np
import onnxruntime
import pytest
import vexor_core.spaces as z
from ray.rllib.policy.policy import Policy
from ray.rllib.policy.sample_batch import SampleBatch
from vexor_core.agent.skill.skill import Skill

from vexor_train.networking.episode_ledger import EpisodeLedger
from vexor_train.trainer import ppo_tutor
from vexor_train.trainer.ppo_tutor import PPOTutor

LOGGER = "vexor_train.trainer.ppo_tutor"
OBS_DIM, N_ACTIONS = 4, 3
SMALL = {"train_batch_size": 64, "sgd_minibatch_size": 16, "num_sgd_iter": 2, "fcnet_hiddens": [16]}


def ledger(episode_id, length, seed=0, terminated=True, start=0):
    """A ledger of `length` joined steps; the last one terminated when asked."""
    rng = np.random.default_rng(seed)
    led = EpisodeLedger(episode_id)
    for step in range(start, start + length):
        last = step == start + length - 1
        led.add_sim_data(step, {"sim_id": "sim-0", "result": {"sim_terminated": terminated and last}})
        led.add_skill_data(step, {"sim_id": "sim-0", "result": {
            "action": int(rng.integers(N_ACTIONS)), "teacher_reward": float(rng.normal()),
            "policy_observation": rng.normal(size=OBS_DIM).tolist(),
            "sensors_filtered": {"action_mask": [1.0] * N_ACTIONS}}})
    return led


def obs_space():
    return gym.Box(-np.inf, np.inf, (OBS_DIM,), np.float32)


def built(tmp_path=None, **config):
    tutor = PPOTutor(dict(SMALL, **config), str(tmp_path / "ckpt") if tmp_path else "/tmp/vexor_checkpoints")
    assert tutor.initialize_with_spaces(obs_space(), gym.Discrete(N_ACTIONS))
    return tutor


@pytest.fixture(scope="module")
def tutor(ray_session, tmp_path_factory):
    t = built(tmp_path_factory.mktemp("tutor"))
    yield t
    t.ppo_algorithm.stop()


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)]


class Spy:
    """Records the calls of a real callable and passes them through."""

    def __init__(self, fn):
        self.fn, self.calls = fn, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.fn(*args, **kwargs)


# ------------------------------------------------------------ construction --

def test_construction_merges_a_private_copy_of_the_record():
    t = PPOTutor()
    assert t.ppo_config == ppo_tutor._DEFAULT_PPO_CONFIG and len(t.ppo_config) == 16
    assert list(t.ppo_config) == list(ppo_tutor._DEFAULT_PPO_CONFIG)
    assert (t.checkpoint_dir, t.initialized, t.action_mask_size, t.ppo_algorithm) == (
        "/tmp/vexor_checkpoints", False, None, None)
    t.ppo_config["fcnet_hiddens"].append(8)  # the module's record is not shared
    assert ppo_tutor._DEFAULT_PPO_CONFIG["fcnet_hiddens"] == [256, 256]

    caller = {"gamma": 0.9, "custom": 1}
    t = PPOTutor(caller, "/somewhere")
    assert t.ppo_config["gamma"] == 0.9 and t.ppo_config["custom"] == 1 and len(t.ppo_config) == 17
    assert caller == {"gamma": 0.9, "custom": 1} and t.checkpoint_dir == "/somewhere"
    assert PPOTutor({}).ppo_config["gamma"] == 0.99
    with pytest.raises(TypeError):
        PPOTutor(None, None)


def test_without_rllib_set_up_refuses(monkeypatch, debug_log):
    monkeypatch.setattr(ppo_tutor, "PPO_AVAILABLE", False)
    t = PPOTutor()
    assert t.initialize_with_spaces(obs_space(), gym.Discrete(3)) is False
    assert lines(debug_log, "WARNING") == ["Ray RLlib not available. PPO training disabled."]
    assert t.action_mask_size is None and t._action_space is None
    assert t.train([ledger("a", 3)]) == {"status": "disabled", "message": "PPO not initialized"}


def test_module_loads_without_ray():
    code = ("import sys; sys.modules['ray'] = None\n"
            "import vexor_train.trainer.ppo_tutor as m\n"
            "t = m.PPOTutor()\n"
            "print(m.PPO_AVAILABLE, m.EpisodeLedger.__name__, t.initialize_with_spaces(None, None))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "EpisodeLedger", "False"]


# ------------------------------------------------------------------ set-up --

def test_set_up_builds_the_masked_policy_at_the_configured_rate(ray_session, debug_log):
    obs = gym.Dict({"name": gym.Text(8), "speed": gym.Box(-1.0, 1.0, (2,), np.float32),
                    "heading": gym.Box(-1.0, 1.0, (3,), np.float32)})
    t = PPOTutor(dict(SMALL, fcnet_hiddens=[24, 24]))
    try:
        assert t.initialize_with_spaces(obs, gym.Discrete(5)) is True
        assert t.initialized and t.action_mask_size == 5 and isinstance(t._action_space, z.Discrete)
        config = t.ppo_algorithm.config
        # RLlib's key is "lr": a tutor configured with "learning_rate" trains at that rate.
        assert config.lr == pytest.approx(0.0003)
        assert config.model["fcnet_hiddens"] == [24, 24]
        assert config.rl_module_spec.model_config_dict == {"fcnet_hiddens": [24, 24]}
        policy = t._get_policy()
        space = policy.observation_space
        assert list(space.spaces) == ["observation", "action_mask"]
        assert space["observation"].shape == (5,)  # the text member is left out
        assert type(policy.model).__name__ == "TorchActionMask"
        assert any(m.startswith("PPOTutor initialized (obs=") and m.endswith("mask_size=5)")
                   for m in lines(debug_log, "DEBUG"))
    finally:
        t.ppo_algorithm.stop()


def test_failed_build_is_logged_and_leaves_the_tutor_uninitialised(ray_session, debug_log):
    t = PPOTutor({"train_batch_size": 10, "sgd_minibatch_size": 1000})
    assert t.initialize_with_spaces(obs_space(), gym.Discrete(4)) is False
    assert not t.initialized and t.ppo_algorithm is None and t.action_mask_size == 4
    [line] = lines(debug_log, "ERROR")
    assert line.startswith("Failed to initialize PPO: ") and "Traceback (most recent call last)" in line


def test_set_up_reads_the_configuration_class_from_the_module(monkeypatch, debug_log):
    made = []

    class Refusing:
        def __init__(self, algo_class):
            made.append(algo_class.__name__)

        def __getattr__(self, name):
            return lambda *a, **k: self

        def build(self):
            raise RuntimeError("not this time")
    monkeypatch.setattr(ppo_tutor, "PPOConfig", Refusing)
    t = PPOTutor({"learning_rate": 0.5})
    assert t.initialize_with_spaces(obs_space(), gym.Discrete(4)) is False
    assert made == ["VexorPPO"]
    assert lines(debug_log, "ERROR")[0].startswith("Failed to initialize PPO: not this time")
    t.ppo_config = ["not", "a", "dict"]
    assert t.initialize_with_spaces(obs_space(), gym.Discrete(4)) is False
    assert "ppo_config must be dict, not list" in lines(debug_log, "ERROR")[1]


def test_second_set_up_and_shutdown_stop_the_algorithm_they_drop(ray_session, monkeypatch, debug_log):
    t = built()
    first = t.ppo_algorithm
    stop_first = Spy(first.stop)
    monkeypatch.setattr(first, "stop", stop_first)
    assert t.initialize_with_spaces(obs_space(), gym.Discrete(N_ACTIONS))
    assert t.ppo_algorithm is not first and t.initialized and len(stop_first.calls) == 1

    second = t.ppo_algorithm
    stop_second = Spy(second.stop)
    monkeypatch.setattr(second, "stop", stop_second)
    try:
        t.shutdown()
        assert len(stop_second.calls) == 1
        assert (t.ppo_algorithm, t.initialized) == (None, False)
        assert "Ray shut down successfully." in lines(debug_log, "DEBUG")
        assert not ray_session.is_initialized()
        assert t.save_checkpoint() is None and t.export_onnx(Skill("s")) is False
        assert t.train([]) == {"status": "disabled", "message": "PPO not initialized"}
        debug_log.clear()
        t.shutdown()  # nothing running: nothing logged
        assert lines(debug_log) == []
    finally:
        if not ray_session.is_initialized():
            ray_session.init(num_cpus=2, include_dashboard=False, object_store_memory=300 * 1024 * 1024,
                             log_to_driver=False, configure_logging=False)


def test_failed_second_set_up_leaves_no_stopped_algorithm_behind(ray_session, monkeypatch, debug_log):
    t = built()
    first = t.ppo_algorithm
    stop_first = Spy(first.stop)
    monkeypatch.setattr(first, "stop", stop_first)
    t.ppo_config["sgd_minibatch_size"] = 1000  # larger than the train batch: the build fails
    assert t.initialize_with_spaces(obs_space(), gym.Discrete(N_ACTIONS)) is False
    assert len(stop_first.calls) == 1 and t.ppo_algorithm is None and not t.initialized
    assert t.train([ledger("a", 3)]) == {"status": "disabled", "message": "PPO not initialized"}


# ---------------------------------------------------------------- training --

def test_training_outcomes(tutor, debug_log):
    assert PPOTutor().train([ledger("x", 3)]) == {"status": "disabled", "message": "PPO not initialized"}
    assert tutor.train([]) == {"status": "failed", "message": "No valid episodes for training"}
    assert tutor.train([EpisodeLedger("empty")]) == {"status": "failed", "message": "No valid episodes for training"}

    result = tutor.train([ledger("a", 5, seed=1), EpisodeLedger("empty"), ledger("b", 7, seed=2)])
    assert result["status"] == "success" and "message" not in result
    assert (result["episodes_trained"], result["samples_trained"]) == (2, 12)
    assert np.isfinite(result["training_info"]["default_policy"]["total_loss"])
    assert "PPO training completed: 12 samples from 2 episodes" in lines(debug_log, "DEBUG")


def test_episodes_of_other_spaces_end_in_an_error_record(tutor, debug_log):
    led = EpisodeLedger("wide")
    for step in range(3):
        led.add_sim_data(step, {"sim_id": "s", "result": {"sim_terminated": step == 2}})
        led.add_skill_data(step, {"sim_id": "s", "result": {
            "action": 0, "teacher_reward": 1.0, "policy_observation": [0.0] * (OBS_DIM + 2),
            "sensors_filtered": {"action_mask": [1.0] * N_ACTIONS}}})
    result = tutor.train([led])
    assert result["status"] == "error" and set(result) == {"status", "message"}
    assert lines(debug_log, "ERROR")[0].startswith("PPO training error: ")
    assert tutor.train([ledger("fine", 4)])["status"] == "success"


def test_update_settings_and_errors_of_the_cycle(tutor, monkeypatch, debug_log):
    apply = Spy(tutor._apply_updates)
    monkeypatch.setattr(tutor, "_apply_updates", apply)
    monkeypatch.setitem(tutor.ppo_config, "num_sgd_iter", 4.9)
    monkeypatch.delitem(tutor.ppo_config, "sgd_minibatch_size")
    assert tutor.train([ledger("a", 6)])["status"] == "success"
    assert apply.calls[0][0][2:] == (4, 128)

    def broken(*args):
        raise RuntimeError("learner exploded")

    monkeypatch.setattr(tutor, "_apply_updates", broken)
    assert tutor.train([ledger("a", 6)]) == {"status": "error", "message": "learner exploded"}
    [line] = lines(debug_log, "ERROR")
    assert line.startswith("PPO training error: learner exploded\nTraceback")
    monkeypatch.setattr(tutor, "_apply_updates", lambda *a: ({"info": 1},))
    assert tutor.train([ledger("a", 6)]) == {"status": "error",
                                             "message": "not enough values to unpack (expected 2, got 1)"}
    monkeypatch.setattr(tutor, "_apply_updates", lambda *a: ({"info": 1}, 3))
    assert tutor.train([ledger("a", 6)])["training_info"] == {"info": 1}
    monkeypatch.setattr(tutor, "_get_policy", lambda: None)
    assert tutor.train([]) == {"status": "error", "message": "No policy available"}


def completed_batch(tutor, monkeypatch, ledgers):
    """The training batch of one cycle, as the update step receives it."""
    seen = []
    monkeypatch.setattr(tutor, "_apply_updates", lambda policy, batch, *a: (seen.append(batch), 0))
    assert tutor.train(ledgers)["status"] == "success"
    return seen[0]


def test_advantages_do_not_leak_into_the_next_episode(tutor, monkeypatch):
    # The first episode is cut off (no terminated row). Its value targets must
    # not change when a different episode follows it.
    first = ledger("cut", 6, seed=3, terminated=False)
    a = completed_batch(tutor, monkeypatch, [first, ledger("next-a", 5, seed=4)])
    b = completed_batch(tutor, monkeypatch, [first, ledger("next-b", 5, seed=9)])
    np.testing.assert_array_equal(a["value_targets"][:6], b["value_targets"][:6])

    # Its end is bootstrapped from the value of its own next observation.
    policy = tutor._get_policy()
    import torch
    with torch.no_grad():
        out = policy.model.forward_train({SampleBatch.OBS: {
            k: torch.from_numpy(v[5:6]) for k, v in a[SampleBatch.NEXT_OBS].items()}})
    expected_next = float(out[SampleBatch.VF_PREDS][0])
    assert a[SampleBatch.VALUES_BOOTSTRAPPED][5] == pytest.approx(expected_next, rel=1e-5)
    r, v = a[SampleBatch.REWARDS], a[SampleBatch.VF_PREDS]
    gamma = tutor.ppo_config["gamma"]
    assert a["value_targets"][5] == pytest.approx(r[5] + gamma * expected_next, rel=1e-5, abs=1e-6)
    # The terminated end of the second episode takes no next value.
    assert a["value_targets"][10] == pytest.approx(r[10], abs=1e-6)


@pytest.mark.parametrize("rewards, values, terminated, gamma, lam, targets", [
    # one sequence: raw advantages 1.75, 1.5, 1
    ([1, 1, 1], [0, 0, 0], [0, 0, 0], 0.5, 1.0, [1.75, 1.5, 1.0]),
    # a terminated middle row restarts the sweep: reward - value there
    ([1, 2, 4], [0.5, 0.25, 1], [0, 1, 0], 0.5, 1.0, [(1 + 0.5 * 0.25 - 0.5) + 0.5 * 1.75 + 0.5, 2.0, 4.0]),
    # one row: its target is its reward
    ([2.5], [1.0], [0], 0.99, 0.95, [2.5]),
])
def test_advantage_estimation_table(rewards, values, terminated, gamma, lam, targets):
    t = PPOTutor({"gamma": gamma, "lambda": lam})
    n = len(rewards)
    batch = SampleBatch({SampleBatch.REWARDS: np.array(rewards, np.float32),
                         SampleBatch.TERMINATEDS: np.array(terminated, bool),
                         SampleBatch.TRUNCATEDS: np.ones(n, bool) & np.array(terminated, bool),
                         SampleBatch.VF_PREDS: np.array(values, np.float32)})
    t._compute_gae(batch)
    np.testing.assert_allclose(batch["value_targets"], targets, rtol=1e-6)
    assert batch["advantages"].dtype == np.float32 and batch["value_targets"].dtype == np.float32
    raw = np.array(targets) - np.array(values)
    np.testing.assert_allclose(batch["advantages"], (raw - raw.mean()) / (raw.std() + 1e-8), rtol=1e-5, atol=1e-6)


def test_value_predictions_must_cover_every_row():
    batch = SampleBatch({SampleBatch.REWARDS: np.ones(3, np.float32), SampleBatch.TERMINATEDS: np.zeros(3, bool),
                         SampleBatch.VF_PREDS: np.full(1, np.nan, np.float32)})
    with pytest.raises(ValueError, match=r"^value predictions hold 1 entries for a batch of 3 rows$"):
        PPOTutor()._compute_gae(batch)
    with pytest.raises(TypeError):
        PPOTutor({"gamma": "0.9"})._compute_gae(batch)


class TupleModel:
    """A module with a tuple output and no value predictions of its own."""

    def __init__(self, values=True):
        self.values = values

    def forward_train(self, batch):
        import torch
        n = batch[SampleBatch.OBS]["observation"].shape[0]
        return (torch.zeros(n, N_ACTIONS),)

    def __getattr__(self, name):
        if name == "value_function" and self.__dict__.get("values"):
            import torch
            return lambda: torch.ones(2, 1)
        raise AttributeError(name)


class FakePolicy:
    dist_class = None

    def __init__(self, model):
        self.model = model


def one_row_ledger():
    return ledger("one", 1, seed=5)


def test_a_module_without_value_predictions_is_refused_for_any_batch(tutor, monkeypatch):
    monkeypatch.setattr(tutor, "_get_policy", lambda: FakePolicy(TupleModel(values=False)))
    for episodes in ([one_row_ledger()], [ledger("three", 3)]):
        assert tutor.train(episodes) == {"status": "error",
                                         "message": "TupleModel forward pass did not return vf_preds"}


def test_forward_pass_without_distribution_and_with_column_values(tutor):
    batch = ledger("two", 2).to_sample_batch(mask_size=N_ACTIONS, action_space=tutor._action_space)
    tutor._compute_forward_pass(FakePolicy(TupleModel()), batch)
    np.testing.assert_array_equal(batch[SampleBatch.ACTION_LOGP], np.zeros(2, np.float32))
    assert batch[SampleBatch.VF_PREDS].shape == (2,) and batch[SampleBatch.VF_PREDS].dtype == np.float32


def test_tuple_action_space_gets_one_action_column(tutor, monkeypatch):
    import torch
    seen = []

    class Dist:
        def logp(self, actions):
            seen.append(actions)
            return torch.zeros(len(actions[0]))

    policy = FakePolicy(TupleModel())
    policy.dist_class = lambda inputs, model: Dist()
    monkeypatch.setattr(tutor, "_action_space", z.Tuple([z.Discrete(3)]))
    unflatten = Spy(z.unflatten_action_batch)
    monkeypatch.setattr(z, "unflatten_action_batch", unflatten)
    batch = ledger("two", 2).to_sample_batch(mask_size=N_ACTIONS)
    tutor._compute_forward_pass(policy, batch)
    [(args, _)] = unflatten.calls
    assert args[1].shape == (2, 1) and args[1].dtype == torch.float32


# ------------------------------------------------------ policy updates -----

class Minibatching:
    """An algorithm whose configuration asks for the learner but that has none."""

    def __init__(self, real):
        self.config, self.learner_group = real.config, None


def test_per_minibatch_updates(tutor, monkeypatch):
    # The policy of the new API stack does not learn on its own, so a
    # recording learner stands in for an old-stack policy; the cutting into
    # minibatches is RLlib's own utility.
    batch = completed_batch(tutor, monkeypatch, [ledger("m", 16, seed=6)])

    class Learner:
        def __init__(self):
            self.sizes = []

        def learn_on_batch(self, minibatch):
            self.sizes.append(minibatch.count)
            return {"step": len(self.sizes)}

    monkeypatch.setattr(tutor, "ppo_algorithm", Minibatching(tutor.ppo_algorithm))
    learner = Learner()
    apply = type(tutor)._apply_updates
    assert apply(tutor, learner, batch, 0, 4) == ({}, 0)
    assert learner.sizes == []
    assert apply(tutor, learner, batch, 3, 4) == ({"step": 12}, 12)
    assert learner.sizes == [4] * 12


def test_learner_group_updates_sync_the_local_worker(tutor, monkeypatch):
    batch = completed_batch(tutor, monkeypatch, [ledger("l", 16, seed=7)])
    algo = tutor.ppo_algorithm
    update = Spy(algo.learner_group.update_from_batch)
    monkeypatch.setattr(algo.learner_group, "update_from_batch", update)
    results, count = type(tutor)._apply_updates(tutor, tutor._get_policy(), batch, 2, 8)
    assert count == 2 and "default_policy" in results
    assert update.calls[0][1]["minibatch_size"] == 8 and update.calls[0][1]["num_iters"] == 2
    learner_w = algo.learner_group.get_weights()["default_policy"]
    local_w = algo.workers.local_worker().get_weights()["default_policy"]
    for k in learner_w:
        np.testing.assert_array_equal(np.asarray(learner_w[k]), np.asarray(local_w[k]))


# ------------------------------------------------------------- checkpoints --

def test_checkpoint_root_is_private_and_same_second_saves_are_kept(ray_session, tmp_path, monkeypatch, debug_log):
    t = PPOTutor(dict(SMALL), str(tmp_path / "root"))
    assert t.save_checkpoint() is None and not (tmp_path / "root").exists()
    t = built(tmp_path)
    try:
        monkeypatch.setattr("time.time", lambda: 1700000000.75)
        first, second = t.save_checkpoint(), t.save_checkpoint()
        root = tmp_path / "ckpt"
        assert first == f"{root}/policy_checkpoint_1700000000"
        assert second == f"{root}/policy_checkpoint_1700000000_1"
        assert os.stat(root).st_mode & 0o777 == 0o700
        assert f"Saved policy checkpoint: {first}" in lines(debug_log, "DEBUG")
        restored = Policy.from_checkpoint(first)
        obs = {"observation": np.zeros((1, OBS_DIM), np.float32), "action_mask": np.ones((1, N_ACTIONS), np.float32)}
        restored.compute_actions_from_input_dict({SampleBatch.OBS: obs})
    finally:
        t.ppo_algorithm.stop()


@pytest.mark.parametrize("kind", ["symlink", "other-owner"])
def test_unsafe_checkpoint_roots_are_refused(tutor, tmp_path, monkeypatch, debug_log, kind):
    real = tmp_path / "real"
    real.mkdir()
    root = tmp_path / "root"
    if kind == "symlink":
        root.symlink_to(real)
        expected = "it is a symbolic link"
    else:
        if os.geteuid() != 0:
            pytest.skip("needs root to give a directory away")
        root.mkdir()
        os.chown(root, 4321, 4321)
        expected = "it is owned by another user (uid 4321"
    monkeypatch.setattr(tutor, "checkpoint_dir", str(root))
    assert tutor.save_checkpoint() is None
    [line] = lines(debug_log, "ERROR")
    assert line.startswith(f"Failed to save checkpoint: Refusing checkpoint root '{root}': {expected}")
    assert list(real.iterdir()) == []


def run_onnx(path):
    session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
    out = session.run(None, {"observation": np.zeros((1, OBS_DIM), np.float32),
                             "action_mask": np.ones((1, N_ACTIONS), np.float64)})
    return out


def test_save_and_export_writes_a_running_onnx_file(tutor, tmp_path, debug_log):
    skill = Skill("drive")
    path = asyncio.run(tutor.save_checkpoint_and_export(skill))
    assert skill.get_checkpoint_uri() == path
    assert len(run_onnx(f"{path}/drive.onnx")) == 2
    assert f"Exported ONNX policy for skill 'drive' to '{path}'" in lines(debug_log, "INFO")

    # No skill: only the checkpoint. A skill that cannot take a location is
    # exported into its own.
    assert os.path.isdir(asyncio.run(tutor.save_checkpoint_and_export()))

    class Fixed:
        def get_name(self):
            return "fixed"

        def get_checkpoint_uri(self):
            return str(tmp_path)

        def get_action_space(self):
            return None

    path = asyncio.run(tutor.save_checkpoint_and_export(Fixed()))
    assert os.path.isfile(tmp_path / "fixed.onnx") and not os.path.exists(f"{path}/fixed.onnx")


def test_failed_export_leaves_no_checkpoint(tutor, debug_log):
    # The checkpoint and its ONNX file are one whole: without the file there
    # is no folder, and the skill keeps the location it had.
    skill = Skill("bad/name", checkpoint_uri="/earlier")
    before = sorted(os.listdir(tutor.checkpoint_dir)) if os.path.isdir(tutor.checkpoint_dir) else []
    path = asyncio.run(tutor.save_checkpoint_and_export(skill))
    assert path is None and skill.get_checkpoint_uri() == "/earlier"
    assert sorted(os.listdir(tutor.checkpoint_dir)) == before
    [line] = lines(debug_log, "ERROR")
    assert line.startswith("Failed to export ONNX for skill 'bad/name': Skill name")


def test_sync_export_after_an_earlier_asyncio_run(tutor, tmp_path, debug_log):
    # A synchronous caller in a thread whose earlier asyncio.run has ended:
    # no loop is current, and the export still runs to its end.
    results = []

    def caller():
        asyncio.run(asyncio.sleep(0))
        results.append(tutor.export_onnx(Skill("sync", checkpoint_uri=str(tmp_path))))

    th = threading.Thread(target=caller)
    th.start()
    th.join()
    assert results == [True]
    assert len(run_onnx(str(tmp_path / "sync.onnx"))) == 2
    assert "Exported ONNX policy for skill 'sync'" in lines(debug_log, "INFO")
    assert tutor.export_onnx(None) is False
    debug_log.clear()
    assert tutor.export_onnx(Skill("bad/name", checkpoint_uri=str(tmp_path))) is False
    assert lines(debug_log, "ERROR")[0].startswith("Failed to export ONNX for skill 'bad/name': ")


def test_export_from_a_running_loop_is_kept_until_it_finishes(tutor, tmp_path, debug_log):
    async def inside():
        ok = tutor.export_onnx(Skill("live", checkpoint_uri=str(tmp_path)))
        failing = tutor.export_onnx(Skill("bad/name", checkpoint_uri=str(tmp_path)))
        # Scheduled, not yet run: no success claimed, the tasks are held.
        assert (ok, failing) == (True, True) and len(tutor._export_tasks) == 2
        assert not (tmp_path / "live.onnx").exists() and lines(debug_log, "INFO") == []
        import gc
        gc.collect()
        await asyncio.gather(*list(tutor._export_tasks), return_exceptions=True)
        await asyncio.sleep(0)

    asyncio.run(inside())
    assert tutor._export_tasks == set()
    assert len(run_onnx(str(tmp_path / "live.onnx"))) == 2
    assert "Exported ONNX policy for skill 'live'" in lines(debug_log, "INFO")
    [line] = lines(debug_log, "ERROR")
    assert line.startswith("Failed to export ONNX for skill 'bad/name': Skill name")
