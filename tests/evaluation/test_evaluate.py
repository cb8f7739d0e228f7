"""Evaluation: frames, recorded episodes, benchmark episodes and report,
post-processing into real files, and a benchmark file replayed."""
import asyncio
import json
import logging

import cv2
import numpy as np
import pytest
import torch

from harness.eval_sim import SENSOR_SPACE, SimPool
from harness.runner_agent import build_agent, fresh_policy
from vexor_core import spaces as vs
from vexor_core.agent.agent import Agent
from vexor_core.agent.scenario import Scenario
from vexor_core.config.postprocessing_config import (BenchmarkConfig, PostProcessingConfig, RecordConfig,
                                                     TrainerTargetConfig)
from vexor_core.networking.config.skill_runner_context import SkillRunnerContext
from vexor_train import gauge_sim_view
from vexor_train.config.step_facts import TeacherStepData
from vexor_train.evaluation import evaluate
from vexor_train.model import skill_net
from vexor_train.skill_runners import make_skill_runner

EXAMPLE_AGENT = "examples/agents/grid_agent.json"
TARGET = TrainerTargetConfig(protocol="local")
LOGGER = "vexor_train.evaluation.evaluate"


def make_policy(skill):
    """A TorchActionMask policy for the grid skill (position, target and their offset)."""
    return fresh_policy(skill, width=6, hidden=16)


@pytest.fixture
def agent(monkeypatch):
    """The example grid agent, with a teacher that scores the first step
    (taken before any action) and a float64 target offset."""
    torch.manual_seed(0)
    policies = {}

    def policy_for(skill, is_coordinated_population=False):
        # one policy per skill, shared by every runner, as a trained checkpoint would be
        if skill.get_name() not in policies:
            policies[skill.get_name()] = make_policy(skill)
        return policies[skill.get_name()]

    monkeypatch.setattr(skill_net, "create_model_from_skill", policy_for)
    with open(EXAMPLE_AGENT) as f:
        data = json.load(f)
    return Agent.from_json(data)


def context(agent, pool):
    return SkillRunnerContext(agent=agent, skill=agent.get_top_skill(), network_mgr=pool)


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelno == level)]


# ------------------------------------------------------------------ frames


def test_text_frame_draws_each_line_at_its_baseline():
    frame = evaluate.create_frame_from_obs("AAAA\nBBBB")
    assert frame.shape == (480, 640, 3) and frame.dtype == np.uint8
    lit_rows = np.nonzero(frame.any(axis=(1, 2)))[0]
    # glyphs sit just above their baselines (rows 50 and 70), starting at column 10
    assert 40 <= lit_rows.min() and lit_rows.max() <= 72
    assert frame[:, :10].max() == 0 and frame[35:51, 10:60].max() == 255 and frame[55:71, 10:60].max() == 255
    assert not evaluate.create_frame_from_obs("").any()
    many = evaluate.create_frame_from_obs("\n".join(["XXXX"] * 30))
    assert many.shape == (480, 640, 3)


def test_image_frame_is_bgr_and_others_pass_through():
    rgb = np.zeros((5, 7, 3), np.uint8)
    rgb[..., 0] = 9
    bgr = evaluate.create_frame_from_obs(rgb)
    assert bgr.shape == (5, 7, 3) and bgr[..., 2].max() == 9 and bgr[..., 0].max() == 0 and rgb[..., 0].max() == 9
    assert evaluate.create_frame_from_obs(None) is None
    with pytest.raises(cv2.error):
        evaluate.create_frame_from_obs(np.zeros((4, 4, 2), np.uint8))


# --------------------------------------------------------------- recording


def test_record_text_frames_and_release(agent, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    pool = SimPool(max_sims=1, terminates=False, max_steps=100)
    frames = evaluate.record(agent, pool, RecordConfig(max_frames=4), None, TARGET)
    assert len(frames) == 4 and all(f.shape == (480, 640, 3) for f in frames)
    assert messages(caplog, logging.INFO) == ["- Frame Height: 480", "- Frame Width: 640"]
    assert pool.released == ["sim-1"] and not pool.allocated
    assert evaluate.record(agent, pool, RecordConfig(max_frames=0), None, TARGET) == []
    assert pool.released == ["sim-1", "sim-2"]


def test_record_ends_on_truncation(agent):
    """A simulator that truncates after three steps is not stepped again."""
    pool = SimPool(terminates=False, max_steps=3)
    frames = evaluate.record(agent, pool, RecordConfig(max_frames=10), None, TARGET)
    assert len(frames) == 3 and pool.clients[0].steps_after_end == 0


def test_record_scenario_is_set(agent):
    pool = SimPool(render="rgb")
    scenario = Scenario("corner")
    frames = evaluate.record(agent, pool, RecordConfig(max_frames=2), scenario, TARGET)
    assert pool.clients[0].scenario is scenario and frames[0].shape == (40, 60, 3) and frames[0][..., 2].max() == 200


@pytest.mark.parametrize("render, error, message", [
    ("fail", AttributeError, "The simulator does not support rendering"),
    ("none", None, "Frame is not a numpy array, got <class 'NoneType'>"),
])
def test_record_render_failures_release_the_simulator(agent, caplog, render, error, message):
    pool = SimPool(render=render)
    if error:
        with pytest.raises(error, match=message):
            evaluate.record(agent, pool, RecordConfig(max_frames=2), None, TARGET)
    else:
        assert evaluate.record(agent, pool, RecordConfig(max_frames=2), None, TARGET) is None
        assert messages(caplog, logging.ERROR) == [message]
    assert pool.released == ["sim-1"]


def test_record_needs_a_target_before_any_simulator(agent):
    pool = SimPool()
    with pytest.raises(AttributeError):
        evaluate.record(agent, pool, RecordConfig(max_frames=2), None, None)
    assert pool.requests == []


# ------------------------------------------------------- benchmark episodes


def run_episode(agent, pool, **kwargs):
    return asyncio.run(evaluate.inference_episode_benchmark(context(agent, pool), target_config=TARGET, **kwargs))


def test_episode_records_each_step_and_ends_on_truncation(agent):
    pool = SimPool(terminates=False, max_steps=4)
    records = run_episode(agent, pool, benchmark_config=BenchmarkConfig(num_steps_per_episode=10))
    assert len(records) == 4 and all(type(r) is TeacherStepData for r in records)
    client = pool.clients[0]
    assert client.steps_after_end == 0
    # the state of each record is the observation the step was decided on
    for record, obs in zip(records, client.observations):
        assert record.state["position"] == tuple(obs["position"]) and record.state["target"] == tuple(obs["target"])
    assert records[0].top_selector_action is None and records[0].coordinated_reward is None
    assert agent.sim_sensor_space is not None and agent.get_top_skill().get_action_space() == agent.action_space
    assert pool.released == ["sim-1"]


def test_episode_limit_and_env_init(agent):
    pool = SimPool()
    env_init = {"seed": 3}
    assert run_episode(agent, pool, benchmark_config=BenchmarkConfig(num_steps_per_episode=0), env_init=env_init) == []
    assert pool.requests == [("local", {"seed": 3})] and pool.released == ["sim-1"]
    with pytest.raises(TypeError, match="env_init"):
        run_episode(agent, pool, env_init=[("seed", 3)])


def test_population_members_join_the_simulator_settings(monkeypatch):
    monkeypatch.setattr(skill_net, "create_model_from_skill", lambda skill, **_: fresh_policy(skill))
    grid_agent, pool = build_agent(), SimPool()
    limit = BenchmarkConfig(num_steps_per_episode=0)
    env_init = {"seed": 1, "drones": 9}
    swarm = SkillRunnerContext(agent=grid_agent, skill=grid_agent.get_node_by_name("swarm"), network_mgr=pool)
    asyncio.run(evaluate.inference_episode_benchmark(swarm, limit, None, TARGET, env_init))
    assert env_init == {"seed": 1, "drones": 2}  # the caller's dictionary, updated in place
    reach = SkillRunnerContext(agent=grid_agent, skill=grid_agent.get_node_by_name("reach"), network_mgr=pool)
    asyncio.run(evaluate.inference_episode_benchmark(reach, limit, None, TARGET))
    assert pool.requests == [("local", {"seed": 1, "drones": 2}), ("local", {})]
    # a selector chooses among its children: its action space is replaced accordingly
    pick = SkillRunnerContext(agent=grid_agent, skill=grid_agent.get_node_by_name("pick"), network_mgr=pool)
    asyncio.run(evaluate.inference_episode_benchmark(pick, limit, None, TARGET))
    assert grid_agent.get_node_by_name("pick").get_action_space() == vs.Discrete(2)
    assert grid_agent.action_space == vs.Discrete(4) and pool.released == ["sim-1", "sim-2", "sim-3"]


@pytest.mark.parametrize("name", ["make_skill_runner", "vexor_spaces", "SkillRunnerContext", "TeacherStepData"])
def test_the_module_names_are_read_at_each_call(agent, monkeypatch, name):
    """Replacing a module-level collaborator changes what the episode calls."""
    calls = []
    real = getattr(evaluate, name)
    if name == "make_skill_runner":
        async def replacement(config):
            calls.append(config)
            return await real(config=config)
        monkeypatch.setattr(evaluate, name, lambda config: replacement(config))
    elif name == "vexor_spaces":
        class Spaces:
            def __getattr__(self, attr):
                return getattr(real, attr)

            def convert_to_vexor_space(self, space):
                calls.append(space)
                return real.convert_to_vexor_space(space)
        monkeypatch.setattr(evaluate, name, Spaces())
    else:
        def replacement(*args, **kwargs):
            calls.append(kwargs)
            return real(*args, **kwargs)
        monkeypatch.setattr(evaluate, name, replacement)
    pool = SimPool(terminates=False, max_steps=100)
    config = BenchmarkConfig(num_episodes_per_scenario=1, num_steps_per_episode=2)
    report = evaluate.benchmark(agent, pool, config, TARGET)
    assert len(report["reach_target"]["scenario-0"]["episode-0"]) == 2
    assert calls, name


def test_failing_episode_still_releases_its_simulator(agent):
    pool = SimPool(max_sims=1)
    bad = BenchmarkConfig.model_construct(num_steps_per_episode="many")
    for _ in range(2):  # the second episode gets the pool's only simulator again
        with pytest.raises(TypeError):
            run_episode(agent, pool, benchmark_config=bad)
    assert pool.released == ["sim-1", "sim-2"]


# ----------------------------------------------------------- benchmark report


def test_benchmark_report_layout_and_statistics(agent):
    skill = agent.get_top_skill()
    skill.set_scenarios([Scenario("a", {"size": {"min": 1, "max": 3}}), Scenario("b")])
    pool = SimPool(max_sims=1, terminates=False, max_steps=100)
    config = BenchmarkConfig(num_episodes_per_scenario=2, num_steps_per_episode=3)
    report = evaluate.benchmark(agent, pool, config, TARGET)
    assert list(report) == ["reach_target"]
    scenarios = report["reach_target"]
    assert list(scenarios) == ["scenario-0", "scenario-1"]
    entry = scenarios["scenario-0"]
    assert list(entry) == ["scenario_data", "episode-0", "episode-1", "aggregate"]
    assert entry["scenario_data"] == {"name": "a", "settings": {"size": 2.0}}
    assert list(entry["episode-0"][0]) == ["state", "action", "top_selector_action", "teacher_reward",
                                           "coordinated_reward", "teacher_success", "teacher_terminal"]
    assert len(pool.released) == 4 and not pool.allocated
    agg = entry["aggregate"]
    assert list(agg) == ["mean", "medians", "std_dev", "max", "min"]
    pooled = [s["state"]["position"] for ep in ("episode-0", "episode-1") for s in entry[ep]]
    for name, fn in [("mean", np.mean), ("medians", np.median), ("std_dev", np.std), ("max", np.max), ("min", np.min)]:
        assert agg[name]["position"] == fn(pooled) and type(agg[name]["position"]) is np.float64
    json.dumps(report)


def test_benchmark_statistics_per_state_key(agent, monkeypatch, caplog):
    """Statistics pool every episode of a scenario; keys whose values have no
    statistics are logged once and left out."""
    caplog.set_level(logging.INFO, LOGGER)
    rng = np.random.default_rng(1)
    episodes = []

    async def episode(skill_context, benchmark_config, scenario, target_config):
        states = [{"speed": float(v), "count": int(i), "label": "x", "pair": (float(v), 1.0)}
                  for i, v in enumerate(rng.normal(size=7))]
        states[3]["ragged"] = (1.0, 2.0)
        states[4]["ragged"] = (1.0,)
        states[5]["only_some"] = 4.0
        states[6]["only_some"] = float("nan")
        episodes.append(states)
        return [TeacherStepData(state=s, action=1) for s in states]

    monkeypatch.setattr(evaluate, "inference_episode_benchmark", episode)
    report = evaluate.benchmark(agent, SimPool(), BenchmarkConfig(num_episodes_per_scenario=3), TARGET)
    agg = report["reach_target"]["scenario-0"]["aggregate"]
    for key in ("speed", "count", "pair", "only_some"):
        values = [s[key] for states in episodes for s in states if key in s]
        for name, fn in [("mean", np.mean), ("medians", np.median), ("std_dev", np.std), ("max", np.max),
                         ("min", np.min)]:
            np.testing.assert_array_equal(agg[name][key], fn(values).astype(np.float64))
    assert "label" not in agg["mean"] and "ragged" not in agg["mean"]
    logged = [m for m in messages(caplog, logging.INFO) if m.startswith("unable to compute mean of ")]
    assert [m.split(" -- ")[0] for m in logged] == ["unable to compute mean of label", "unable to compute mean of ragged"]


def test_benchmark_without_scenarios_or_episodes(agent):
    pool = SimPool()
    report = evaluate.benchmark(agent, pool, BenchmarkConfig(num_episodes_per_scenario=0), TARGET)
    assert report == {"reach_target": {"scenario-0": {"scenario_data": "", "aggregate": {
        "mean": {}, "medians": {}, "std_dev": {}, "max": {}, "min": {}}}}}
    assert pool.requests == []


# ---------------------------------------------------------- post-processing


def postprocess_config(avi="episode.avi", file_name="benchmark.json", frames=5):
    return PostProcessingConfig(record=RecordConfig(max_frames=frames, avi_file_name=avi),
                                benchmark=BenchmarkConfig(num_episodes_per_scenario=1, num_steps_per_episode=4,
                                                          file_name=file_name))


def test_postprocess_writes_a_readable_video_and_the_report(agent, tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    out = tmp_path / "out"
    pool = SimPool(terminates=False, max_steps=100)
    evaluate.postprocess(agent, pool, postprocess_config(file_name="bench.json"), TARGET, str(out) + "/")
    video = cv2.VideoCapture(str(out / "episode.avi"))
    assert video.isOpened()
    count, sizes = 0, set()
    while True:
        ok, frame = video.read()
        if not ok:
            break
        count += 1
        sizes.add(frame.shape)
    video.release()
    assert count == 5 and sizes == {(480, 640, 3)}
    report = json.loads((out / "bench.json").read_text())
    assert list(report) == ["reach_target"] and len(report["reach_target"]["scenario-0"]["episode-0"]) == 4
    info = messages(caplog, logging.INFO)
    assert info[0] == "Postprocessing the agent..." and info[-1] == "Postprocessing done"
    assert f"Writing video file to {out}//episode.avi" in info
    assert f"Writing benchmark.json to {out}//bench.json" in info
    assert not pool.allocated


def test_postprocess_video_writer_that_cannot_open_is_a_recording_error(agent, tmp_path, caplog, capsys):
    caplog.set_level(logging.INFO, LOGGER)
    config = postprocess_config(avi="missing/dir/episode.avi")
    evaluate.postprocess(agent, SimPool(), config, TARGET, str(tmp_path))
    errors = messages(caplog, logging.ERROR)
    assert errors[0] == "Error during recording" and "missing/dir/episode.avi" in errors[1]
    assert "OSError: Could not open the video writer" in capsys.readouterr().err
    assert (tmp_path / "benchmark.json").exists() and messages(caplog, logging.INFO)[-1] == "Postprocessing done"


def test_postprocess_failed_recording_still_benchmarks(agent, tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    evaluate.postprocess(agent, SimPool(render="none"), postprocess_config(), TARGET, str(tmp_path))
    errors = messages(caplog, logging.ERROR)
    assert "Error during recording" in errors and (tmp_path / "benchmark.json").exists()
    assert not (tmp_path / "episode.avi").exists()


def test_postprocess_without_video_name_or_steps(agent, tmp_path, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    pool = SimPool()
    config = PostProcessingConfig(record=RecordConfig(max_frames=2, avi_file_name=None))
    evaluate.postprocess(agent, pool, config, TARGET, str(tmp_path / "new"))
    assert (tmp_path / "new").is_dir() and list((tmp_path / "new").iterdir()) == []
    assert len(pool.requests) == 1  # the episode was still recorded
    evaluate.postprocess(agent, pool, PostProcessingConfig(), TARGET, str(tmp_path))
    assert messages(caplog, logging.INFO)[-2:] == ["Postprocessing the agent...", "Postprocessing done"]
    with pytest.raises(TypeError, match="output_dir"):
        evaluate.postprocess(agent, pool, PostProcessingConfig(), TARGET, None)


def test_postprocess_report_is_ascii_json(agent, tmp_path, monkeypatch):
    monkeypatch.setattr(evaluate, "benchmark", lambda *a: {"skïll": [float("nan"), 1]})
    evaluate.postprocess(agent, SimPool(), PostProcessingConfig(benchmark=BenchmarkConfig()), TARGET, str(tmp_path))
    assert (tmp_path / "benchmark.json").read_text() == '{"sk\\u00efll": [NaN, 1]}'


# ------------------------------------------------------- benchmark -> replay


def test_benchmark_file_replays_into_the_simulator_observations(agent, tmp_path):
    """Record a benchmark file with a TorchActionMask policy, rebuild each
    step's raw observation from the file alone, and feed it to the policy
    again: the observations are the simulator's, the actions the recorded ones."""
    pool = SimPool(max_sims=1, terminates=True, max_steps=25)
    config = PostProcessingConfig(benchmark=BenchmarkConfig(num_episodes_per_scenario=3, num_steps_per_episode=20))
    evaluate.postprocess(agent, pool, config, TARGET, str(tmp_path))
    report = json.loads((tmp_path / "benchmark.json").read_text())

    sensors = agent.get_sensors()
    for sensor in sensors:
        if sensor.name in SENSOR_SPACE.spaces:
            sensor.lambda_str = f"lambda sensors: sensors[{sensor.name!r}]"
    runner = asyncio.run(make_skill_runner(config=context(agent, pool)))

    episodes = report["reach_target"]["scenario-0"]
    total = 0
    for j, client in enumerate(pool.clients):
        steps = episodes[f"episode-{j}"]
        assert steps and len(steps) <= len(client.observations)
        previous = None
        for step, produced in zip(steps, client.observations):
            raw = gauge_sim_view.coerce_benchmark_step_to_sim_sensors(step, SENSOR_SPACE, sensors)
            for key in ("position", "target"):
                np.testing.assert_allclose(raw[key], produced[key].astype(np.float32), rtol=0, atol=1e-6)
            action = asyncio.run(runner._execute(raw, previous_action=previous))
            assert gauge_sim_view.actions_close_benchmark(action, step["action"])
            previous = gauge_sim_view.parse_benchmark_json_action(step["action"])
            total += 1
    assert total > 3
