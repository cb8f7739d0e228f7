"""Agent descriptions: loading, graph, slicing round trip, bad descriptions,
and the sensor conversion of the platform's space utilities on them."""
import copy
import json
from pathlib import Path

import numpy as np
import pytest

import vexor_core.spaces as z
from vexor_core.agent.agent import Agent
from vexor_core.agent.perceptor import PerceptorSchema
from vexor_core.agent.sensors.sensor import Sensor, SensorSchema
from vexor_core.agent.skill import SkillSelector as SelectorFromPackage
from vexor_core.agent.skill.skill_coordinated.skill_coordinated_population import SkillCoordinatedPopulation
from vexor_core.agent.skill.skill_coordinated.skill_coordinated_set import SkillCoordinatedSet
from vexor_core.agent.skill.skill_selector import SkillSelector
from vexor_core.utils import space_kit
from vexor_examples.grid import GridTeacher, TargetDelta

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "agents"


@pytest.fixture
def team():
    return json.loads((EXAMPLES / "grid_team_agent.json").read_text())


@pytest.mark.asyncio
async def test_example_agent_loads_and_initialises():
    agent = Agent.load(EXAMPLES / "grid_agent.json")
    assert agent._is_initialized is False
    await agent.init()
    assert agent._is_initialized is True
    skill = agent.get_node_by_name("reach_target")
    assert skill.get_action_space() == z.Discrete(4) and not skill.is_controller() and not skill.is_remote()
    assert isinstance(skill.get_impl_cls_instance(), GridTeacher)
    assert [s.name for s in agent.get_sensors()] == ["position", "target", "target_delta"]
    assert isinstance(agent.perceptors[0].get_impl_cls_instance(), TargetDelta)
    assert agent.get_training_order() == [["reach_target"]] and agent.get_node_by_name("nope") is None


def test_kinds_graph_and_round_trip(team):
    agent = Agent.from_json(team)
    assert SkillSelector is SelectorFromPackage
    pick, rule = agent.get_node_by_name("choose_walker"), agent.get_node_by_name("choose_by_rule")
    assert isinstance(pick, SkillSelector) and pick.get_children() == ["reach_target", "walk_greedy"]
    assert not pick.is_controller() and rule.is_controller()
    assert pick.get_skills()[0] is agent.get_node_by_name("reach_target")  # names linked to the shared nodes
    assert isinstance(agent.get_node_by_name("pair"), SkillCoordinatedSet)
    swarm = agent.get_node_by_name("swarm")
    assert isinstance(swarm, SkillCoordinatedPopulation)
    assert [(p.get_name(), p.get_amount(), p.get_skill().get_name()) for p in swarm.get_skills()] == \
        [("learners", 2, "reach_target"), ("walkers", 1, "walk_greedy")]
    group = agent.skill_groups[0]
    assert [s.get_name() for s in group.get_skills()] == ["reach_target", "walk_greedy"]
    assert group.get_first_skill().get_name() == "reach_target"
    agent.build_graph()
    assert list(agent.graph.successors("choose_walker")) == ["reach_target", "walk_greedy"]
    assert list(agent.graph.successors("reach_target")) == []
    assert agent.get_training_order() == [["reach_target"], ["choose_walker", "pair", "swarm"]]
    # to_json hands back a dictionary that from_json takes again, with the four sections a slicer edits.
    data = agent.to_json()
    data["skill_selectors"] = [s for s in data["skill_selectors"] if s["name"] == "choose_walker"]
    data["skill_selectors"][0]["config"]["config"]["children"] = ["reach_target"]
    data["skills_coordinated"], data["skill_groups"] = [], []
    cut = Agent.from_json(data)
    assert cut.get_all_skills_names() == ["reach_target", "walk_greedy", "choose_walker"]
    assert cut.get_node_by_name("choose_walker").get_children() == ["reach_target"]
    assert Agent.from_json(agent.to_json()).to_json() == agent.to_json()


def test_sections_are_mappings_by_name_and_remote_parts_are_named(team):
    team["perceptors"][0]["remote"] = True
    team["skills"][1]["remote"] = True
    team["remote_dependencies"] = ["numpy"]
    agent = Agent.from_json(team)
    assert list(agent.skills) == ["reach_target", "walk_greedy"]
    assert list(agent.skill_selectors) == ["choose_walker", "choose_by_rule"]
    assert list(agent.skills_coordinated) == ["pair", "swarm"]
    assert agent.skills["reach_target"] is agent.get_node_by_name("reach_target")
    assert [p.is_remote() for p in agent.perceptors] == [True]
    # remote parts: the perceptor's and the controller skill's implementation modules
    assert agent.get_remote_loaded_modules() == ["vexor_examples.grid"]
    assert agent.get_remote_dependencies() == ["numpy"]
    assert Agent.from_json(agent.to_json()).to_json() == agent.to_json()
    # appending to any section files the skill under its kind and links it into the graph
    agent.skills.append(SkillSelector("outer", ["choose_walker"], teacher="x.y:Z"))
    assert "outer" in agent.skill_selectors and "outer" not in agent.skills
    assert list(agent.graph.successors("outer")) == ["choose_walker"]
    assert agent.get_all_skills_names()[-1] == "outer"
    with pytest.raises(ValueError, match="'outer' is already defined"):
        agent.skills_coordinated.append(SkillSelector("outer", [], teacher="x.y:Z"))
    plain = Agent.from_json(json.loads((EXAMPLES / "grid_agent.json").read_text()))
    assert plain.get_remote_loaded_modules() == [] and plain.get_remote_dependencies() == []


@pytest.mark.asyncio
async def test_teacher_episode_verdict_is_success_or_termination():
    from vexor_core.agent.skill.skill_teacher import SkillTeacher

    class Ends(SkillTeacher):
        def __init__(self, success, terminated):
            self.success, self.terminated = success, terminated

        async def compute_success_criteria(self, vexor_obs, action):
            return self.success

        async def compute_termination(self, vexor_obs, action):
            return self.terminated

    verdicts = [await Ends(s, t).is_compute_done({}, 0) for s, t in [(False, False), (True, False), (False, True)]]
    assert verdicts == [False, True, True]
    assert await SkillTeacher().is_compute_done({}, 0) is False


def _broken(team, path, value):
    data = copy.deepcopy(team)
    target = data
    for key in path[:-1]:
        target = target[key]
    if value is KeyError:
        del target[path[-1]]
    else:
        target[path[-1]] = value
    return data


@pytest.mark.parametrize("path, value, message", [
    (("skills", 0, "kind"), "learnt", r"skills\[0\]\.kind: unknown skill kind 'learnt'"),
    (("skills", 0, "teacher"), KeyError, r"skills\[0\]\.teacher: required"),
    (("skills", 1, "controller"), KeyError, r"skills\[1\]\.controller: required"),
    (("skill_selectors", 0, "config", "config", "children", 1), "ghost",
     r"skill_selectors\[0\]\.config\.config\.children\[1\]: 'ghost' names no skill"),
    (("skill_selectors", 0, "teacher"), KeyError, r"skill_selectors\[0\]\.teacher: required"),
    (("skills_coordinated", 0, "kind"), "crowd", r"skills_coordinated\[0\]\.kind: unknown coordinated skill kind"),
    (("skills_coordinated", 0, "coach"), KeyError, r"skills_coordinated\[0\]\.coach: required"),
    (("skills_coordinated", 1, "populations", 0, "skill"), "ghost",
     r"skills_coordinated\[1\]\.populations\[0\]\.skill: 'ghost' names no skill"),
    (("skills_coordinated", 1, "populations", 0, "amount"), "two", r"populations\[0\]\.amount"),
    (("skill_groups", 0, 1), {"name": "ghost"}, r"skill_groups\[0\]\[1\]: 'ghost' names no skill"),
    (("skills", 1, "name"), "reach_target", r"skills\[1\]\.name: skill 'reach_target' is already defined"),
    (("skills", 0, "action_space"), {"type": "Cube"}, r"skills\[0\]\.action_space\.type: unknown space type"),
    (("sensors", 0), "position", r"sensors\[0\]: must be an object"),
    (("skills",), {"a": 1}, r"skills: must be a list"),
])
def test_bad_descriptions_name_the_field(team, path, value, message):
    with pytest.raises(ValueError, match=message):
        Agent.from_json(_broken(team, path, value))


def test_cycles_are_refused_with_their_path(team):
    team["skill_selectors"].append({"name": "outer", "teacher": "x.y:Z",
                                    "config": {"config": {"children": ["inner"]}}})
    team["skill_selectors"].append({"name": "inner", "teacher": "x.y:Z",
                                    "config": {"config": {"children": ["reach_target", "outer"]}}})
    with pytest.raises(ValueError, match="skill graph: cycle (outer -> inner -> outer|inner -> outer -> inner)"):
        Agent.from_json(team)


@pytest.mark.asyncio
async def test_init_names_an_implementation_that_does_not_import(team, tmp_path):
    team["skills"][0]["teacher"] = "vexor_examples.grid:NoSuchTeacher"
    agent = Agent.from_json(team)  # loading does not import implementations
    with pytest.raises(ValueError, match="skill 'reach_target': teacher: module 'vexor_examples.grid' has no"):
        await agent.init()
    bad = tmp_path / "agent.json"
    bad.write_text("{not json")
    with pytest.raises(ValueError, match="not a JSON agent description"):
        Agent.load(bad)


def test_sensor_and_perceptor_records():
    agent = Agent.load(EXAMPLES / "grid_agent.json")
    record = SensorSchema.from_sensor(agent.get_sensors()[0])
    dumped = record.model_dump()
    assert dumped["name"] == "position" and dumped["scale"] == 4.0
    assert SensorSchema.from_json(json.dumps(dumped)).to_sensor().normalize_sample([2, 4]).tolist() == [0.5, 1.0]
    perceptor = PerceptorSchema.from_perceptor(agent.perceptors[0])
    assert PerceptorSchema.model_validate(perceptor.model_dump()).to_perceptor().get_impl_cls() is TargetDelta
    with pytest.raises(ValueError):
        PerceptorSchema.model_validate({"name": "p"})  # no implementation named


@pytest.mark.asyncio
async def test_sensor_conversion_space_and_filters():
    agent = Agent.load(EXAMPLES / "grid_agent.json")
    sim_space = z.from_json({"type": "Dict", "spaces": {
        "position": {"type": "Box", "low": 0, "high": 4, "shape": [2]},
        "target": {"type": "Box", "low": 0, "high": 4, "shape": [2]}}})
    perceptors = [p.get_impl_cls_instance() for p in agent.perceptors]
    full = await space_kit.get_vexor_space_info(sim_space.to_json(), agent.sensors, perceptors, [])
    assert list(full.spaces) == ["position", "target", "target_delta"]
    raw = {"position": [1, 2], "target": [4, 0], "noise": 3}
    sensors = await space_kit.convert_sim_sensors_to_vexor_sensors(raw, sim_space, agent.sensors, perceptors, [])
    assert list(sensors) == ["position", "target", "target_delta"] and sensors["target_delta"].tolist() == [3, -2]
    # Already converted elsewhere (a perceptor node): passed through, perceptors not run again.
    again = await space_kit.convert_sim_sensors_to_vexor_sensors(
        {"position": [1, 2], "target_delta": [9, 9]}, sim_space, agent.sensors, perceptors, [],
        already_vexor_format=True)
    assert again["target_delta"] == [9, 9]
    keys = ["target_delta", "position"]
    filtered_space = space_kit.filter_space(full, keys)
    sample = space_kit.filter_sample(sensors, keys)
    assert list(filtered_space.spaces) == keys == list(sample)
    assert filtered_space.flatten_sample(sample).tolist() == [3, -2, 1, 2]
    assert space_kit.filter_sample({"position": [0, 0]}, keys) is None
    with pytest.raises(KeyError, match="ghost"):
        space_kit.filter_space(full, ["ghost"])
    with pytest.raises(ValueError, match="sensor 'position'"):
        await space_kit.get_vexor_space_info(None, [type(agent.sensors[0])("position")], [], [])


def test_selector_mask_and_unsquash_orders(team):
    agent = Agent.from_json(team)
    mask = space_kit.compute_selector_action_mask(None, agent.get_node_by_name("choose_walker"))
    assert mask.tolist() == [1, 1]
    box = z.Box(0.0, 10.0, (2,))
    assert space_kit.unsquash_action(np.array([-1.0, 1.0]), box).tolist() == [0.0, 10.0]
    assert space_kit.unsquash_action(box, np.array([-1.0, 1.0])).tolist() == [0.0, 10.0]


@pytest.mark.parametrize("scale, offset", [(4.0, None), (4, 1), (None, 0.5), ([2.0, 4.0], [1, 0]), (3.0, 2)])
def test_normalised_values_follow_the_sensors_current_scale_and_offset(scale, offset):
    sensor = Sensor("s", scale=scale, offset=offset)
    value = np.array([2.0, 8.0], np.float32)
    expected = value.copy()
    if offset is not None:
        expected = expected - np.asarray(offset, np.float32)
    if scale is not None:
        expected = expected / np.asarray(scale, np.float32)
    for _ in range(2):
        out = sensor.normalize_sample(value)
        assert out.dtype == np.float32 and out.tolist() == expected.tolist()
        out[0] = 99.0  # the caller's own array
    sensor.scale, sensor.offset = 8.0, 2.0  # changed between steps
    assert sensor.normalize_sample(value).tolist() == [0.0, 0.75]


def test_a_zero_scale_keeps_its_sign():
    value = np.array([2.0, -8.0], np.float32)
    with np.errstate(divide="ignore"):
        for scale, expected in [(0.0, [np.inf, -np.inf]), (-0.0, [-np.inf, np.inf]), (0.0, [np.inf, -np.inf])]:
            assert Sensor("s", scale=scale).normalize_sample(value).tolist() == expected
