"""The steward's PPO: set-up, advantages, checkpoints, the training trigger's
recovery after a cycle, the space rebuild and the direct benchmark."""
import asyncio
import logging
import os

import gymnasium.spaces as gym
import numpy as np
import torch
from types import SimpleNamespace
from ray.rllib.policy.sample_batch import SampleBatch
import pytest
import redis
import vexor_core.spaces as z

from harness.redis_server import stream_bodies
from vexor_train.v2.episode_steward import EpisodeLedger, EpisodeStewardEventBase

OBS_DIM, N_ACTIONS = 4, 3
SMALL_PPO = {"fcnet_hiddens": [8], "sgd_minibatch_size": 16, "num_sgd_iter": 1, "learning_rate": 0.0123}
MOD = "vexor_train.v2.episode_steward"
SIM_INPUT, RESULTS = "zantrel.sim.input", "zantrel.ppo.training_results"


@pytest.fixture(scope="module")
def built(ray_session, tmp_path_factory):
    """A steward whose PPO was built at construction (both spaces given)."""
    root = tmp_path_factory.mktemp("steward") / "checkpoints"
    s = EpisodeStewardEventBase("ppo-steward", observation_space=gym.Box(-1, 1, (OBS_DIM,), np.float32),
                                action_space=z.Discrete(N_ACTIONS), ppo_config=SMALL_PPO, checkpoint_dir=str(root),
                                ppo_training_samples=1, batch_size=1)
    assert s._ppo_initialized
    yield s
    s.ppo_algorithm.stop()


@pytest.fixture
def ppo_steward(built, redis_url):
    """The built steward on the test's Redis, with empty tables and counters."""
    built.redis_url = redis_url
    built.episodes.clear()
    built.training_cycle_results.clear()
    built.training_samples_collected = 0
    return built


def connected(steward, operation):
    """Runs `operation()` with the steward connected, on one event loop."""
    async def go():
        await steward.connect()
        try:
            return await operation()
        finally:
            await steward.disconnect()
    return asyncio.run(go())


def ledger(episode_id, sim_id, steps, end=None, obs_dim=OBS_DIM):
    """An episode of `steps` joined steps of simulator `sim_id`; `end` names
    the flag ("sim_terminated" or "truncated") its last step carries."""
    led = EpisodeLedger(episode_id)
    for s in range(steps):
        flags = {"sim_terminated": False, "truncated": False}
        if end and s == steps - 1:
            flags[end] = True
        led.add_sim_data(s, {"episode_id": episode_id, "episode_step": s, "sim_id": sim_id, "result": dict(flags)})
        led.add_skill_data(s, {"episode_id": episode_id, "episode_step": s, "sim_id": sim_id,
                               "result": {"action": s % N_ACTIONS, "policy_observation": [0.1 * s] * obs_dim,
                                          "action_mask": [1.0] * N_ACTIONS, "reward": 1.0, **flags}})
    if end:
        led.mark_complete()
    return led


# ------------------------------------------------------------------ set-up --

def test_learning_rate_reaches_rllib(built):
    # RLlib's key is "lr"; "learning_rate" alone would leave its default.
    assert built.ppo_algorithm.config.lr == pytest.approx(0.0123)


class RecordingConfig:
    """Stands for RLlib's PPOConfig: records each configuration call and
    refuses to build."""
    calls = []

    def __init__(self, algo_class):
        RecordingConfig.calls = [("PPOConfig", algo_class.__name__)]

    def __getattr__(self, name):
        def call(*args, **kw):
            RecordingConfig.calls.append((name, args, kw))
            return self
        return call

    def build(self):
        raise RuntimeError("build refused")


MASK_FORM = z.Dict([("observation", z.Box(-1, 1, (4,), np.float32)), ("action_mask", z.Box(0, 1, (2,), np.float32))])


@pytest.mark.parametrize("obs, check", [
    (MASK_FORM, lambda got: got is MASK_FORM),
    # The plain Box the handshake derives is put into the policy module's form.
    (gym.Box(-1, 1, (4,), np.float32),
     lambda got: list(got.spaces) == ["observation", "action_mask"] and got["observation"].shape == (4,)
     and got["action_mask"].shape == (2,)),
])
def test_set_up_creates_the_checkpoint_root_then_configures_the_spaces(monkeypatch, tmp_path, caplog, obs, check):
    monkeypatch.setattr(f"{MOD}.PPOConfig", RecordingConfig)
    root = tmp_path / "a" / "b"
    with caplog.at_level(logging.INFO, logger=MOD):
        s = EpisodeStewardEventBase("setup", observation_space=obs, action_space=z.Discrete(2),
                                    checkpoint_dir=str(root), ppo_config={"fcnet_hiddens": [64, 64], "extra": 1})
    assert root.is_dir()
    calls = RecordingConfig.calls
    assert [c[0] for c in calls] == ["PPOConfig", "update_from_dict", "experimental", "training", "rl_module",
                                     "environment"]
    settings = calls[1][1][0]
    assert list(settings)[-3:] == ["fcnet_hiddens", "extra", "lr"] and settings["learning_rate"] == 0.0003
    assert calls[3][2] == {"model": {"_disable_preprocessor_api": True, "fcnet_hiddens": [64, 64]}}
    environment = calls[5][2]
    assert check(environment["observation_space"]) and environment["action_space"] is s.action_space
    # A failed build takes the FAILED path and switches PPO training off.
    assert "[_initialize_ppo] FAILED: build refused" in caplog.messages
    assert not s.enable_ppo_training and s.ppo_algorithm is None and not s._ppo_initialized


def test_a_policy_built_on_a_space_in_mask_form_takes_that_space_s_observations(ray_session, tmp_path):
    s = EpisodeStewardEventBase("mask-form", observation_space=MASK_FORM, action_space=z.Discrete(2),
                                ppo_config=SMALL_PPO, checkpoint_dir=str(tmp_path / "ck"))
    try:
        policy = s.ppo_algorithm.get_policy()
        assert policy.observation_space["observation"].shape == (4,)  # RLlib keeps a copy
        action, _, _ = policy.compute_single_action(
            {"observation": np.zeros(4, np.float32), "action_mask": np.array([0.0, 1.0], np.float32)})
        assert action == 1
    finally:
        s.ppo_algorithm.stop()


def test_a_checkpoint_root_that_cannot_be_created_fails_the_set_up(tmp_path, caplog):
    blocker = tmp_path / "file"
    blocker.write_text("")
    with caplog.at_level(logging.ERROR, logger=MOD):
        s = EpisodeStewardEventBase("setup", observation_space=gym.Box(-1, 1, (4,), np.float32),
                                    action_space=z.Discrete(2), checkpoint_dir=str(blocker / "root"))
    assert [m for m in caplog.messages if m.startswith("[_initialize_ppo] FAILED: ")]
    assert not s.enable_ppo_training and s.ppo_algorithm is None


def test_the_assigned_algorithm_is_the_one_trained_and_saved(built, redis_url, tmp_path):
    # A steward that built nothing itself, given an algorithm afterwards.
    s = EpisodeStewardEventBase("assigned", redis_url=redis_url, enable_ppo_training=True,
                                action_space=z.Discrete(N_ACTIONS), checkpoint_dir=str(tmp_path / "ck"))
    assert s.ppo_algorithm is None
    s.ppo_algorithm = built.ppo_algorithm
    path = asyncio.run(s._save_checkpoint())
    assert path and os.path.dirname(path) == str(tmp_path / "ck")
    result = connected(s, lambda: s._perform_ppo_training([ledger("e", "sim", 6, end="sim_terminated")]))
    assert result["status"] == "success" and result["samples_trained"] == 6, result


# ----------------------------------------------- forward pass and updates --

class Dist:
    def __init__(self, *args):
        self.args = args

    @classmethod
    def from_logits(cls, logits):
        return cls("from_logits", logits)


def policy_with(model, dist_class=None):
    return SimpleNamespace(model=model, dist_class=dist_class)


@pytest.mark.parametrize("raw, expected", [
    (("logits", "state"), ("logits", None)),
    ({"action_dist_inputs": "x"}, ("x", None)),
    ({"action_dist_inputs": "x", "vf_preds": "v"}, ("x", "v")),
])
def test_model_outputs_are_normalised(raw, expected):
    assert EpisodeStewardEventBase._extract_model_forward_outputs(raw) == expected


def test_unsupported_model_outputs_and_distributions_are_type_errors():
    with pytest.raises(TypeError, match=r"^Unsupported policy model output type: <class 'list'>$"):
        EpisodeStewardEventBase._extract_model_forward_outputs(["x"])

    class Bare:
        def get_exploration_action_dist_cls(self):
            return None
    with pytest.raises(TypeError, match="^Unable to construct action distribution for policy model type Bare$"):
        EpisodeStewardEventBase._build_policy_action_dist(policy_with(Bare()), "x")


def test_action_distribution_rules():
    model = SimpleNamespace(get_exploration_action_dist_cls=lambda: None, get_inference_action_dist_cls=lambda: Dist)
    assert EpisodeStewardEventBase._build_policy_action_dist(policy_with(model), "x").args == ("from_logits", "x")
    d = EpisodeStewardEventBase._build_policy_action_dist(policy_with(model, Dist), "x")
    assert d.args == ("x", model)


def test_forward_pass_converts_calls_the_model_and_normalises_through_the_instance():
    seen = []

    def model(inputs):  # no forward_train: the model itself is called
        seen.append(inputs)
        return {"action_dist_inputs": "logits"}
    s = EpisodeStewardEventBase("fwd", enable_ppo_training=False)
    s._extract_model_forward_outputs = lambda raw: ("mine", raw)
    obs = {"observation": np.ones((2, 3)), "action_mask": np.ones((2, 2), np.int64)}
    assert s._forward_policy_model(policy_with(model), obs, "cpu") == ("mine", {"action_dist_inputs": "logits"})
    [inputs] = seen
    assert list(inputs) == ["obs"] and list(inputs["obs"]) == ["observation", "action_mask"]
    assert all(t.dtype == torch.float32 and t.device.type == "cpu" for t in inputs["obs"].values())


def test_the_forward_pass_reads_make_tensor_from_the_module(monkeypatch):
    import vexor_train.v2.episode_steward as module
    converted = []

    def make_tensor(value, dtype):
        converted.append(value)
        return torch.zeros(1, 2)
    monkeypatch.setattr(module, "make_tensor", make_tensor)
    s = EpisodeStewardEventBase("fwd", enable_ppo_training=False)
    s._forward_policy_model(policy_with(lambda inputs: ("x", None)), [[1.0, 2.0]], "cpu")
    assert converted == [[[1.0, 2.0]]]


class Learner:
    def __init__(self):
        self.calls = []

    def update_from_batch(self, **kw):
        self.calls.append(kw)
        return {"learner": 1}

    def get_weights(self):
        return "weights"


class Worker:
    weights = None

    def set_weights(self, w):
        self.weights = w


def test_an_algorithm_without_the_new_stack_setting_updates_per_policy():
    iters, calls = 2, 6
    s = EpisodeStewardEventBase("upd", enable_ppo_training=False)
    s.ppo_algorithm = SimpleNamespace(config=SimpleNamespace())  # no new stack setting: per policy
    results = []
    policy = SimpleNamespace(learn_on_batch=lambda mb: results.append(len(mb)) or {"n": len(results)})
    batch = SampleBatch({"obs": np.zeros((6, 1)), "rewards": np.zeros(6)})
    info, count = s._run_ppo_updates(policy, batch, iters, 2)
    assert count == calls and results == [2] * calls and info == ({"n": calls} if calls else {})
    with pytest.raises(TypeError):
        s._run_ppo_updates(policy, batch, "2", 2)


@pytest.mark.parametrize("workers", [None, "local"])
def test_learner_updates_hand_weights_to_the_local_worker(workers):
    s = EpisodeStewardEventBase("upd", enable_ppo_training=False)
    learner, worker = Learner(), Worker()
    group = SimpleNamespace(local_worker=lambda: worker) if workers else None
    s.ppo_algorithm = SimpleNamespace(config=SimpleNamespace(_enable_new_api_stack=True), learner_group=learner,
                                      workers=group)
    batch = SampleBatch({"obs": np.zeros((4, 1))})
    assert s._run_ppo_updates(policy=None, combined_batch=batch, num_sgd_iter=3, sgd_minibatch_size=2) == \
        ({"learner": 1}, 3)
    assert learner.calls[0]["num_iters"] == 3 and learner.calls[0]["minibatch_size"] == 2
    assert worker.weights == ("weights" if workers else None)


# ------------------------------------------------------------- checkpoints --

def test_a_checkpoint_saved_under_a_group_writable_umask_stays_readable(ppo_steward):
    # Skill nodes refuse checkpoints that group or others may change; an
    # ordinary user's umask of 002 must not make every checkpoint unloadable.
    old = os.umask(0o002)
    try:
        path = asyncio.run(ppo_steward._save_checkpoint())
    finally:
        os.umask(old)
    entries = [path] + [os.path.join(d, n) for d, dirs, files in os.walk(path) for n in dirs + files]
    assert len(entries) > 2
    assert [e for e in entries if os.lstat(e).st_mode & 0o022] == []


# ---------------------------------------------------------------- trigger --

def resets(redis_url):
    return sorted(c["sim_id"] for c in stream_bodies(redis_url, SIM_INPUT) if c.get("type") == "reset")


def test_a_successful_cycle_resets_every_simulator_in_the_table(ppo_steward, redis_url):
    ppo_steward.episodes["done"] = ledger("done", "sim-a", 5, end="sim_terminated")
    ppo_steward.episodes["open"] = ledger("open", "sim-b", 3)  # left out of training
    ppo_steward.training_samples_collected = 8
    assert connected(ppo_steward, ppo_steward._check_ppo_training_trigger) is True
    assert ppo_steward.episodes == {} and not ppo_steward.is_policy_updating
    assert resets(redis_url) == ["sim-a", "sim-b"]
    # Reports of a replaced episode still in flight open nothing again, and
    # its simulator gets no step command for it.
    from vexor_core.networking.event_base import EventMessage

    async def late_reports():
        half = {"episode_id": "open", "episode_step": 3, "sim_id": "sim-b"}
        await ppo_steward.process_message(EventMessage(message_id="1-0", data={**half, "result": {}}))
        await ppo_steward._handle_skill_action_message(
            EventMessage(message_id="2-0", data={**half, "type": "step", "result": {"action": 1}}))
    connected(ppo_steward, late_reports)
    assert ppo_steward.episodes == {}
    assert not [c for c in stream_bodies(redis_url, SIM_INPUT) if c.get("type") == "step"]
    # The learner statistics travelled as plain JSON.
    [published] = stream_bodies(redis_url, RESULTS)
    assert published["training_result"]["status"] == "success"
    assert isinstance(published["training_result"]["training_info"], dict)


def test_a_failed_publish_does_not_stop_recovery(ppo_steward, redis_url, caplog):
    redis.Redis.from_url(redis_url).set(RESULTS, "not a stream")
    ppo_steward.episodes["done"] = ledger("done", "sim-a", 4, end="truncated")
    ppo_steward.training_samples_collected = 4
    with caplog.at_level(logging.ERROR):
        assert connected(ppo_steward, ppo_steward._check_ppo_training_trigger) is True
    assert ppo_steward.episodes == {} and resets(redis_url) == ["sim-a"]
    assert any("Failed to publish PPO training result" in r.getMessage() for r in caplog.records)


def test_an_unsuccessful_cycle_still_resets_its_simulators(ppo_steward, redis_url):
    # Observations without width: the cycle fails after pausing forwarding.
    ppo_steward.episodes["done"] = ledger("done", "sim-a", 3, end="sim_terminated", obs_dim=0)
    ppo_steward.episodes["open"] = ledger("open", "sim-b", 2, obs_dim=0)
    ppo_steward.training_samples_collected = 5
    assert connected(ppo_steward, ppo_steward._check_ppo_training_trigger) is False
    [record] = ppo_steward.training_cycle_results
    assert record["status"] == "failed" and "observation" in record["message"]
    assert resets(redis_url) == ["sim-a", "sim-b"]
    # The finished episode stays for the next cycle; the replaced one is gone.
    assert list(ppo_steward.episodes) == ["done"]
    assert not ppo_steward.is_policy_updating and not ppo_steward._training_in_progress
    assert ppo_steward.training_samples_collected == 0


# ----------------------------------------------------------- space rebuild --

@pytest.mark.parametrize("description, check", [
    ({"type": "Box", "low": 0, "high": 1, "shape": [3]},
     lambda s: s.shape == (3,) and s.low.tolist() == [0, 0, 0] and s.high.tolist() == [1, 1, 1]),
    ({"type": "Box", "low": [0, -1], "high": [1, 1], "shape": [2], "dtype": "float64"},
     lambda s: s.shape == (2,) and s.dtype == np.float64),
    ({"type": "Dict", "spaces": {"b": {"type": "Discrete", "n": 3}, "a": {"type": "Box", "shape": [2]}}},
     lambda s: isinstance(s, gym.Dict) and s["b"].n == 3 and s["a"].shape == (2,)),
    ({"type": "Tuple", "spaces": [{"type": "MultiDiscrete"}, {"type": "Text"}]},
     lambda s: s[0].nvec.tolist() == [2, 2] and s[1].max_length == 16),
    ({"type": "Box", "dtype": "float99"}, lambda s: s is None),
    ({"type": "Tuple", "spaces": [3]}, lambda s: s is None),
    ({"type": "box"}, lambda s: s is None),
])
def test_space_rebuild(description, check):
    s = EpisodeStewardEventBase("spaces", enable_ppo_training=False)
    assert check(s._reconstruct_space_from_json(description))


def test_absurdly_nested_space_is_refused_not_crashing():
    s = EpisodeStewardEventBase("spaces", enable_ppo_training=False)
    deep = {"type": "Box"}
    for _ in range(100_000):
        deep = {"type": "Tuple", "spaces": [deep]}
    assert s._reconstruct_space_from_json(deep) is None
    with pytest.raises(TypeError, match="space_dict"):
        s._reconstruct_space_from_json([deep])


# -------------------------------------------------------------- benchmark --

class Corridor:
    """Three steps to the end; reward 1 per step."""

    def __init__(self):
        self.t = 0

    async def reset(self):
        self.t = 0
        return [0.0] * OBS_DIM, {}

    async def step(self, action):
        self.t += 1
        return [0.1 * self.t] * OBS_DIM, 1.0, self.t >= 3, False, {}


def test_benchmark_plays_the_policy_on_observation_vectors(built):
    result = asyncio.run(built.benchmark(Corridor(), num_episodes=2, max_steps_per_episode=10))
    assert result["episode_lengths"] == [3, 3] and result["episode_rewards"] == [3.0, 3.0]
    assert result["stats"]["std_reward"] == 0.0 and result["stats"]["max_length"] == 3
    assert all(0 <= step["action"] < N_ACTIONS for step in result["episode_details"][0]["steps"])


def test_benchmark_needs_ppo():
    s = EpisodeStewardEventBase("none", enable_ppo_training=False)
    with pytest.raises(RuntimeError, match="PPO algorithm not initialized"):
        asyncio.run(s.benchmark(Corridor()))


# ------------------------------------------------------------- statistics --

def test_epoch_and_cycle_statistics(caplog):
    s = EpisodeStewardEventBase("stats", enable_ppo_training=False)
    s.current_epoch_rewards.extend([1.0, 20.0, 12.5, 16.5])
    s.current_epoch_lengths.extend([30, 40, 45, 35])
    with caplog.at_level(logging.DEBUG):
        s.log_epoch_stats(2.9)
        s.log_epoch_stats(3)
    messages = [r.getMessage() for r in caplog.records]
    assert "[Epoch 2] Episodes: 4 | Reward: mean=12.50, min=1.00, max=20.00 | Length: mean=37.5" in messages
    assert "[Epoch 3] No completed episodes" in messages
    assert len(s.epoch_stats) == 1 and s.current_epoch_rewards == []

    episodes = [ledger("a", "sim", 3, end="sim_terminated"), ledger("b", "sim", 5, end="truncated")]
    summary = EpisodeStewardEventBase._compute_episode_stats_for_episodes(episodes)
    assert summary == {"episodes_in_cycle": 2, "mean_reward": 4.0, "min_reward": 3.0, "max_reward": 5.0,
                       "mean_episode_length": 4.0, "min_episode_length": 3, "max_episode_length": 5}
    with pytest.raises(TypeError, match="episodes"):
        s._compute_episode_stats_for_episodes(tuple(episodes))

    s.training_cycle_results.append({"cycle": 1, "cycle_episode_stats": summary, "samples_trained": 8})
    caplog.clear()
    with caplog.at_level(logging.INFO):
        s.print_training_cycle_results()
    rows = [r.getMessage() for r in caplog.records]
    assert rows[3] == "Cycle | Episodes | Mean Rew | Mean Len | Samples"
    assert rows[5] == "    1 |        2 |     4.00 |      4.0 |       8"
    # An entry without its own episodes shows the epoch's; missing keys show "?".
    s.training_cycle_results[:] = [{"cycle_episode_stats": {}, "epoch_stats": {
        "episodes_completed": 4, "mean_reward": 12.5, "mean_episode_length": 37.5}}]
    caplog.clear()
    with caplog.at_level(logging.INFO):
        s.print_training_cycle_results()
    assert caplog.records[5].getMessage() == "    ? |        4 |    12.50 |     37.5 |       ?"
    stats = s.get_episode_stats()
    assert stats["ppo_training_stats"] == {"enabled": False,
                                           "reason": "PPO training disabled or Ray RLlib not available"}
    assert s.get_training_stats()["training_cycles_completed"] == 1
