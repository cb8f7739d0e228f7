"""The coordinated set and population runners: members, the coach's joint
action, joint step scoring and their telemetry."""
import re

import numpy as np
import pytest

from harness.runner_agent import TeamCoach, build_agent, context, records, sensors
from vexor_core import spaces as vs
from vexor_core.agent.skill.skill_coordinated import Population, SkillCoordinatedPopulation
from vexor_train.skill_runners import make_skill_runner
from vexor_train.skill_runners.skill_coordinated_population_runner import SkillCoordinatedPopulationRunner
from vexor_train.skill_runners.skill_coordinated_set_runner import SkillCoordinatedSetRunner

pytestmark = pytest.mark.asyncio

AT_GOAL = sensors((2.0, 1.0), (2.0, 1.0))
AWAY = sensors((0.0, 0.0), (2.0, 1.0))
SET = ("team", ["reach", "chase"])
POPULATION = ("swarm", ["drones-1", "drones-2"])


async def group(agent, skill, **fields):
    return await make_skill_runner(context(agent, skill, **fields))


@pytest.mark.parametrize("skill, members", [SET, POPULATION])
async def test_cycle(agent, policies, skill, members):
    runner = await group(agent, skill)
    assert list(runner.skill_runners) == members
    coach = runner.get_teacher()
    await runner.reset()
    assert runner.get_teacher() is not coach and isinstance(runner.get_teacher(), TeamCoach)

    joint_sensors = {members[0]: AWAY, members[1]: AT_GOAL, "stranger": AWAY}
    observations, states = await runner.process_sim_sensors(joint_sensors)
    assert list(observations) == members and list(states) == members
    np.testing.assert_allclose(observations[members[1]]["observation"], [0.5, 0.25, 0.5, 0.25])

    action = await runner._execute(joint_sensors)
    assert list(action) == members and all(a[0] == "coached" for a in action.values())
    teacher_dict = await runner._execute(joint_sensors, return_as_teacher_dict=True)
    assert list(teacher_dict) == ["state", "action", "reward", "terminated", "success"]
    assert list(teacher_dict["reward"]) == members
    assert teacher_dict["action"][members[0]][0] == "coached"

    assert await runner.process_action(joint_sensors, states, {"x": 1}) == {"x": ("coached", 1)}
    # the synchronous entry point runs the same joint decision
    assert list(runner.execute(joint_sensors)) == members

    plain = {members[0]: 0, members[1]: 1}
    multi = await runner.step(joint_sensors, 0.0, False, True, {}, plain)
    sensors_, unfiltered, reward, success, terminated, truncated = multi
    assert list(sensors_) == members and list(reward) == members
    assert list(success) == ["__all__"] + members and list(truncated) == ["__all__"] + members
    assert all(v is False for v in truncated.values())  # the simulator's truncation never counts
    assert success == {"__all__": False, members[0]: False, members[1]: False}
    assert terminated == {"__all__": False, members[0]: False, members[1]: False}

    done = await runner.step({members[0]: AT_GOAL, members[1]: AT_GOAL}, 0.0, False, False, {}, plain)
    assert done[3]["__all__"] is True and done[3][members[1]] is False  # no member succeeds alone
    assert all(v is True for v in done[4].values())  # the coach's done ends every member


async def test_coach_reward_is_added_to_each_members_teacher_reward(agent, policies, monkeypatch):
    seen = []

    async def compute_reward(self, multi_sensors, action, multi_reward):
        seen.append(dict(multi_reward))
        return 2.0

    monkeypatch.setattr(TeamCoach, "compute_reward", compute_reward)
    runner = await group(agent, "swarm")
    joint = {"drones-1": sensors((1.0, 1.0)), "drones-2": sensors((3.0, 1.0))}  # distances 1 and 1
    _, _, reward, _, _, _ = await runner.step(joint, 0.0, False, False, {}, {"drones-1": 0, "drones-2": 0})
    assert seen == [{"drones-1": -1.0, "drones-2": -1.0}]
    assert reward == {"drones-1": 1.0, "drones-2": 1.0}


@pytest.mark.parametrize("sim_terminated", [False, True])
async def test_simulator_termination_when_the_coach_is_not_done(agent, policies, sim_terminated):
    runner = await group(agent, "team")
    result = await runner.step({"reach": AWAY, "chase": AWAY}, 0.0, sim_terminated, False, {},
                               {"reach": 0, "chase": 0})
    assert result[4] == {"__all__": sim_terminated, "reach": sim_terminated, "chase": sim_terminated}


async def test_members_get_their_own_contexts(agent, policies):
    swarm = await group(agent, "swarm")
    assert [(m.context.name, m.context.is_coordinated_population, m.context.is_training)
            for m in swarm.skill_runners.values()] == [("drones-1", True, False), ("drones-2", True, False)]
    # each member loads its population's policy as a member
    assert [p[:2] for p in policies] == [("reach", True), ("reach", True)]
    team = await group(agent, "team", is_training=True)
    assert [(m.context.name, m.context.is_coordinated_population, m.context.is_training)
            for m in team.skill_runners.values()] == [(None, False, True), (None, False, True)]
    assert len(policies) == 2


async def test_population_amounts(policies):
    agent = build_agent()
    reach = agent.get_node_by_name("reach")
    agent.skills.append(SkillCoordinatedPopulation(
        "mixed", populations=[Population("a", reach, 2), Population("none", reach, 0), Population("b", reach, 1)],
        coach=TeamCoach))
    runner = await group(agent, "mixed", is_training=True)
    assert list(runner.skill_runners) == ["a-1", "a-2", "b-1"]
    space = runner.get_action_space()
    assert isinstance(space, vs.Dict) and list(space.spaces) == ["a-1", "a-2", "b-1"]
    assert list(runner.get_skill_sensor_space().spaces) == ["a-1", "a-2", "b-1"]


async def test_previous_action_reaches_every_member_whole(agent, policies):
    runner = await group(agent, "team", is_validating=True)
    seen = []
    for member in runner.skill_runners.values():
        original = member._execute

        async def spied(*args, _original=original, **kwargs):
            seen.append(kwargs)
            return await _original(*args, **kwargs)

        member._execute = spied
    await runner._execute({"reach": AWAY, "chase": AWAY}, None, False, False)
    assert seen[0]["previous_action"] == {"reach": None, "chase": None}
    assert seen[0]["previous_action"] is seen[1]["previous_action"]
    assert all(s["is_coordinated"] is True for s in seen)
    given = {"reach": 1}
    seen.clear()
    await runner._execute({"reach": AWAY, "chase": AWAY}, previous_action=given)
    assert seen[0]["previous_action"] is given and seen[1]["previous_action"] is given


@pytest.mark.parametrize("values, message", [
    ((1, 2, 3, 4, 5), "not enough values to unpack (expected 6, got 5)"),
    ((1, 2, 3, 4, 5, 6, 7), "too many values to unpack (expected 6)"),
])
async def test_a_member_step_must_give_six_values(agent, policies, values, message):
    runner = await group(agent, "swarm", is_training=True)

    async def step(*args):
        return values

    runner.skill_runners["drones-1"].step = step
    with pytest.raises(ValueError, match=re.escape(message)):
        await runner.step({"drones-1": AWAY, "drones-2": AWAY}, 0.0, False, False, {}, {"drones-1": 0, "drones-2": 0})


@pytest.mark.parametrize("cls, skill, message", [
    (SkillCoordinatedSetRunner, "swarm", "SkillCoordinatedProcessor must be used with a SkillCoordinated, swarm, "),
    (SkillCoordinatedPopulationRunner, "team",
     "SkillCoordinatedPopulationRunner must be used with a SkillCoordinatedPopulation, team, "),
    (SkillCoordinatedSetRunner, "reach", "SkillCoordinatedProcessor must be used with a SkillCoordinated, reach, "),
])
async def test_a_skill_of_another_kind_is_refused(agent, cls, skill, message):
    with pytest.raises(Exception) as caught:
        cls(context(agent, skill))
    assert type(caught.value) is Exception
    assert str(caught.value).startswith(message) and str(caught.value).endswith("'>")


@pytest.mark.parametrize("skill, own, other", [("team", "unsquash_actions", "unsquash_action"),
                                               ("swarm", "unsquash_action", "unsquash_actions")])
async def test_each_runner_takes_only_its_own_unsquash_keyword(agent, policies, skill, own, other):
    runner = await group(agent, skill, is_training=True)
    assert await runner.process_action({}, {}, {"m": 0}, None, **{own: False}) == {"m": ("coached", 0)}
    with pytest.raises(TypeError):
        await runner.process_action({}, {}, {"m": 0}, **{other: False})


async def test_a_missing_member_fails_after_the_members_before_it(agent, policies):
    runner = await group(agent, "team", is_training=True)
    stepped = []
    for name, member in runner.skill_runners.items():
        original = member.step

        async def spied(*args, _name=name, _original=original):
            stepped.append(_name)
            return await _original(*args)

        member.step = spied
    with pytest.raises(KeyError):
        await runner.step({"reach": AWAY, "chase": AWAY}, 0.0, False, False, {}, {"reach": 0})
    assert stepped == ["reach"]
    with pytest.raises(KeyError):
        await runner.process_sim_sensors({"chase": AWAY})


async def test_telemetry_of_the_set_and_of_the_population(agent, policies, telemetry):
    team = await group(agent, "team", is_training=True)
    assert [r["category_sub"] for r in records(telemetry, "coordinated-set-processor")] == ["init-start",
                                                                                           "init-complete"]
    start = records(telemetry, "coordinated-set-processor", "init-start")[0]["data"]
    assert start == {"skill_name": "team", "child_skills": ["reach", "chase"], "is_training": True,
                     "is_validating": False, "coach_type": "TeamCoach"}
    assert records(telemetry, "coordinated-set-processor", "init-complete")[0]["data"]["child_processors"] == {
        "reach": "SkillRunner", "chase": "SkillRunner"}
    telemetry.clear()
    await team.reset()
    await team.step({"reach": AWAY, "chase": AWAY}, 0.0, False, False, {}, {"reach": 0, "chase": 0})
    subs = [r["category_sub"] for r in records(telemetry, "coordinated-set-processor")]
    assert subs == ["reset-start", "reset-complete", "step-start", "step-child-result", "step-child-result",
                    "step-complete"]
    step_start = records(telemetry, "coordinated-set-processor", "step-start")[0]["data"]
    assert step_start["sim_sensors_keys"] == ["reach", "chase"]

    swarm = await group(agent, "swarm", is_training=True)
    telemetry.clear()
    await swarm.reset()
    joint = {"drones-1": AWAY, "drones-2": AWAY}
    await swarm.process_sim_sensors(joint)
    await swarm.process_action(joint, {}, {})
    await swarm.step(joint, 0.0, False, False, {}, {"drones-1": 0, "drones-2": 0})
    own = [r for r in telemetry if r["category"] in ("coordinated-set-processor", "base-skill-env")
           and r["category_sub"] != "step-mask"]
    assert [(r["category"], r["category_sub"]) for r in own] == [("base-skill-env", "step")]
    assert list(own[0]["data"]) == ["multi_sensors", "multi_unfiltered_sensors", "multi_reward", "multi_success",
                                    "multi_terminated"]


async def test_set_reports_the_type_of_sensors_that_are_no_dictionary(agent, policies, telemetry):
    team = await group(agent, "team", is_training=True)
    with pytest.raises(Exception):
        await team.process_sim_sensors([AWAY])
    start = records(telemetry, "coordinated-set-processor", "process-sim-sensors-start")[-1]["data"]
    assert start["sensor_keys"] == "<class 'list'>"
