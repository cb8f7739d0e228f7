"""The coordinated tutors: multi-agent PPO of a coordinated set and of a
population, export of the checkpoint and of one ONNX model per child, the
population's policy mapping and the per-child reward lines."""
import logging
import math
import os
import pathlib
import sys
import types

import gymnasium as gym
import numpy as np
import pytest
import ray.cloudpickle

from vexor_core.agent.agent import Agent
from vexor_core.agent.skill.skill import Skill
from vexor_core.agent.skill.skill_coordinated import Population, SkillCoordinatedPopulation, SkillCoordinatedSet
from vexor_core.config.trainer_config import TrainerConfig
from vexor_train.trainer.skill_tutor_coordinated_population import SkillTutorCoordinatedPopulation
from vexor_train.trainer.skill_tutor_coordinated_set import SkillTutorCoordinatedSet

from harness import tutor_envs
from harness.coordinated import small_settings

# Remote rollout workers do not see the tests folder.
ray.cloudpickle.register_pickle_by_value(tutor_envs)

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


@pytest.fixture
def zantrel(ray_session):
    """The training environment name, served by the test's team environment."""
    from ray.tune.registry import register_env

    register_env("zantrel", tutor_envs.make_env)
    return "zantrel"


@pytest.fixture
def team(tmp_path):
    kids = [Skill(n, action_space=gym.spaces.Discrete(tutor_envs.N_ACTIONS), checkpoint_uri=str(tmp_path / n))
            for n in ("left", "right")]
    team = SkillCoordinatedSet("team", skills=["left", "right"], checkpoint_uri=str(tmp_path / "team"))
    team.skill_config = small_settings()
    return Agent("duo", skills=kids + [team]), team


def cycle_results(records):
    return [r["data"]["result"] for r in records if r["category_sub"] == "skill-training-cycle"]


def assert_finite_losses(result, policies):
    learner = result["info"]["learner"]
    for pid in policies:
        for key in ("total_loss", "policy_loss", "vf_loss"):
            assert math.isfinite(learner[pid][key]), (pid, key)


def run_onnx(path):
    import onnxruntime

    session = onnxruntime.InferenceSession(str(path))
    feeds = {}
    for i in session.get_inputs():
        shape = [d if isinstance(d, int) else 1 for d in i.shape]
        dtype = np.float64 if "double" in i.type else np.float32
        feeds[i.name] = np.ones(shape, dtype=dtype)
    return dict(zip([o.name for o in session.get_outputs()], session.run(None, feeds)))


def test_set_trains_saves_and_exports_one_model_per_child(zantrel, team, tmp_path, telemetry, caplog):
    agent, skill = team
    tutor = SkillTutorCoordinatedSet(agent, skill, None)
    try:
        with caplog.at_level(logging.INFO, logger="vexor_train.trainer.skill_tutor_coordinated_set"):
            tutor.train(2)
        results = cycle_results(telemetry)
        assert len(results) == 2
        for result in results:
            assert_finite_losses(result, ["left", "right"])

        config = tutor.algo.config
        assert set(config.policies) == {"left", "right"} and list(config.policies_to_train) == ["left", "right"]
        # the driver asks for no GPU although a CPU count is set per worker
        assert config.num_gpus == 0
        # no learner workers and no rollout workers: the one learner takes the whole batch
        assert config.train_batch_size_per_learner == 64
        # a per-learner batch below PPO's default minibatch is trained as one minibatch
        assert config.sgd_minibatch_size == 64
        assert config.rollout_fragment_length == "auto"
        assert config.env_config["zantrel"]["skill"].get_name() == "team"
        assert config.policy_mapping_fn("left", None) == "left"

        lines = [r.getMessage() for r in caplog.records if "] Training (" in r.getMessage()]
        assert [line.split("]")[1] for line in lines] == ["[left", "[right"] * 2
        assert lines[0].startswith("[SkillCoordinatedSet][left] Training (1/2): Δt: ")
        assert lines[-1].startswith("[SkillCoordinatedSet][right] Training (2/2): ")

        # the checkpoint lies at the coordinated skill's own location
        assert skill.get_checkpoint_uri() == str(tmp_path / "team")
        assert (tmp_path / "team" / "rllib_checkpoint.json").exists()
        assert not list(tmp_path.glob("*/policies/*/*.onnx"))

        # ONNX models land in per-policy folders that did not exist before
        for name in ("left", "right"):
            (tmp_path / name).mkdir()
        telemetry.clear()
        tutor.export_to_onnx()
        for name in ("left", "right"):
            model = tmp_path / name / "policies" / name / f"{name}.onnx"
            assert model.exists() and not (tmp_path / name / f"{name}.onnx").exists()
            outputs = run_onnx(model)
            assert outputs["action_dist_inputs"].shape == (1, tutor_envs.N_ACTIONS)
            assert np.isfinite(outputs["vf_preds"]).all()
        exports = [r for r in telemetry if r["category_sub"] == "onnx-export"]
        assert [e["data"] for e in exports] == [
            {"skill_name": n, "onnx_path": str(tmp_path / n / "policies" / n / f"{n}.onnx"), "onnx_file_hash": None}
            for n in ("left", "right")]
        tutor.export_to_onnx()  # a second export replaces the models
        assert len([r for r in telemetry if r["category_sub"] == "onnx-export"]) == 4
        trained = tutor.algo.get_weights()
    finally:
        tutor.algo.stop()

    # an explicit location holding that checkpoint is restored by the next tutor
    telemetry.clear()
    again = SkillTutorCoordinatedSet(agent, skill, TrainerConfig())
    with caplog.at_level(logging.INFO):
        algo = again.init()
    try:
        messages = [r.getMessage() for r in caplog.records]
        assert f"Checkpoint exists {tmp_path / 'team'}" in messages
        assert "[SkillCoordinatedSet][team] Found checkpoint, continuing training..." in messages
        assert algo.iteration == 2
        restored = algo.get_weights()
        for pid in ("left", "right"):
            for key, value in trained[pid].items():
                np.testing.assert_array_equal(np.asarray(restored[pid][key]), np.asarray(value))
    finally:
        algo.stop()


def test_population_trains_one_policy_per_population(zantrel, tmp_path, telemetry):
    walkers = Population("walker", "stride", amount=2)
    runners = Population("runner", "stride", amount=1)
    stride = Skill("stride", action_space=gym.spaces.Discrete(tutor_envs.N_ACTIONS))
    skill = SkillCoordinatedPopulation("crowd", populations=[walkers, runners],
                                       checkpoint_uri=str(tmp_path / "crowd"))
    skill.skill_config = small_settings(workers=1)
    trainer = TrainerConfig()
    trainer.flags.deterministic_training = True
    tutor = SkillTutorCoordinatedPopulation(Agent("crowd", skills=[stride, skill]), skill, trainer)
    try:
        tutor.train(2)
        assert tutor.policies_to_train == ["walker", "runner"]
        config = tutor.algo.config
        assert config.seed == 1706 and config.num_gpus == 0 and config.train_batch_size_per_learner == 64
        results = cycle_results(telemetry)
        assert len(results) == 2
        for result in results:
            assert_finite_losses(result, ["walker", "runner"])
            # members of a population share their population's policy (3 agents, 2 policies)
            assert set(result["policy_reward_mean"]) == {"walker", "runner"}
        assert results[-1]["env_success_rates"] and len(results[-1]["env_success_rates"]) == 1
        assert (tmp_path / "crowd" / "rllib_checkpoint.json").exists()
    finally:
        tutor.algo.stop()


@pytest.mark.parametrize("agent_id, policy", [
    ("walker-3", "walker"), ("runner-0", "runner"), ("runner", "runner"), ("jumper-1", "walker"),
    ("walker-2-b", "walker"), ("", "walker"), ("-5", "walker"), ("Walker-1", "walker"),
])
def test_population_policy_mapping(team, agent_id, policy):
    agent, _ = team
    tutor = SkillTutorCoordinatedPopulation(agent, SkillCoordinatedPopulation("crowd"), None)
    with pytest.raises(IndexError):
        tutor.policy_map_fn("walker-1", None)
    tutor.policies_to_train = ["walker", "runner"]
    assert tutor.policy_map_fn(agent_id, None, worker=object()) == policy


@pytest.mark.parametrize("result, lines", [
    ({"policy_reward_mean": {"p1": 1.25, "p2": 2.0}, "policy_reward_max": {"p1": 3, "p2": 4},
      "policy_reward_min": {"p1": 0.0, "p2": -1}, "episodes_this_iter": 7, "episode_len_mean": 12.5},
     ["[K][a] Training (1/10): Δt: 3.0s | Reward Mean: 1.25 | Max: 3 | Min: 0.0 | Episode Count: 7 | Length Mean: 12.5",
      "[K][b] Training (1/10): Δt: 3.0s | Reward Mean: 2.0 | Max: 4 | Min: -1 | Episode Count: 7 | Length Mean: 12.5"]),
    ({"policy_reward_mean": {"p1": 1.0}, "policy_reward_max": {"p1": 2.0}, "policy_reward_min": {"p1": 0.5}},
     ["[K][a] Training (1/10): Δt: 3.0s | Reward Mean: 1.0 | Max: 2.0 | Min: 0.5 | "
      "Episode Count: [None, None, None] | Length Mean: [None, None, None]"]),
    ({"policy_reward_mean": {}, "policy_reward_max": {}, "policy_reward_min": {}}, []),
    ({}, ["[K][%s] Training (1/10): Δt: 3.0s | Reward Mean: None | Max: None | Min: None | "
          "Episode Count: [None, None, None] | Length Mean: [None, None, None]" % n for n in "abc"]),
], ids=["two-policies", "fewer-policies", "empty", "nothing"])
def test_reward_lines_per_child(team, caplog, result, lines):
    agent, _ = team
    group = SkillCoordinatedSet("g", skills=["a", "b", "c"])
    tutor = SkillTutorCoordinatedSet(agent, group, None)
    with caplog.at_level(logging.INFO, logger="vexor_train.trainer.skill_tutor_coordinated_set"):
        tutor._print_reward_skill(result, "K", "g", 10, 0, 3.0)
    assert [r.getMessage() for r in caplog.records] == lines


def test_population_reward_lines_name_the_populations(team, caplog):
    agent, _ = team
    crowd = SkillCoordinatedPopulation("crowd", populations=[Population("walker", "s", 2), Population(7, "s", 1)])
    tutor = SkillTutorCoordinatedPopulation(agent, crowd, None)
    result = {"policy_reward_mean": {"x": 1.0, "y": 2.0}, "policy_reward_max": {"x": 1.0, "y": 2.0},
              "policy_reward_min": {"x": 1.0, "y": 2.0}, "episodes_this_iter": 1, "episode_len_mean": 1.0}
    with caplog.at_level(logging.INFO, logger="vexor_train.trainer.skill_tutor_coordinated_population"):
        tutor._print_reward_skill(result, "SkillCoordinatedPopulation", "crowd", 2, 1, 0.5)
    assert [r.getMessage().split(" Training")[0] for r in caplog.records] == [
        "[SkillCoordinatedPopulation][walker]", "[SkillCoordinatedPopulation][7]"]


def test_export_to_onnx_needs_a_list_of_children(team):
    agent, _ = team

    class Odd(SkillCoordinatedSet):
        def get_skills(self):
            return ("a",)

    tutor = SkillTutorCoordinatedSet(agent, Odd("odd"), None)
    with pytest.raises(TypeError):
        tutor.export_to_onnx()
    assert SkillTutorCoordinatedSet(agent, SkillCoordinatedSet("none"), None).export_to_onnx() is None


@pytest.mark.parametrize("tutor_cls", [SkillTutorCoordinatedSet, SkillTutorCoordinatedPopulation])
def test_child_without_a_location_is_refused_before_any_export(tmp_path, monkeypatch, tutor_cls):
    """A location of None is an error, not a folder named "None" where the process runs."""
    monkeypatch.chdir(tmp_path)
    kids = [Skill("left", checkpoint_uri=str(tmp_path / "left")), Skill("right")]
    team = SkillCoordinatedSet("team", skills=kids, checkpoint_uri=str(tmp_path / "team"))
    tutor = tutor_cls(Agent("duo", skills=kids + [team]), team, None)
    exported = []
    tutor.algo = types.SimpleNamespace(get_policy=lambda policy_id: exported.append(policy_id))
    # the module's own name is what the export calls
    monkeypatch.setattr(sys.modules[tutor_cls.__module__], "export_policy_and_skill_to_onnx", _write_model)
    with pytest.raises(TypeError, match="checkpoint location of skill 'right' must be str, not NoneType"):
        tutor.export_to_onnx()
    assert exported == ["left"]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["left"]


async def _write_model(policy, skill, agent):
    path = pathlib.Path(skill.get_checkpoint_uri()) / f"{skill.get_name()}.onnx"
    path.write_bytes(b"model")


class Recorded:
    """A built algorithm stand-in: keeps the settings it was built from."""

    def __init__(self, config, fail_restore=False):
        self.config, self.fail_restore, self.restored = config, fail_restore, []

    def restore(self, path):
        if self.fail_restore:
            raise ValueError("not a checkpoint")
        self.restored.append(path)


@pytest.fixture
def built(monkeypatch):
    """Settings are assembled for real; build() hands back a Recorded."""
    from vexor_train.trainer import skill_tutor_coordinated_population as pop_mod
    from vexor_train.trainer import skill_tutor_coordinated_set as set_mod
    from vexor_train.trainer.algorithm_setup import VexorPPOConfig

    box = {"fail_restore": False}

    class Config(VexorPPOConfig):
        def build(self, *args, **kwargs):
            self.debugging_calls = getattr(self, "debugging_calls", 0)
            return Recorded(self, box["fail_restore"])

        def debugging(self, **kwargs):
            out = super().debugging(**kwargs)
            out.debugging_calls = getattr(out, "debugging_calls", 0) + 1
            return out

    for mod in (set_mod, pop_mod):
        monkeypatch.setattr(mod, "VexorPPOConfig", Config)
    return box


@pytest.mark.parametrize("learners, workers, batch, fragment, per_learner, minibatch, rollout", [
    (2, 0, 4001, 50, 2000, 128, 50),
    (-1, 4, 300, None, 300, 128, "auto"),
    (None, 3, 100, 0, 100, 100, "auto"),
])
def test_set_settings_from_the_skill(team, built, learners, workers, batch, fragment, per_learner, minibatch,
                                     rollout):
    agent, skill = team
    skill.skill_config.resources.learner_workers = learners
    skill.skill_config.resources.workers = workers
    skill.skill_config.resources.rollout_fragment_length = fragment
    skill.skill_config.learning.train_batch_size = batch
    tutor = SkillTutorCoordinatedSet(agent, skill, None)
    config = tutor.init().config
    assert config.train_batch_size_per_learner == per_learner and config.sgd_minibatch_size == minibatch
    assert config.rollout_fragment_length == rollout and config.num_rollout_workers == workers
    assert config.num_gpus == 0
    assert tutor.config.resources.learner_workers == learners


@pytest.mark.parametrize("seed, deterministic, expected", [(None, True, 1706), (7, False, 7), (None, False, None)])
def test_seed(team, built, seed, deterministic, expected):
    agent, skill = team
    trainer = TrainerConfig()
    trainer.flags.seed, trainer.flags.deterministic_training = seed, deterministic
    config = SkillTutorCoordinatedSet(agent, skill, trainer).init().config
    assert config.seed == expected and config.debugging_calls == (0 if expected is None else 1)


@pytest.mark.parametrize("location, exists, fail, messages", [
    ("/tmp/vexor", True, False, []),
    ("given", True, True, ["Checkpoint exists {p}", "[SkillCoordinatedSet][team] Found checkpoint, continuing training...",
                           "[SkillCoordinatedSet][team] Could not restore checkpoint. Starting from scratch. Looked in "
                           "'{p}', the folder a checkpoint of skill 'team' is saved in."]),
    ("given", False, False, ["[SkillCoordinatedSet][team] Skill checkpoint exists, but directory does not exist. "
                             "Starting from scratch. Looked in '{p}', the folder a checkpoint of skill 'team' is "
                             "saved in."]),
], ids=["default-root", "restore-fails", "missing"])
def test_restore_decision_of_init(team, built, tmp_path, caplog, location, exists, fail, messages):
    agent, skill = team
    path = location if location.startswith("/") else str(tmp_path / location)
    if exists and not location.startswith("/"):
        os.makedirs(path)
    skill.set_checkpoint_uri(path)
    built["fail_restore"] = fail
    with caplog.at_level(logging.INFO, logger="vexor_train.trainer.skill_tutor_coordinated_set"):
        algo = SkillTutorCoordinatedSet(agent, skill, None).init()
    assert [r.getMessage() for r in caplog.records] == [m.format(p=path) for m in messages]
    assert algo.restored == []


def test_population_settings(built):
    crowd = SkillCoordinatedPopulation("crowd", populations=[Population("a", "s", 3), Population("b", "s", 2),
                                                             Population("a", "s", 1)])
    crowd.skill_config = small_settings(workers=4, batch=500)
    crowd.skill_config.resources.learner_workers = 0
    tutor = SkillTutorCoordinatedPopulation(Agent("x", skills=[Skill("s"), crowd]), crowd, None)
    config = tutor.init().config
    assert list(config.policies) == ["a", "b"] and tutor.policies_to_train == ["a", "b"]
    assert config.train_batch_size_per_learner == 500
    assert config.policy_mapping_fn("b-2", None) == "b"
