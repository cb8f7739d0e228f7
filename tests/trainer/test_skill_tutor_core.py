"""SkillTutorCore: the training run and cycle, reporting, probes, checkpoint
save and the normaliser utilities."""
import logging
import math
import os
import types

import gymnasium as gym
import numpy as np
import pytest

from vexor_core.agent.agent import Agent
from vexor_core.agent.sensors.normalize_sensor import NormalizeSensor
from vexor_core.agent.skill.skill import Skill
from vexor_core.agent.skill.skill_coordinated import SkillCoordinatedSet
from vexor_core.config.trainer_config import TrainerConfig
from vexor_core.singletons.telemetry_historian import telemetry_historian
from vexor_train.trainer import skill_tutor_core as core
from vexor_train.trainer.skill_tutor_core import SkillTutorCore

LOGGER = "vexor_train.trainer.skill_tutor_core"


# ------------------------------------------------------------- fixtures ---
class Workers:
    """A worker set of local-only workers whose env is given."""

    def __init__(self, envs, remote=()):
        self.local = types.SimpleNamespace(env=envs)
        self.remote = [types.SimpleNamespace(env=e) for e in remote]

    def foreach_worker(self, fn, local_worker=True):
        workers = ([self.local] if local_worker else []) + self.remote
        return [fn(w) for w in workers]

    def num_remote_workers(self):
        return len(self.remote)

    def local_worker(self):
        return self.local


class FakeAlgo:
    """Scripted Algorithm.train(): each entry a result dict or an exception."""

    def __init__(self, script=(), env=None, remote=()):
        self.script = list(script)
        self.calls = 0
        self.workers = Workers(env, remote)
        self.saved = []
        self._counters = {"num_env_steps_sampled": 5}
        self.config = types.SimpleNamespace(train_batch_size=64)

    def train(self):
        self.calls += 1
        step = self.script.pop(0) if self.script else {"config": {}}
        if isinstance(step, BaseException):
            raise step
        return step

    def save(self, checkpoint_dir):
        self.saved.append(checkpoint_dir)
        return types.SimpleNamespace(checkpoint=types.SimpleNamespace(path=checkpoint_dir))


class Tutor(SkillTutorCore):
    """The smallest concrete tutor: init hands back a prepared algorithm."""

    def __init__(self, agent, skill, config, algo=None):
        super().__init__(agent, skill, config)
        self.prepared = algo if algo is not None else FakeAlgo()
        self.exports = 0
        self.lines = []

    def init(self):
        return self.prepared

    def export(self):
        self.exports += 1
        self.export_algo()

    def _print_reward_skill(self, *args):
        self.lines.append(args)


@pytest.fixture
def skill(tmp_path):
    s = Skill("walk", action_space=gym.spaces.Discrete(2), checkpoint_uri=str(tmp_path / "ckpt"))
    s.skill_config.resources.sample_timeout_s = 60
    s.skill_config.resources.sample_timeout_s_max = 100
    return s


@pytest.fixture
def agent(skill):
    return Agent("bot", skills=[skill])


def subs(records):
    return [r["category_sub"] for r in records]


# ------------------------------------------------------------ construction ---
def test_construction_copies_settings_and_merges_env_init(agent, skill):
    skill.env_init = {"level": 2, "sim": "skill"}
    given = TrainerConfig()
    given.env.init.update({"sim": "caller", "keep": 1})
    tutor = SkillTutorCore(agent, skill, given)
    assert tutor.trainer_config is given
    assert given.env.init == {"sim": "skill", "keep": 1, "level": 2}
    skill.skill_config.learning.gamma = 0.5
    assert tutor.config.learning.gamma is None
    assert (tutor.algo, tutor.is_running, tutor.stop_signal, tutor.episode_reward_means) == (None, False, False, [])
    assert SkillTutorCore(agent, skill, None).trainer_config.env.init == {"level": 2, "sim": "skill"}
    with pytest.raises(TypeError):
        SkillTutorCore(agent, skill)
    plain = SkillTutorCore(agent, skill, None)
    assert (plain.init(), plain.export(), plain.export_to_onnx()) == (None, None, None)


# ---------------------------------------------------------- training cycle ---
def test_cycle_result_is_cleaned_and_reported(agent, skill, telemetry):
    # The environment settings hold the agent and skill objects: RLlib keeps them under "env_config".
    result = {"config": {"env_config": {"agent": agent}, "callbacks": object(), "policy_mapping_fn": len,
                         "lr": 0.1}, "episode_reward_mean": 1.5}
    algo = FakeAlgo([result], remote=[types.SimpleNamespace(get_success_rate=lambda: 42.0), None])
    tutor = Tutor(agent, skill, None, algo)
    tutor.algo = algo
    out = tutor.train_step(algo, "Skill", "walk", 10.0, 0)
    assert out["env_success_rates"] == [42.0, 0.0]
    # only the entries the configuration has are nulled; none is added
    assert out["config"] == {"env_config": None, "callbacks": None, "policy_mapping_fn": None, "lr": 0.1}
    assert result["config"]["env_config"] is None and "env_success_rates" not in result
    [(res, stype, sname, total, curr, took)] = tutor.lines
    assert (stype, sname, total, curr) == ("Skill", "walk", 10, 0) and took == round(took, 3)
    assert subs(telemetry) == ["first-cycle-diagnostics", "training-health"]
    with pytest.raises(TypeError):
        tutor.train_step(algo, None, "walk", 1, 0)


@pytest.mark.parametrize("errors, timeout_after, returns_none", [
    ([RuntimeError("boom")] * 3, 60, True),
    ([RuntimeError("No samples returned from remote workers")], 66.0, False),
    ([RuntimeError("No samples returned from remote workers No state found in x")] * 2, 72.6, False),
], ids=["three-failures", "grow-once", "grow-twice-both-texts"])
def test_cycle_retries_and_grows_the_sample_timeout(agent, skill, caplog, errors, timeout_after, returns_none):
    algo = FakeAlgo(errors + [{"config": {}}])
    tutor = Tutor(agent, skill, None, algo)
    tutor.algo = algo
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        out = tutor.train_step(algo, "Skill", "walk", 1, 0)
    assert (out is None) == returns_none
    assert skill.skill_config.resources.sample_timeout_s == timeout_after
    messages = [r.getMessage() for r in caplog.records]
    assert messages[0].startswith("[Skill][walk] An error occured while training: ")
    assert messages[0].endswith(" - retry counter 0 / 3")
    if returns_none:
        assert messages[-1] == "[Skill][walk] Could not train after 3 retries"
    if timeout_after == 66.0:
        assert ("[Skill][walk] Cannot get sim samples quickly enough (rollout_fragment_length=None, "
                "sample_timeout_s=60). Increasing the `trainer.sample_timeout_s`: 60 -> 66.0") in messages


def test_cycle_timeout_above_maximum_and_none_result(agent, skill):
    skill.skill_config.resources.sample_timeout_s = 100
    algo = FakeAlgo([RuntimeError("No samples returned from remote workers")])
    tutor = Tutor(agent, skill, None, algo)
    with pytest.raises(Exception, match="Current sample timeout exceeds maximum"):
        tutor.train_step(algo, "Skill", "walk", 1, 0)
    assert skill.skill_config.resources.sample_timeout_s == 110.0
    with pytest.raises(Exception, match=r"\[Skill\]\[walk\] Training result is None"):
        tutor.train_step(FakeAlgo([None]), "Skill", "walk", 1, 0)
    tutor.stop()
    assert tutor.train_step(algo, "Skill", "walk", 1, 0) == {}


# ------------------------------------------------------------ training run ---
def test_run_without_mastery_does_not_mark_the_skill_done(agent, skill, telemetry, caplog):
    """A run that ran out of cycles, was aborted or stopped is no mastery."""
    skill.scenarios = ["easy", "hard"]
    algo = FakeAlgo([{"config": {}}, RuntimeError("x"), RuntimeError("x"), RuntimeError("x")])
    tutor = Tutor(agent, skill, None, algo)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        tutor.train(5)
    assert skill.done_training is False and not skill.is_done_training()
    messages = [r.getMessage() for r in caplog.records]
    assert "Training cycle could not be completed, aborting training..." in messages
    assert "[Skill][walk][WARNING] has trained for 5 cycles but has not mastered every scenario!" in messages
    start = telemetry[0]
    assert start["category"] == "skill-tutor" and start["data"] == {
        "skill_name": "walk", "skill_type": "Skill", "training_cycles": 5, "scenario_count": 2, "scenario_idx": 0}
    cycles = [r for r in telemetry if r["category_sub"] == "skill-training-cycle"]
    assert [c["category"] for c in cycles] == ["agent", "agent"]
    assert "result" in cycles[0]["data"] and "result" not in cycles[1]["data"]
    summary = next(r["data"] for r in telemetry if r["category_sub"] == "training-summary")
    assert summary["cycles_completed"] == 2 and summary["mastered_all_scenarios"] is False
    assert tutor.exports == 1 and tutor.is_running is False

    # a second run on the same skill reports no mastery either
    telemetry.clear()
    again = Tutor(agent, skill, None, FakeAlgo())
    again.stop()
    again.train(3)
    summary = next(r["data"] for r in telemetry if r["category_sub"] == "training-summary")
    assert summary["mastered_all_scenarios"] is False and summary["stopped_early"] is True
    assert summary["cycles_completed"] == 0 and again.exports == 1


def test_run_ends_on_mastery_and_shares_the_sensor_space(skill, telemetry, caplog):
    class Controller(Skill):
        def is_controller(self):
            return True

    ctrl = Controller("steer")
    agent = Agent("bot", skills=[skill, ctrl])
    skill.scenarios = ["only"]
    learned_space = gym.spaces.Box(0, 1, (2,))

    class MovingEnv:
        env_setup_vexor = types.SimpleNamespace(skill=Skill("walk", sim_sensor_space=learned_space))

    algo = FakeAlgo([{"config": {}}, {"config": {}}], env=MovingEnv())
    tutor = Tutor(agent, skill, None, algo)
    original = algo.train

    def train_and_master():
        out = original()
        if algo.calls == 2:
            skill.move_to_next_scenario()
        return out

    algo.train = train_and_master
    with caplog.at_level(logging.INFO, logger=LOGGER):
        tutor.train(10)
    assert ctrl.get_sim_sensor_space() == learned_space
    assert "[Skill][walk] has trained for 2 cycles and has mastered every scenario!" in [
        r.getMessage() for r in caplog.records]
    assert subs(telemetry)[-2:] == ["training-summary", "algo-teardown"]
    assert tutor.exports == 1 and algo.calls == 2


def test_run_failures_leave_at_once(agent, skill, telemetry, monkeypatch):
    tutor = Tutor(agent, skill, None)

    def broken(**kwargs):
        raise ConnectionError("historian down")

    monkeypatch.setattr(telemetry_historian, "sink", broken)
    with pytest.raises(ConnectionError):
        tutor.train(2)
    assert tutor.is_running is True and tutor.exports == 0 and tutor.algo is tutor.prepared


# --------------------------------------------------- curriculum and probes ---
@pytest.mark.parametrize("rate, moved", [(100, False), (101, True)])
def test_curriculum_moves_past_a_mastered_scenario(agent, skill, rate, moved):
    skill.scenarios = ["a", "b"]
    env = types.SimpleNamespace(get_success_rate=lambda: rate, env_setup_vexor=types.SimpleNamespace(skill=skill),
                                reset=[])
    env.reset_success_rate = lambda: env.reset.append(1)
    tutor = SkillTutorCore(agent, skill, None)
    assert tutor.curriculum_fn_callback({}, env, None) == ("b" if moved else "a")
    assert env.reset == ([1] if moved else [])
    assert tutor.policy_map_fn(("x", 1), None, worker=3) == ("x", 1)


def test_worker_probes(agent, skill):
    s1 = [NormalizeSensor("a")]
    first = types.SimpleNamespace(agent=types.SimpleNamespace(get_sensors=lambda: []))
    later = types.SimpleNamespace(agent=types.SimpleNamespace(get_sensors=lambda: s1),
                                  env_setup_vexor=types.SimpleNamespace(skill="found"))
    tutor = SkillTutorCore(agent, skill, None)
    algo = FakeAlgo(env=first, remote=[later])
    assert tutor.get_sensors_from_workers(algo) == []
    assert tutor.get_skill_from_workers(algo) == "found"
    assert tutor.get_success_rate_from_algo(FakeAlgo(env=first)) == []
    bad = types.SimpleNamespace(agent=types.SimpleNamespace(get_sensors=lambda: "x"))
    with pytest.raises(TypeError):
        SkillTutorCore.get_sensors_from_env(bad)


# ------------------------------------------------------------- telemetry ---
def test_training_health_record_and_issues(agent, skill, telemetry, caplog):
    tutor = SkillTutorCore(agent, skill, None)
    tutor.episode_reward_means.extend([0, 10, 5, 8, 9, 7])
    result = {"counters": {"num_env_steps_sampled": 10, "num_env_steps_trained": 0},
              "info": {"learner": {"default_policy": {"vf_loss": 1.0, "vf_loss_unclipped": 10.0001,
                                                      "policy_loss": -0.00005, "mean_kl_loss": float("nan")}}},
              "episode_reward_mean": 3.0}
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        tutor._emit_training_health(result, "walk", "Skill", 3, 100, 1.23456)
    [event] = telemetry
    data = event["data"]
    assert len(data) == 26 and data["time_taken_s"] == 1.235 and data["vf_clip_ratio"] == pytest.approx(10.0001)
    assert data["issues_detected"] == ["steps_trained_zero", "vf_severely_clipped", "policy_loss_near_zero",
                                       "kl_nan", "reward_declining"]
    assert caplog.records[-1].getMessage() == ("[Skill][walk] Training health issues at cycle 3/100: "
                                               "steps_trained_zero, vf_severely_clipped, policy_loss_near_zero, "
                                               "kl_nan, reward_declining")
    telemetry.clear()
    tutor._emit_training_health({}, "walk", "Skill", 1, 2, 0.5)
    assert telemetry[0]["data"]["issues_detected"] is None
    with pytest.raises(TypeError):
        tutor._emit_training_health([], "walk", "Skill", 1, 2, 0.5)


@pytest.mark.parametrize("series", [tuple, iter, list], ids=["tuple", "iterator", "list"])
def test_reward_series_is_read_as_list_of_what_was_assigned(agent, skill, telemetry, series):
    """A caller may assign any iterable to episode_reward_means: it is read as list(x)."""
    tutor = SkillTutorCore(agent, skill, None)
    tutor.episode_reward_means = series([0, 10, 5, 8, 9, 7])
    tutor._emit_training_health({"episode_reward_mean": 3.0}, "walk", "Skill", 3, 100, 1.0)
    assert telemetry[-1]["data"]["issues_detected"] == ["reward_declining"]
    tutor.episode_reward_means = series([1.0, 3.0])
    tutor._emit_training_summary("walk", "Skill", 2, 3, 1.0)
    assert telemetry[-1]["data"]["reward_trend"] == 2.0


def test_reward_series_that_cannot_grow_fails_as_in_python(agent, skill):
    tutor = SkillTutorCore(agent, skill, None)
    tutor.episode_reward_means = (1.0,)
    with pytest.raises(AttributeError, match="append"):
        tutor.process_reward_mean(2.0)


@pytest.mark.parametrize("result", [["config"], "config", {"lr": 1}, {"config": 3}],
                         ids=["list", "text", "no-config", "config-int"])
def test_cycle_result_of_an_odd_kind_is_an_error(agent, skill, result):
    algo = FakeAlgo([result])
    tutor = Tutor(agent, skill, None, algo)
    with pytest.raises((TypeError, KeyError)):
        tutor.train_step(algo, "Skill", "walk", 1, 0)


def test_module_names_are_read_at_each_use(agent, skill, monkeypatch):
    """Replacing a collaborator the module names changes what the tutor calls."""
    events = []
    monkeypatch.setattr(core, "telemetry_historian", types.SimpleNamespace(sink=lambda **kw: events.append(kw)))
    monkeypatch.setattr(core, "compute_weight_fingerprint", lambda algo: "fp-replaced")
    tutor = SkillTutorCore(agent, skill, None)
    tutor.algo = FakeAlgo()
    tutor._emit_training_summary("walk", "Skill", 1, 1, 0.5)
    assert [e["category_sub"] for e in events] == ["training-summary"]
    assert events[0]["data"]["final_weight_fingerprint"] == "fp-replaced"
    monkeypatch.setattr(core, "DEFAULT_CHECKPOINT_URI", "/elsewhere")
    assert core._should_restore_from_checkpoint("/tmp/vexor") is True


def test_emitters_never_break_training(agent, skill, monkeypatch, caplog):
    tutor = SkillTutorCore(agent, skill, None)
    tutor.algo = FakeAlgo()

    def broken(**kwargs):
        raise ConnectionError("down")

    monkeypatch.setattr(telemetry_historian, "sink", broken)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        tutor._emit_training_health({}, "walk", "Skill", 0, 1, 0.1)
        tutor._emit_training_summary("walk", "Skill", 1, 1, 0.1)
        tutor._emit_algo_init_telemetry(tutor.algo)
        tutor._emit_algo_teardown_telemetry()
        tutor._emit_onnx_export_telemetry("walk", "/x.onnx", None)
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    for text in ("Failed to emit first-cycle diagnostics: down", "Failed to emit training health telemetry: down",
                 "Failed to emit training summary: down", "Failed to emit algo init telemetry: down",
                 "Failed to emit algo teardown telemetry: down", "Failed to emit ONNX export telemetry: down"):
        assert text in debug


@pytest.mark.parametrize("means, expected", [
    ([], {}),
    ([1.0, 3.0], {"reward_trend": 2.0, "reward_improved": True, "reward_change_pct": 200.0}),
    ([-10.0, -5.0], {"reward_trend": 5.0, "reward_change_pct": 50.0}),
    ([0.0004, 1.0], {"reward_first_quarter_mean": 0.0, "reward_improved": True, "reward_change_pct": None}),
    ([1, 1, 2, 2, 3, 3, 4, 4], {"reward_first_quarter_mean": 1.0, "reward_last_quarter_mean": 4.0}),
])
def test_training_summary_reward_trend(agent, skill, telemetry, means, expected):
    tutor = SkillTutorCore(agent, skill, None)
    tutor.episode_reward_means.extend(means)
    tutor._emit_training_summary("walk", "Skill", 2, 3, 12.3456)
    data = telemetry[0]["data"]
    assert data["total_time_s"] == 12.35 and "final_weight_fingerprint" not in data
    for key, value in expected.items():
        assert data.get(key) == value
    if not means:
        assert not any(k.startswith("reward_") for k in data)


def test_process_reward_mean_warnings(agent, skill, caplog):
    tutor = SkillTutorCore(agent, skill, None)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        tutor.process_reward_mean(-999.9)
        tutor.process_reward_mean(-1000)
        for _ in range(19):
            tutor.process_reward_mean(5.0)
    messages = [r.getMessage() for r in caplog.records]
    assert messages.count("Mean reward is very negative, consider a different reward function") == 1
    assert "Mean reward is not improving, consider a different reward function" not in messages  # NaN p-value
    tutor.process_reward_mean(5.1)
    assert len(tutor.episode_reward_means) == 22


def test_first_cycle_diagnostics(agent, skill, telemetry):
    tutor = SkillTutorCore(agent, skill, None)
    tutor._emit_first_cycle_diagnostics({"hist_stats": {"episode_reward": [1.0, 3.0]}}, "walk", "Skill")
    data = telemetry[0]["data"]
    assert list(data) == ["skill_name", "skill_type", "reward_mean", "reward_min", "reward_max", "reward_std",
                          "episodes_this_iter", "episode_len_mean", "normalizer_fingerprint"]
    assert data["reward_std"] == 1.0 and data["normalizer_fingerprint"] is None


# --------------------------------------------------------- checkpoint save ---
def test_skill_named_like_part_of_the_root_gets_its_own_folder(agent, tmp_path):
    """'vex' occurs in the root ".../vexor" but is not its folder."""
    root = tmp_path / "vexor"
    skills = [Skill(n, checkpoint_uri=str(root)) for n in ("vex", "or")]
    saved = []
    for s in skills:
        tutor = Tutor(agent, s, None)
        tutor.algo = tutor.prepared
        tutor.export_algo()
        tutor.export_algo()
        saved.append(tutor.prepared.saved)
    assert saved == [[str(root / "vex")] * 2, [str(root / "or")] * 2]
    assert skills[0].get_checkpoint_uri() == str(root / "vex")
    assert core._should_restore_from_checkpoint(skills[0].get_checkpoint_uri()) is True


def test_checkpoint_roots_are_private(agent, tmp_path):
    root = tmp_path / "shared"
    tutor = Tutor(agent, Skill("walk", checkpoint_uri=str(root)), None)
    tutor.algo = tutor.prepared
    tutor.export_algo()
    assert os.stat(root).st_mode & 0o777 == 0o700
    assert os.stat(root / "walk").st_mode & 0o777 == 0o700

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    link = tmp_path / "link"
    link.symlink_to(elsewhere)
    planted = Tutor(agent, Skill("walk", checkpoint_uri=str(link)), None)
    planted.algo = planted.prepared
    with pytest.raises(RuntimeError, match="symbolic link"):
        planted.export_algo()
    assert planted.prepared.saved == []

    coordinated = Tutor(agent, SkillCoordinatedSet("team", checkpoint_uri=str(tmp_path / "team")), None)
    coordinated.algo = coordinated.prepared
    coordinated.export_algo()
    assert coordinated.prepared.saved == [str(tmp_path / "team")]


@pytest.mark.parametrize("skill_cls", [Skill, SkillCoordinatedSet])
def test_checkpoint_location_of_none_is_refused(agent, tmp_path, monkeypatch, skill_cls):
    """No location given is an error, not a folder named "None" where the process runs."""
    monkeypatch.chdir(tmp_path)
    tutor = Tutor(agent, skill_cls("walk"), None)
    tutor.algo = tutor.prepared
    with pytest.raises(TypeError, match="checkpoint location of skill 'walk' must be str, not NoneType"):
        tutor.export_algo()
    assert tutor.prepared.saved == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("uri, restore", [
    (None, False), ("", False), ("/tmp/vexor", False), ("/tmp/vexor///", False), ("/tmp/vexor/walk", True),
    ("/TMP/vexor", True), ("///", True),
])
def test_restore_decision(uri, restore):
    assert core._should_restore_from_checkpoint(uri) is restore


def test_process_not_provided_values(agent, skill):
    from ray.rllib.utils.from_config import NotProvided
    from vexor_core.config.trainer_config import LearningConfig

    cfg = LearningConfig(train_batch_size=512, grad_clip=None, gamma=None, learning_rate=0)
    assert core.process_not_provided_values(cfg) is cfg
    assert cfg.gamma is NotProvided and cfg.grad_clip is NotProvided and cfg.train_batch_size_per_learner is NotProvided
    assert cfg.train_batch_size == 512 and cfg.learning_rate == 0
    other = LearningConfig(train_batch_size_per_learner=None)
    SkillTutorCore(agent, skill, None).process_not_provided_values(other)
    assert other.train_batch_size_per_learner is None


# ------------------------------------------------------------ normalisers ---
def _sensor(name, mean, var, eps, normalize=True):
    s = NormalizeSensor(name, normalize=normalize)
    s.normalizer.obs_rms.mean, s.normalizer.obs_rms.var, s.normalizer.obs_rms.epsilon = mean, var, eps
    return s


def test_normaliser_fingerprint():
    assert core._compute_normalizer_fingerprint([]) is None
    bare = NormalizeSensor("b", with_normalizer=False)
    fp = core._compute_normalizer_fingerprint([bare])
    assert fp["sensor_count"] == 1 and len(fp["hash"]) == 12
    import hashlib
    assert fp["hash"] == hashlib.md5(b'[{"name": "b", "normalizer": null}]').hexdigest()[:12]
    a = _sensor("a", np.arange(12.0), np.ones(12), 1e-8)
    b = _sensor("a", np.append(np.arange(10.0), [99.0, 99.0]), np.ones(12), 1e-8)
    assert core._compute_normalizer_fingerprint([a])["hash"] == core._compute_normalizer_fingerprint([b])["hash"]
    assert (core._compute_normalizer_fingerprint([a, bare])["hash"]
            != core._compute_normalizer_fingerprint([bare, a])["hash"])
    with pytest.raises(TypeError):
        core._compute_normalizer_fingerprint((a,))


def test_normaliser_averaging():
    a = _sensor("a", np.array([0.0, 2.0]), np.array([1.0, 1.0]), 1e-8)
    a2 = _sensor("a", np.array([2.0, 4.0]), np.array([3.0, 5.0]), 3e-8)
    b = _sensor("b", 1.0, 1.0, 1.0, normalize=False)
    b2 = _sensor("b", 3.0, 3.0, 3.0, normalize=False)
    out = core.average_sensor_normalization([[[a, b], [a2, b2]]])
    assert out == [a, b]
    np.testing.assert_allclose(a.normalizer.obs_rms.mean, [1.0, 3.0])
    np.testing.assert_allclose(a.normalizer.obs_rms.var, [2.0, 3.0])
    assert math.isclose(a.normalizer.obs_rms.epsilon, 2e-8)
    assert b.normalizer.obs_rms.mean == 1.0 and a2.normalizer.obs_rms.mean.tolist() == [2.0, 4.0]
    with pytest.raises(ValueError, match="Sensor 'c' does not have a normalizer set."):
        core.average_normalization([_sensor("c", 1.0, 1.0, 1.0), NormalizeSensor("c", with_normalizer=False)])


# ------------------------------------------------- with a real algorithm ---
class CartPoleTutor(SkillTutorCore):
    """A minimal concrete tutor around RLlib's PPO on CartPole."""

    def init(self):
        from vexor_train.trainer.algorithm_setup import VexorPPOConfig

        algo = (VexorPPOConfig().environment("CartPole-v1").framework("torch")
                .experimental(_enable_new_api_stack=True)
                .rollouts(num_rollout_workers=0)
                .training(train_batch_size=64, sgd_minibatch_size=32, num_sgd_iter=1, model={"fcnet_hiddens": [8]})
                .reporting(min_sample_timesteps_per_iteration=0)
                .debugging(log_level="ERROR", seed=0)
                .build())
        self._emit_algo_init_telemetry(algo)
        return algo

    def export(self):
        self.export_algo()


def test_real_run_trains_reports_and_saves(ray_session, tmp_path, telemetry):
    skill = Skill("balance", checkpoint_uri=str(tmp_path / "root"))
    tutor = CartPoleTutor(Agent("bot", skills=[skill]), skill, None)
    try:
        tutor.train(2)
        # (the algorithm's own step reports aside)
        telemetry[:] = [r for r in telemetry if r["category_sub"] != "training-step-diagnostics"]
        assert subs(telemetry) == [
            "algo-initialized", "training-start", "first-cycle-diagnostics", "training-health",
            "skill-training-cycle", "training-health", "skill-training-cycle", "training-summary", "algo-teardown"]
        by_sub = {r["category_sub"]: r["data"] for r in telemetry}
        init = by_sub["algo-initialized"]
        assert init["algo_info"]["algo_class"] == "VexorPPO" and init["worker_info"]["num_remote_workers"] == 0
        assert init["worker_info"]["remote_worker_pids"] == []
        health = by_sub["training-health"]
        assert health["cycle"] == 1 and health["steps_sampled"] >= 128
        assert math.isfinite(health["total_loss"])
        teardown = by_sub["algo-teardown"]
        assert teardown["algo_alive"] is True and teardown["local_worker_pid"] == os.getpid()
        assert teardown["final_counters"]["num_env_steps_sampled"] >= 128
        summary = by_sub["training-summary"]
        assert summary["cycles_completed"] == 2 and "weight_digest" in summary["final_weight_fingerprint"]
        cycle = [r["data"] for r in telemetry if r["category_sub"] == "skill-training-cycle"][-1]
        config = cycle["result"]["config"]
        assert cycle["cycle"] == 1 and "env_setup" not in config
        assert all(config[k] is None for k in ("env_config", "env_task_fn", "torch_compile_learner_what_to_compile",
                                               "sample_collector", "policy_mapping_fn", "callbacks"))
        assert cycle["result"]["env_success_rates"] == []
        saved = tmp_path / "root" / "balance"
        assert skill.get_checkpoint_uri() == str(saved) and (saved / "rllib_checkpoint.json").exists()
        assert tutor.is_running is False and skill.done_training is False
    finally:
        tutor.algo.stop()


def test_lifecycle_probes_record_failures_inside_the_event(agent, skill, telemetry, caplog):
    class NoWorkers:
        config = types.SimpleNamespace(num_sgd_iter=3)  # the other settings are missing

    tutor = SkillTutorCore(agent, skill, None)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        tutor._emit_algo_init_telemetry(NoWorkers())
    data = telemetry[0]["data"]
    assert list(data["algo_info"])[2:] == ["new_api_stack", "num_learner_workers", "num_gpus_per_learner_worker",
                                           "train_batch_size", "sgd_minibatch_size", "num_sgd_iter"]
    assert data["algo_info"]["num_sgd_iter"] == 3 and data["algo_info"]["train_batch_size"] is None
    assert list(data["worker_info"]) == ["error"] and data["learner_info"] == {"has_learner_group": False}
    assert caplog.records[-1].getMessage().endswith("| remote_workers=None | learner_group=False")

    class BrokenRemote(FakeAlgo):
        def __init__(self):
            super().__init__()

            def fail(fn, local_worker=True):
                raise RuntimeError("worker gone")

            self.workers.foreach_worker = fail

    telemetry.clear()
    tutor.algo = BrokenRemote()
    tutor._emit_algo_teardown_telemetry()
    data = telemetry[0]["data"]
    assert list(data)[:8] == ["skill_name", "skill_type", "algo_alive", "final_weight_fingerprint", "algo_object_id",
                              "final_counters", "workers_still_alive", "num_remote_workers"]
    assert data["workers_still_alive"] is False and data["worker_check_error"] == "worker gone"
    assert data["learner_group_alive"] is False
    telemetry.clear()
    tutor.algo = None
    tutor._emit_algo_teardown_telemetry()
    assert telemetry[0]["data"] == {"skill_name": "walk", "skill_type": "Skill", "algo_alive": False}


@pytest.mark.parametrize("recent, warns", [
    ([0.1, -0.2, 0.3, -0.1, 0.0, 0.2, -0.3, 0.1, -0.1, 0.05], True),   # no better than before
    ([50.0, 51.0, 52.0, 53.0, 54.0, 55.0, 56.0, 57.0, 58.0, 59.0], False),
])
def test_reward_trend_t_test(agent, skill, caplog, recent, warns):
    tutor = SkillTutorCore(agent, skill, None)
    prior = [0.2, -0.2, 0.1, -0.1, 0.0, 0.3, -0.3, 0.05, -0.05, 0.1, -0.1]
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        for mean in prior + recent[:-1]:
            tutor.process_reward_mean(mean)
        assert caplog.records == []  # 20 means: no test yet
        tutor.process_reward_mean(recent[-1])
    assert [r.getMessage() for r in caplog.records] == (
        ["Mean reward is not improving, consider a different reward function"] if warns else [])
