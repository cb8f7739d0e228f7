"""The programmed runners: the controller runner and the selector-controller
runner."""
import numpy as np
import pytest

from harness.runner_agent import SIM_SPACE, HomeController, RouteController, context, records, sensors
from vexor_core import spaces as vs
from vexor_core.agent.skill.skill import Skill
from vexor_core.agent.skill.skill_controller import SkillController
from vexor_train.skill_runners import make_skill_runner

pytestmark = pytest.mark.asyncio

CONTROLLER_DICT_KEYS = ["action", "state", "reward", "done", "terminated", "success"]


async def runner_for(agent, skill, **fields):
    return await make_skill_runner(context(agent, skill, **fields))


def spy_on(runner, log):
    original = runner._execute

    async def spied(*args, **kwargs):
        log.append((args, kwargs))
        return await original(*args, **kwargs)

    runner._execute = spied


# ------------------------------------------------------------ controller ---

async def test_controller_cycle(agent, telemetry):
    runner = await runner_for(agent, "home")
    first = runner.controller
    await runner.reset()
    assert runner.controller is not first and isinstance(runner.controller, HomeController)

    assert await runner._execute(sensors()) == 2
    teacher_dict = await runner._execute(sensors(), return_as_teacher_dict=True)
    assert list(teacher_dict) == CONTROLLER_DICT_KEYS
    assert teacher_dict["reward"] == 0 and type(teacher_dict["reward"]) is int
    assert (teacher_dict["done"], teacher_dict["terminated"], teacher_dict["success"]) == (False, False, False)
    np.testing.assert_array_equal(teacher_dict["state"]["position"], [0.0, 0.0])
    assert await runner.process_action(sensors(), teacher_dict["state"], 1) == 1  # no group: unchanged
    assert await runner.is_compute_done(sensors(), 2) is None
    assert [r["category_sub"] for r in records(telemetry, "controller")] == [
        "reset", "compute-single-action", "execute", "compute-single-action", "execute"]


async def test_controller_sees_the_group_action_over_its_sensors_but_the_state_does_not(agent, monkeypatch):
    seen = []

    async def compute_action(self, sensors, previous_action=None):
        seen.append((dict(sensors), previous_action))
        return 7  # outside Discrete(4): coerced

    monkeypatch.setattr(HomeController, "compute_action", compute_action)
    runner = await runner_for(agent, "home")
    teacher_dict = await runner._execute(sensors(), previous_action=1, return_as_teacher_dict=True,
                                         skill_group_action={"position": "overridden", "reach": 1})
    sensors_seen, previous = seen[0]
    assert sensors_seen["position"] == "overridden" and sensors_seen["reach"] == 1 and previous == 1
    assert "reach" not in teacher_dict["state"]
    np.testing.assert_array_equal(teacher_dict["state"]["position"], [0.0, 0.0])
    assert vs.Discrete(4).contains(teacher_dict["action"])
    assert teacher_dict["action"] == runner.sim_action_space.coerce_sample(7)


class PlusOne(SkillController):
    """Follows another skill: the move after the one it is handed."""

    async def compute_action(self, sensors, previous_action=None):
        return (previous_action + 1) % 4


async def test_controller_heading_a_group_returns_the_post_runners_action(agent, telemetry):
    agent.skills.append(Skill("plus", action_space=vs.Discrete(4), controller=PlusOne, sim_sensor_space=SIM_SPACE))
    runner = await runner_for(agent, "home")
    post = await runner_for(agent, "plus", for_skill_group=True)
    calls = []
    spy_on(post, calls)
    runner.post_skill_group_skill_runner = post
    assert await runner._execute(sensors(), np.ones(4)) == 3
    args, kwargs = calls[0]
    assert args == () and list(kwargs) == ["sim_sensors", "sim_action_mask", "explore", "is_coordinated",
                                           "previous_action"]
    # the decision's mask does not reach the post-processing runner
    assert kwargs["sim_action_mask"] is None and kwargs["previous_action"] == 2
    assert (kwargs["explore"], kwargs["is_coordinated"]) == (False, False)
    assert records(telemetry, "controller", "compute-single-action")[-2]["data"] == {"action": 2}
    assert records(telemetry, "controller", "execute")[-1]["data"] == {"action": 3}

    runner.context.for_skill_group = True
    assert await runner._execute(sensors()) == 2
    assert len(calls) == 1


async def test_controller_reset_survives_failing_perceptors_and_remote_controllers_are_kept(agent):
    runner = await runner_for(agent, "home")
    resets = []

    class Perceptor:
        def __init__(self, fails):
            self.fails = fails

        async def reset(self):
            resets.append(self.fails)
            if self.fails:
                raise ValueError("down")

    class RemoteController:
        resets = 0

        async def reset(self):
            RemoteController.resets += 1

    runner.perceptors = [Perceptor(True), Perceptor(False)]
    await runner.reset()
    assert resets == [True, False]

    remote = RemoteController()
    runner.controller = remote
    runner.context.skill.remote = True
    await runner.reset()
    assert runner.controller is remote and RemoteController.resets == 1


# -------------------------------------------------- selector-controller ---

@pytest.mark.parametrize("choice, child", [(0, 0), (1, 1), (1.9, 1), ((0, 1), 1), ((5, 0), 0)])
async def test_the_controllers_action_picks_the_child(agent, monkeypatch, policies, choice, child):
    async def compute_action(self, sensors, previous_action=None):
        return choice

    monkeypatch.setattr(RouteController, "compute_action", compute_action)
    monkeypatch.setattr(vs.Discrete, "coerce_sample", lambda self, value: value)  # pass the raw choice on
    runner = await runner_for(agent, "route", is_validating=True)
    calls = [[], []]
    for i, c in enumerate(runner.child_skill_runners):
        spy_on(c, calls[i])
    await runner._execute(sensors(), None, True)
    assert [len(c) for c in calls] == [1 - child, child]
    args, kwargs = calls[child][0]
    assert args[1:] == (None, True) and kwargs == {"return_as_teacher_dict": False}


async def test_selector_controller_results_and_limits(agent, policies, monkeypatch):
    runner = await runner_for(agent, "route", is_validating=True)
    assert [type(c).__name__ for c in runner.child_skill_runners] == ["SkillRunner", "SkillControllerRunner"]
    assert [c.context.is_training for c in runner.child_skill_runners] == [False, False]

    # x > 0: "home", move 2
    assert await runner._execute(sensors((1.0, 0.0))) == 2
    teacher_dict = await runner._execute(sensors((1.0, 0.0)), return_as_teacher_dict=True)
    assert list(teacher_dict) == CONTROLLER_DICT_KEYS and teacher_dict["action"] == 2 and teacher_dict["reward"] == 0

    async def past_the_end(self, sensors, previous_action=None):
        return 2

    monkeypatch.setattr(RouteController, "compute_action", past_the_end)
    monkeypatch.setattr(vs.Discrete, "coerce_sample", lambda self, value: value)
    with pytest.raises(IndexError):
        await runner._execute(sensors())
    runner.context.for_skill_group = True
    assert await runner._execute(sensors()) == 2
    assert (await runner._execute(sensors(), return_as_teacher_dict=True))["action"] == 2


async def test_selector_controller_resets_itself_before_its_children(agent, policies, telemetry):
    runner = await runner_for(agent, "route", is_validating=True)
    telemetry.clear()
    await runner.reset()
    subs = [(r["category"], r["category_sub"], r["data"].get("skill_name")) for r in telemetry]
    assert subs[0] == ("controller", "reset", None)
    assert ("skill-runner", "reset-complete", "reach") in subs
    assert ("controller", "reset", None) in subs[1:]  # the "home" child
