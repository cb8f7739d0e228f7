"""SkillTutor: the PPO assembly from the skill's settings, the restore
decision and its events, the per-cycle report, and the export of a real
algorithm (checkpoint and ONNX policy)."""
import hashlib
import json
import logging
import os
import time

import numpy as np
import pytest
import types
import ray
from ray.rllib.algorithms.ppo.ppo import PPOConfig

from vexor_core.agent.agent import Agent
from vexor_core.config.trainer_config import TrainerConfig
from vexor_core.singletons.telemetry_historian import telemetry_historian
from vexor_train.trainer import skill_tutor as module
from vexor_train.trainer.skill_tutor import SkillTutor

LOGGER = "vexor_train.trainer.skill_tutor"
AGENT_FILE = "examples/agents/grid_agent.json"


def grid_agent():
    with open(AGENT_FILE) as f:
        agent = Agent.from_json(json.load(f))
    skill = agent.get_top_skill()
    skill.skill_config.model.fc_layers = [16]
    skill.skill_config.learning.train_batch_size = 128
    return agent, skill


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


def events(records, category="skill-tutor"):
    return [(r["category_sub"], r["data"]) for r in records if r["category"] == category]


# --------------------------------------------------------- per-cycle report

@pytest.fixture
def tutor():
    agent, skill = grid_agent()
    return SkillTutor(agent, skill, None)


FULL = {"hist_stats": {"episode_reward": [1.0, 2.0]}, "episode_reward_mean": 1.23456, "episode_reward_max": 2,
        "episode_reward_min": -0.5, "episodes_this_iter": 8, "episode_len_mean": 57.1234,
        "env_success_rates": [0.5, 0.33333, 1.0]}


@pytest.mark.parametrize("results, args, expected", [
    (FULL, ("Skill", "pick", 10, 4, 12.346),
     "[pick][Skill] Training (5/10): Δt: 12.35s | Reward Mean: 1.235 | Max: 2.000 | Min: -0.500 | "
     "Episode Count: 8 | Length Mean: 57.12 | Success Rate: 0.5 0.333 1.0"),
    ({**FULL, "hist_stats": {"episode_reward": []}}, ("Skill", "pick", 10, 4, 12.346),
     "[Skill][pick] No episode results for (5/10). No episodes terminated in this training cycle"),
    ({"hist_stats": {"episode_reward": [3.0]}}, ("SkillSelector", "pick", 10, 0, 1.0),
     "[SkillSelector][pick] No episode results for (1/10). No episodes terminated in this training cycle"),
    ({}, ("Skill", "pick", 3, 2, 1.0),
     "[Skill][pick] No episode results for (3/3). No episodes terminated in this training cycle"),
    ({"hist_stats": {"episode_reward": [0, 0]}}, ("Skill", "pick", 10.9, 0.7, 1),
     "[pick][Skill] Training (1/10): Δt: 1.00s | Reward Mean: 0.000 | Max: 0.000 | Min: 0.000 | "
     "Episode Count: 0 | Length Mean: 0.00 | Success Rate: "),
])
def test_the_cycle_report_line(tutor, caplog, results, args, expected):
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert tutor._print_reward_skill(results, *args) is None
    assert lines(caplog)[0] == expected


SUCCESS_NOTE = ("[pick][Skill] Success Rate: one figure per rollout worker (none when the driver samples), each the "
                "percentage (0-100) of the episodes its environment began since the run started that met the "
                "skill's success criteria; a running figure over every cycle so far (early, untrained episodes "
                "included), not this cycle's alone.")


@pytest.mark.parametrize("results, cycle, noted", [
    (FULL, 0, True),  # the first cycle's line says what the figures are
    (FULL, 1, False),
    ({"hist_stats": {"episode_reward": []}}, 0, False),  # no success figures shown
])
def test_the_first_report_says_what_the_success_rate_measures(tutor, caplog, results, cycle, noted):
    caplog.set_level(logging.INFO, logger=LOGGER)
    tutor._print_reward_skill(results, "Skill", "pick", 10, cycle, 1.0)
    assert (SUCCESS_NOTE in lines(caplog)) is noted
    assert len(lines(caplog)) == (2 if noted else 1)


@pytest.mark.parametrize("args, name", [
    ((1, "pick", 10, 0, 1.0), "skill_type"),
    (("Skill", None, 10, 0, 1.0), "skill_name"),
    (("Skill", "pick", "10", 0, 1.0), "cycle_total"),
    (("Skill", "pick", 10, None, 1.0), "cycle_curr"),
    (("Skill", "pick", 10, 0, "fast"), "time_taken"),
])
def test_report_arguments_of_the_wrong_kind_are_refused_before_anything_is_read(tutor, caplog, args, name):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(TypeError, match=name):
        tutor._print_reward_skill("not even a dictionary", *args)
    assert lines(caplog) == []


def test_a_success_rate_that_is_not_a_number_fails_the_report_without_a_line(tutor, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(TypeError):
        tutor._print_reward_skill({**FULL, "env_success_rates": [0.5, None]}, "Skill", "pick", 10, 4, 1.0)
    assert lines(caplog) == []


# ------------------------------------------- assembly and restore decision

class StubAlgo:
    """What the tutor's builder returns instead of a real algorithm: records
    restore and stop; the restore may raise."""

    def __init__(self, config, restore_error=None):
        self.config = config
        self.restore_error = restore_error
        self.restored = []
        self.stopped = 0

    def restore(self, path):
        if self.restore_error:
            raise self.restore_error
        self.restored.append(path)

    def stop(self):
        self.stopped += 1


@pytest.fixture
def builder(monkeypatch):
    """Replaces the module's PPO builder by a recording one whose build()
    gives a StubAlgo; every builder step is RLlib's own."""
    record = {"calls": [], "built": [], "restore_error": None}

    class RecordingPPOConfig(PPOConfig):
        pass

    for step in ("experimental", "rollouts", "resources", "training", "rl_module", "environment", "framework",
                 "callbacks", "debugging"):
        def recorded(self, *args, _step=step, **kwargs):
            record["calls"].append((_step, args, kwargs))
            return getattr(PPOConfig, _step)(self, *args, **kwargs)
        setattr(RecordingPPOConfig, step, recorded)

    def build(self):
        record["calls"].append(("build", (), {}))
        algo = StubAlgo(self, record["restore_error"])
        record["built"].append(algo)
        return algo

    RecordingPPOConfig.build = build
    monkeypatch.setattr(module, "PPOConfig", RecordingPPOConfig)
    record["call"] = lambda name: [c for c in record["calls"] if c[0] == name]
    return record


def make_tutor(deterministic=False, seed=None, location=None, **resources):
    agent, skill = grid_agent()
    skill.set_checkpoint_uri(location)
    for key, value in resources.items():
        setattr(skill.skill_config.resources, key, value)
    config = TrainerConfig.model_validate({"flags": {"seed": seed, "deterministic_training": deterministic},
                                           "env": {"name": "grid"}})
    return SkillTutor(agent, skill, config)


@pytest.mark.parametrize("deterministic, seed, expected", [
    (True, None, 1706), (True, 0, 0), (False, None, None), (False, 7, 7)])
def test_the_seed_of_the_run(builder, telemetry, deterministic, seed, expected):
    make_tutor(deterministic, seed).init()
    debugging = builder["call"]("debugging")
    assert debugging == ([] if expected is None else [("debugging", (), {"seed": expected})])
    assert [c[0] for c in builder["calls"]][-1] == "build"


@pytest.mark.parametrize("fragment, expected", [(None, "auto"), (0, "auto"), (200, 200)])
def test_rollout_settings_and_no_rollout_time_out(builder, telemetry, fragment, expected):
    tutor = make_tutor(rollout_fragment_length=fragment, sample_timeout_s=30.0, workers=2, envs_per_worker=3)
    tutor.init()
    [(_, _, rollouts)] = builder["call"]("rollouts")
    assert rollouts == {"num_rollout_workers": 2, "num_envs_per_worker": 3, "remote_worker_envs": False,
                        "rollout_fragment_length": expected}


def test_the_driver_asks_for_no_gpu_whatever_the_worker_cpus(builder, telemetry):
    make_tutor(num_cpus_per_worker=3, num_gpus_per_worker=0).init()
    [(_, _, resources)] = builder["call"]("resources")
    assert resources["num_gpus"] == 0
    assert resources["num_cpus_per_worker"] == 3


def test_settings_are_taken_from_the_skill_when_init_runs(builder, telemetry):
    tutor = make_tutor()
    tutor.skill.skill_config.resources.workers = 5
    tutor.skill.skill_config.learning.gamma = 0.9
    tutor.skill.skill_config.learning.grad_clip = None
    algo = tutor.init()
    [(_, _, rollouts)] = builder["call"]("rollouts")
    [(_, _, training)] = builder["call"]("training")
    assert rollouts["num_rollout_workers"] == 5 and tutor.config.resources.workers == 5
    assert training["gamma"] == 0.9 and tutor.config.learning.gamma == 0.9
    assert training["model"] == {"_disable_preprocessor_api": True, "fcnet_hiddens": [16]}
    assert training["train_batch_size"] == 128
    # an unset value keeps RLlib's default
    assert algo.config.grad_clip == PPOConfig().grad_clip
    [(_, _, environment)] = builder["call"]("environment")
    client = environment["env_config"]["zantrel"]
    assert list(environment["env_config"]) == ["zantrel"]
    assert list(client) == ["skill", "id", "agent", "historian_moniker", "historian_topic", "trainer"]
    assert client["skill"] is tutor.skill and client["agent"] is tutor.agent
    assert client["trainer"] is tutor.trainer_config and client["id"] == "grid"
    assert environment["env"] == "zantrel"
    assert builder["call"]("callbacks")[0][1] == (module.VexorCallbacks,)
    assert builder["call"]("framework")[0][1] == ("torch",)


def checkpoint_events(records):
    return [(sub, data) for sub, data in events(records) if sub.startswith("checkpoint")]


def test_no_location_or_the_default_root_starts_from_scratch(builder, telemetry, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    for location in (None, "", "/tmp/vexor/"):
        telemetry.clear()
        make_tutor(location=location).init()
        (check_sub, check), none = checkpoint_events(telemetry)
        assert check_sub == "checkpoint-check"
        assert check["checkpoint_uri"] == location
        assert check["checkpoint_uri_truthy"] is bool(location)
        if not location:
            assert check["checkpoint_dir_exists"] == location and check["checkpoint_contents"] is None
        assert none == ("checkpoint-none", {"skill_name": "reach_target", "starting_from_scratch": True})
    assert all(not a.restored for a in builder["built"])
    assert lines(caplog) == []


def test_a_recorded_location_missing_on_disk(builder, telemetry, caplog, tmp_path):
    caplog.set_level(logging.INFO, logger=LOGGER)
    location = str(tmp_path / "gone")
    make_tutor(location=location).init()
    (_, check), missing = checkpoint_events(telemetry)
    assert check["checkpoint_dir_exists"] is False and check["checkpoint_contents"] is None
    assert missing == ("checkpoint-dir-missing", {"skill_name": "reach_target", "checkpoint_uri": location})
    assert lines(caplog, logging.WARNING) == [
        "[Skill][reach_target] Skill checkpoint exists, but directory does not exist. Starting from scratch. "
        f"Looked in '{location}'; a checkpoint of skill 'reach_target' is saved in '{location}/reach_target'."]


def test_a_restore_that_fails_keeps_the_fresh_algorithm(builder, telemetry, caplog, tmp_path):
    caplog.set_level(logging.INFO, logger=LOGGER)
    location = tmp_path / "a_file"
    location.write_text("not a checkpoint")
    builder["restore_error"] = ValueError("no checkpoint here")
    algo = make_tutor(location=str(location)).init()
    (_, check), failed = checkpoint_events(telemetry)
    assert check["checkpoint_dir_exists"] is True and check["checkpoint_contents"] == "error listing"
    assert failed == ("checkpoint-restore-failed",
                      {"skill_name": "reach_target", "checkpoint_uri": str(location), "error": "no checkpoint here"})
    assert algo is builder["built"][-1] and algo.stopped == 0
    assert lines(caplog) == [f"Checkpoint exists {location}", "[Skill][reach_target] Found checkpoint, continuing training...",
                             "[Skill][reach_target] Could not restore checkpoint. Starting from scratch. "
                             f"Looked in '{location}'; a checkpoint of skill 'reach_target' is saved in "
                             f"'{location}/reach_target'."]


def test_a_restore_from_a_folder(builder, telemetry, caplog, tmp_path):
    caplog.set_level(logging.INFO, logger=LOGGER)
    (tmp_path / "rllib_checkpoint.json").write_text("{}")
    algo = make_tutor(location=str(tmp_path)).init()
    (_, check), restored = checkpoint_events(telemetry)
    assert check["checkpoint_dir_exists"] is True and check["checkpoint_contents"] == ["rllib_checkpoint.json"]
    assert restored == ("checkpoint-restored",
                        {"skill_name": "reach_target", "checkpoint_uri": str(tmp_path), "restored": True})
    assert algo.restored == [str(tmp_path)]
    assert lines(caplog, logging.WARNING) == []


# A run saves into the skill's own folder below the location it was given
# (the location, "/", the skill's name, unless the location already ends in
# it); the next run, given the same location, restores from there.
@pytest.mark.parametrize("location, saved_in, restored_from", [
    ("ckpt", "ckpt/reach_target", "ckpt/reach_target"),  # an earlier run's save
    ("ckpt", "ckpt", "ckpt"),  # a checkpoint at the location itself comes first
    ("ckpt/reach_target", "ckpt/reach_target", "ckpt/reach_target"),
    ("ckpt", "ckpt/other_skill", "ckpt"),  # another skill's folder: the location as given
])
def test_the_restore_finds_the_checkpoint_a_run_saved(builder, telemetry, caplog, tmp_path, location, saved_in,
                                                      restored_from):
    caplog.set_level(logging.INFO, logger=LOGGER)
    (tmp_path / saved_in).mkdir(parents=True)
    (tmp_path / saved_in / "rllib_checkpoint.json").write_text("{}")
    algo = make_tutor(location=str(tmp_path / location)).init()
    assert algo.restored == [str(tmp_path / restored_from)]
    assert f"Checkpoint exists {tmp_path / restored_from}" in lines(caplog)
    (_, check), (sub, data) = checkpoint_events(telemetry)
    assert check["checkpoint_uri"] == data["checkpoint_uri"] == str(tmp_path / location)
    assert sub == "checkpoint-restored"


def failing_sink(monkeypatch, failing_sub):
    sent = []

    def sink(category=None, category_sub=None, data=None):
        if category_sub == failing_sub:
            raise ConnectionError(f"cannot send {category_sub}")
        sent.append(category_sub)

    monkeypatch.setattr(telemetry_historian, "sink", sink)
    return sent


def test_a_failing_success_event_is_not_reported_as_a_failed_restore(builder, monkeypatch, tmp_path):
    sent = failing_sink(monkeypatch, "checkpoint-restored")
    with pytest.raises(ConnectionError, match="cannot send checkpoint-restored"):
        make_tutor(location=str(tmp_path)).init()
    [algo] = builder["built"]
    assert algo.restored == [str(tmp_path)]
    assert "checkpoint-restore-failed" not in sent


@pytest.mark.parametrize("failing", ["checkpoint-check", "checkpoint-none"])
def test_an_error_after_the_build_stops_the_algorithm(builder, monkeypatch, failing):
    failing_sink(monkeypatch, failing)
    with pytest.raises(ConnectionError):
        make_tutor().init()
    [algo] = builder["built"]
    assert algo.stopped == 1


def test_a_location_of_the_wrong_kind_stops_the_algorithm(builder, telemetry):
    with pytest.raises(TypeError, match="checkpoint_uri"):
        make_tutor(location=42).init()
    assert builder["built"][0].stopped == 1


def test_the_module_historian_is_read_at_each_event(builder, monkeypatch):
    sent = []
    monkeypatch.setattr(module, "telemetry_historian",
                        types.SimpleNamespace(sink=lambda **kw: sent.append(kw["category_sub"])))
    make_tutor().init()
    assert sent == ["checkpoint-check", "checkpoint-none"]


def test_onnx_export_without_a_location_is_refused(tmp_path, monkeypatch):
    """No location is an error, not a folder named "None" where the process runs."""
    agent, skill = grid_agent()
    skill.set_checkpoint_uri(None)
    monkeypatch.chdir(tmp_path)
    tutor = SkillTutor(agent, skill, None)
    tutor.algo = types.SimpleNamespace(get_policy=lambda: pytest.fail("no policy is read"))
    with pytest.raises(TypeError, match="must be str, not NoneType"):
        tutor.export_to_onnx()
    assert list(tmp_path.iterdir()) == []


def test_errors_of_the_assembly_pass_unchanged_and_send_nothing(builder, telemetry):
    tutor = make_tutor()
    tutor.skill.skill_config.resources = None
    with pytest.raises(AttributeError, match="model_copy"):
        tutor.init()
    assert builder["built"] == [] and checkpoint_events(telemetry) == []


# ------------------------------------------------ a real algorithm exported

@pytest.fixture(scope="module")
def grid_env(ray_session):
    """The network manager (local grid simulators) and the environment steward."""
    from vexor_train.actor.sim_steward_actor import NetworkMgrActor
    from vexor_train.actor.stats_actor import StatsActor
    from vexor_train.env.env_steward import EnvSteward

    config = TrainerConfig.model_validate({"env": {"name": "grid", "init": {
        "sim": "vexor_examples.grid_local:GridLocalSim", "max_steps": 10}}, "max_sims": 8})
    network_mgr = NetworkMgrActor.create_actor(config)
    stats = StatsActor.get_or_create()
    EnvSteward("tutor-test", network_mgr)
    yield config
    ray.kill(network_mgr)
    del stats


def real_tutor(config, location, **resources):
    agent, skill = grid_agent()
    skill.set_checkpoint_uri(location)
    for key, value in resources.items():
        setattr(skill.skill_config.resources, key, value)
    return SkillTutor(agent, skill, config)


def policy_weights(algo):
    return {k: np.asarray(v) for k, v in algo.get_policy().get_weights().items()}


def test_export_writes_the_checkpoint_and_the_onnx_policy_then_a_restore_resumes(grid_env, telemetry, caplog,
                                                                                tmp_path):
    import onnxruntime as ort

    caplog.set_level(logging.DEBUG, logger=LOGGER)
    root = tmp_path / "runs"
    root.mkdir(mode=0o700)
    tutor = real_tutor(grid_env, str(root))
    with pytest.raises(Exception):
        tutor.export()  # no algorithm yet: nothing to export
    assert not any(sub == "onnx-export" for sub, _ in events(telemetry)) and list(root.iterdir()) == []

    tutor.algo = tutor.init()
    try:
        tutor.export()
        weights = policy_weights(tutor.algo)
    finally:
        tutor.algo.stop()
    folder = root / "reach_target"
    onnx_path = folder / "reach_target.onnx"
    assert tutor.skill.get_checkpoint_uri() == str(folder)
    assert (folder / "rllib_checkpoint.json").is_file() and onnx_path.is_file()
    [(_, export)] = [e for e in events(telemetry) if e[0] == "onnx-export"]
    assert export == {"skill_name": "reach_target", "onnx_path": str(onnx_path),
                      "onnx_file_hash": hashlib.sha256(onnx_path.read_bytes()).hexdigest()}
    assert f"Exported ONNX model to {folder}" in lines(caplog, logging.DEBUG)
    session = ort.InferenceSession(str(onnx_path), providers=["CPUExecutionProvider"])
    logits = session.run(["action_dist_inputs"], {"observation": np.zeros((1, 6), np.float32),
                                                  "action_mask": np.ones((1, 4), np.float64)})[0]
    assert logits.shape == (1, 4) and np.isfinite(logits).all()

    # a new tutor for the same skill location continues from that checkpoint
    telemetry.clear()
    again = real_tutor(grid_env, str(folder))
    algo = again.init()
    try:
        assert [sub for sub, _ in checkpoint_events(telemetry)] == ["checkpoint-check", "checkpoint-restored"]
        restored = policy_weights(algo)
    finally:
        algo.stop()
    assert restored.keys() == weights.keys()
    for name in weights:
        np.testing.assert_array_equal(restored[name], weights[name])


def test_step_counts_of_real_rollout_workers_reach_the_statistics_actor(grid_env, telemetry):
    """Each rollout worker runs the hooks: every finished episode adds its
    steps to the one named actor."""
    from vexor_train.actor.stats_actor import StatsActor

    tutor = real_tutor(grid_env, None, workers=1, rollout_fragment_length=64)
    algo = tutor.init()
    stats = StatsActor.get_or_create()
    read = lambda name: ray.get(stats.__ray_call__.remote(lambda self: self.metrics.get_metric(name, 0)))
    try:
        assert read("steps_to_collect") == algo.config.total_train_batch_size == 128
        ray.get(stats.set_steps_to_collect.remote(10 ** 9))  # no restart while counting
        ray.get(stats.reset.remote("steps_collected"))
        batches = []
        for _ in range(3):
            batches += algo.workers.foreach_worker(lambda w: w.sample(), local_worker=False)
    finally:
        algo.stop()
    rows = [b.policy_batches["default_policy"] if hasattr(b, "policy_batches") else b for b in batches]
    ended = np.concatenate([np.logical_or(r["terminateds"], r["truncateds"]) for r in rows])
    assert len(ended) == 3 * 64 and ended.any()
    finished_steps = int(np.flatnonzero(ended)[-1]) + 1  # steps of the episodes that ended
    deadline = time.time() + 20
    while read("steps_collected") != finished_steps and time.time() < deadline:
        time.sleep(0.1)
    assert read("steps_collected") == finished_steps
