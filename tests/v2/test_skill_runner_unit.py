"""The skill runner unit with its teacher or controller: construction,
observation schema, initialisation, the step roads without a policy, the
controller step, masks, scoring and reset."""
import logging

import numpy as np
import pytest

import vexor_core.spaces as vs
from harness import unit_world as w
from vexor_train.v2 import SkillRunnerUnit

NOOP_KEYS = ["action", "sensors_filtered", "vexor_obs", "teacher_reward", "teacher_success", "teacher_terminated",
             "truncated"]
DISCOVERY_KEYS = NOOP_KEYS + ["policy_observation"]
CONTROLLER_KEYS = ["action", "top_selector_action", "sensors_filtered", "vexor_obs", "teacher_reward",
                   "teacher_success", "teacher_terminated", "truncated"]
MODULE = "vexor_train.v2.skill_runner_unit"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == MODULE and (level is None or r.levelno == level)]


async def ready_unit(skill=None, **context):
    unit = SkillRunnerUnit(w.context(skill or w.learned_skill(), **context))
    await unit.init()
    return unit


# ------------------------------------------------------------- construction ---

def test_construction_reads_the_skill_spaces():
    skill = w.learned_skill()
    unit = SkillRunnerUnit(w.context(skill), observation_schema_bundle={})
    assert unit.observation_schema_bundle == {} and unit.action_space is skill.get_action_space()
    assert unit.action_mask_space is not None and unit.no_action_mask.tolist() == [1, 1, 1, 1]
    assert (unit.policy, unit.teacher, unit.observation_space, unit.get_skill_sensor_space()) == (None,) * 4
    assert unit.is_done() is False and unit.perceptors == [] and unit._schema_missing_noop_count == 0

    bare = SkillRunnerUnit(w.context(w.Skill("bare")))
    assert (bare.action_space, bare.action_mask_space, bare.no_action_mask) == (None, None, None)


def test_names_and_the_skill_action_space():
    skill = w.learned_skill("reach")
    unit = SkillRunnerUnit(w.context(skill, name="reach-3"))
    assert (unit.get_name(), unit.get_skill_name()) == ("reach-3", "reach")
    unit._apply_observation_schema_bundle({"action_space": vs.Discrete(9)})
    assert unit.action_space.n == 9 and unit.get_action_space() is skill.get_action_space()
    assert SkillRunnerUnit(w.context(skill)).get_name() == "reach"


# ----------------------------------------------------------- schema bundle ---

def test_bundle_keys_replace_fields_and_masks_follow_the_action_space(caplog):
    caplog.set_level(logging.INFO, logger=MODULE)
    unit = SkillRunnerUnit(w.context(w.learned_skill()))
    sim_space = unit.sim_sensor_space
    unit._apply_observation_schema_bundle({"action_space": vs.Discrete(2), "unknown": 1})
    assert unit.action_space.n == 2 and unit.no_action_mask.tolist() == [1, 1]
    assert unit.sim_sensor_space is sim_space and unit.filter_keys == []

    unit._apply_observation_schema_bundle({"action_space": None, "filter_keys": ["pos"]})
    assert (unit.action_space, unit.action_mask_space, unit.no_action_mask) == (None, None, None)
    unit._apply_observation_schema_bundle({"sim_sensor_space": None, "no_action_mask": [0, 1]})
    assert unit.sim_sensor_space is None and unit.no_action_mask == [0, 1] and unit.filter_keys == ["pos"]
    assert messages(caplog)[-1] == (
        "[SkillRunnerUnit] Applied schema bundle: sim_sensor_space_present=False action_space_present=False "
        "filter_keys=['pos'] filtered_space_present=False")


@pytest.mark.asyncio
async def test_init_with_a_bundle_builds_nothing():
    unit = SkillRunnerUnit(w.context(w.learned_skill()), {"filter_keys": ["vel"]})
    await unit.init()
    assert unit.filter_keys == ["vel"] and unit.observation_space is None and unit._is_initialized


# ------------------------------------------------------ init and the spaces ---

@pytest.mark.asyncio
async def test_init_builds_the_policy_observation_space(caplog):
    caplog.set_level(logging.INFO, logger=MODULE)
    unit = await ready_unit()
    assert isinstance(unit.teacher, w.Teacher) and unit.filter_keys == ["pos", "vel"]
    assert list(unit.filtered_zantrel_sensor_space.spaces) == ["pos", "vel"]
    space = unit.get_skill_sensor_space()
    assert list(space.spaces) == ["observation", "action_mask"]
    assert space["observation"].shape == (3,) and space["action_mask"] is unit.action_mask_space
    assert "[SkillRunnerUnit] Initialized observation spaces: filter_keys=['pos', 'vel'] action_mask_present=True" \
        in messages(caplog)


@pytest.mark.asyncio
@pytest.mark.parametrize("keys", [[], None])
async def test_a_teacher_without_keys_observes_every_agent_sensor(keys, monkeypatch):
    monkeypatch.setattr(w.Teacher, "keys", keys or [])
    unit = await ready_unit()
    assert unit.filter_keys == ["pos", "vel", "goal"]
    assert unit.observation_space["observation"].shape == (5,)


@pytest.mark.asyncio
async def test_spaces_wait_for_the_sim_sensor_space_then_follow_the_setters(caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    skill = w.Skill("reach", None, teacher=w.Teacher)
    unit = await ready_unit(skill)
    assert unit._is_initialized and unit.observation_space is None
    assert "SkillRunnerUnit has no sim sensor space yet; observation spaces will be initialized later." \
        in messages(caplog)

    await unit.set_action_space(vs.Discrete(3))     # no filtered space yet: no rebuild
    assert unit.observation_space is None and unit.no_action_mask.tolist() == [1, 1, 1]
    await unit.set_sim_sensor_space(w.sim_sensor_space())
    assert unit.observation_space["action_mask"].shape == (3,)
    await unit.set_action_space(None)
    assert list(unit.observation_space.spaces) == ["observation"]
    assert skill.get_action_space() is None


@pytest.mark.asyncio
async def test_set_sensors_parses_records_and_keeps_objects():
    unit = await ready_unit()
    vel = w.sensors()[1]
    await unit.set_sensors([{"name": "pos"}, vel])
    sensors = unit.context.agent.sensors
    assert [s.name for s in sensors] == ["pos", "vel"] and sensors[1] is vel
    assert type(sensors[0]).__name__ == "SensorSchema"
    # No sensors: the agent has none, and the rebuild cannot find the observed ones.
    with pytest.raises(KeyError):
        await unit.set_sensors(None)
    assert unit.context.agent.sensors == []


# ---------------------------------------------------- the roads without policy ---

@pytest.mark.asyncio
async def test_discovery_road_reports_the_processed_observation(caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    unit = await ready_unit()
    result = await unit.compute_step(w.sample_sensors(), info=None)
    assert list(result) == DISCOVERY_KEYS
    obs = result["policy_observation"]
    assert obs.tolist() == pytest.approx([0.1, 0.2, 0.5])    # pos scaled by 10, vel as is
    assert result["sensors_filtered"]["action_mask"].tolist() == [1, 1, 1, 0]
    assert (result["action"], result["teacher_reward"], result["truncated"]) == (None, 0.0, False)
    assert "Discovery cycle detected, sending NO-OP action because no policy is loaded yet." in messages(caplog)
    assert not messages(caplog, logging.WARNING)


@pytest.mark.asyncio
@pytest.mark.parametrize("sensors, shown", [
    ({"pos": [1.0, 2.0]}, "['pos']"),                          # a sensor missing
    ({"pos": "north", "vel": [0.1]}, "['pos', 'vel']"),        # wrong kind of value
    (["pos", "vel"], "<class 'list'>"),                        # not a mapping at all
    (None, "<class 'NoneType'>"),
])
async def test_discovery_road_survives_bad_sensor_payloads(sensors, shown, caplog):
    unit = await ready_unit()
    result = await unit.compute_step(sensors)
    assert list(result) == NOOP_KEYS
    assert result["sensors_filtered"] is sensors and result["vexor_obs"] is sensors
    warning, = messages(caplog, logging.WARNING)
    assert warning.startswith("Discovery cycle sensor processing failed; using raw sensors for discovery instead. "
                              "error=")
    assert warning.endswith(f"sim_sensor_keys={shown}")


@pytest.mark.asyncio
async def test_discovery_road_without_schema_returns_the_raw_sensors(caplog):
    unit = SkillRunnerUnit(w.context(w.learned_skill()))          # not initialised: no schema
    sensors = w.sample_sensors()
    result = await unit.compute_step(sensors, 1.0, True, True)
    assert list(result) == NOOP_KEYS and result["vexor_obs"] is sensors and result["truncated"] is False
    assert "Observation spaces not initialized. Model must be loaded via update_model() first." \
        in messages(caplog, logging.WARNING)[0]


@pytest.mark.asyncio
async def test_schema_missing_road_is_rate_limited(caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    unit = SkillRunnerUnit(w.context(w.learned_skill()))
    unit.policy = object()           # any policy: this road never asks it
    for _ in range(200):
        result = await unit.compute_step(w.sample_sensors())
    assert list(result) == NOOP_KEYS and unit._schema_missing_noop_count == 200
    infos = messages(caplog, logging.INFO)
    assert [m.split("count=")[1].split(" ")[0] for m in infos] == ["1", "2", "3", "4", "5", "100", "200"]
    assert infos[0] == ("[SkillRunnerUnit] Returning NO-OP due to missing schema (count=1 policy_present=True "
                        "sim_sensor_space_present=True filtered_space_present=False action_space_present=True).")
    assert messages(caplog, logging.DEBUG).count(
        "Observation spaces not initialized yet; returning NO-OP action until skill node receives schema.") == 200


# ----------------------------------------------------------- controller road ---

@pytest.mark.asyncio
async def test_controller_road_result_and_truncation():
    unit = await ready_unit(w.controller_skill())
    assert unit.teacher is None and isinstance(unit.controller, w.Controller)
    assert unit.filter_keys == ["pos", "goal"]
    for terminated, truncated, expected in [(True, False, True), (False, False, False), (False, True, True)]:
        result = await unit.compute_step(w.sample_sensors(), 5.0, terminated, truncated, previous_action=3)
        assert list(result) == CONTROLLER_KEYS
        assert result["action"] == 2 and type(result["action"]) is int      # [2.7] forced into Discrete(4)
        assert result["truncated"] is expected and result["teacher_reward"] == 0.0
        assert list(result["sensors_filtered"]) == ["observation"]
        assert result["sensors_filtered"]["observation"].tolist() == pytest.approx([0.1, 0.2, 3.0, 4.0])
    # The controller saw the transformed, unfiltered sensors and the previous action.
    assert unit.controller.calls[-1] == ("compute_action", ["goal", "pos", "vel"], 3)


@pytest.mark.asyncio
async def test_controller_road_without_schema_or_controller():
    skill = w.controller_skill()
    unit = SkillRunnerUnit(w.context(skill))
    with pytest.raises(RuntimeError, match="^Controller not initialized for skill 'drive'$"):
        await unit.compute_step(w.sample_sensors())
    unit.controller = w.Controller()
    result = await unit.compute_step({"raw": 1})
    assert list(result) == NOOP_KEYS and result["sensors_filtered"] == {"raw": 1}


# ------------------------------------------------------------ masks, scoring ---

@pytest.mark.asyncio
@pytest.mark.parametrize("teacher_mask, sim_mask, custom, expected", [
    (None, None, False, None),
    (None, [1, 0, 1, 1], False, [1, 0, 1, 1]),
    ([0, 1, 1, 1], None, False, [0, 1, 1, 1]),
    ([0, 1, 1, 1], [1, 1, 0, 1], False, [0, 1, 0, 1]),
    ([0, 1, 1, 1], [1, 1, 0, 1], True, [0, 1, 1, 1]),     # a custom action space ignores the simulator
    (None, [1, 1, 0, 1], True, None),
])
async def test_mask_of_a_learned_skill(teacher_mask, sim_mask, custom, expected, monkeypatch):
    unit = await ready_unit()
    unit.teacher.mask = None if teacher_mask is None else np.array(teacher_mask, np.int8)
    if teacher_mask is None:
        async def no_mask(vexor_obs, previous_action=None):
            return None
        unit.teacher.compute_action_mask = no_mask
    monkeypatch.setattr(unit.context.skill, "has_custom_action_space", lambda: custom)
    sim = None if sim_mask is None else np.array(sim_mask, np.int8)
    mask = await unit.compute_action_mask({}, sim, None)
    assert (None if mask is None else np.asarray(mask).tolist()) == expected
    if teacher_mask is None and not custom and sim is not None:
        assert mask is sim


@pytest.mark.asyncio
async def test_scoring_step_follows_the_teacher():
    unit = await ready_unit()
    unit.teacher.success = True
    obs, vexor_obs, reward, success, terminated, truncated = await unit.step(w.sample_sensors(), 2.0, False, False,
                                                                             {}, 1)
    assert (reward, success, terminated, truncated) == (1.0, True, False, True)
    assert ("compute_reward", 1, 2.0) in unit.teacher.calls
    with pytest.raises(AttributeError):
        await unit.step(w.sample_sensors(), 0.0, False, False, None, 1)


# ------------------------------------------------------------------- reset ---

@pytest.mark.asyncio
async def test_reset_replaces_a_local_teacher_and_clears_the_episode():
    unit = await ready_unit()
    before = unit.get_teacher()
    unit._previous_selector_action = 1
    await unit.reset()
    assert unit.get_teacher() is not before and isinstance(unit.get_teacher(), w.Teacher)
    assert unit._previous_selector_action is None and not unit.is_done()


@pytest.mark.asyncio
async def test_reset_goes_on_past_a_failing_perceptor_but_not_a_failing_child(caplog):
    class Perceptor:
        def __init__(self, fail):
            self.fail, self.resets = fail, 0

        async def reset(self):
            self.resets += 1
            if self.fail:
                raise RuntimeError("sensor offline")

    class Child:
        def __init__(self, fail):
            self.fail, self.resets = fail, 0

        async def reset(self):
            self.resets += 1
            if self.fail:
                raise ValueError("child broke")

    unit = await ready_unit()
    perceptors = [Perceptor(True), Perceptor(False)]
    unit.perceptors = perceptors
    await unit.reset()
    assert [p.resets for p in perceptors] == [1, 1]
    assert messages(caplog, logging.WARNING) == ["Error resetting perceptor: sensor offline"]

    children = [Child(True), Child(False)]
    unit.perceptors, unit.child_skill_runners, unit._previous_selector_action = [], children, 2
    with pytest.raises(ValueError, match="child broke"):
        await unit.reset()
    assert [c.resets for c in children] == [1, 0] and unit._previous_selector_action == 2


@pytest.mark.asyncio
async def test_process_action_unsquashes_before_the_teacher():
    unit = await ready_unit()
    assert await unit.process_action(None, {}, 2) == 2
    unit.action_space = vs.Box(-2.0, 2.0, (1,), np.float32)
    got = await unit.process_action({"ignored": 1}, {}, np.array([1.0], np.float32), [0], unsquash_action=True)
    assert got.tolist() == [2.0]
    assert unit.teacher.calls[-1][0] == "transform_action"
