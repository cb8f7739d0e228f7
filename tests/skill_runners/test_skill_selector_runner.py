"""The learned selector runner: its children, its mask over them, routing a
decision to the chosen child, and reset."""
import numpy as np
import pytest

from harness.runner_agent import PickTeacher, build_agent, context, records, sensors
from vexor_core import spaces as vs
from vexor_train.skill_runners import make_skill_runner
from vexor_train.skill_runners.skill_selector_runner import SkillSelectorRunner

pytestmark = pytest.mark.asyncio


async def selector(agent, **fields):
    return await make_skill_runner(context(agent, "pick", **fields))


def spy_on(runner, log, label):
    """Counts the decisions of a child runner (and keeps them working)."""
    original = runner._execute

    async def spied(*args, **kwargs):
        log.append((label, args[1:], kwargs))
        return await original(*args, **kwargs)

    runner._execute = spied


async def test_cycle(agent, policies):
    runner = await selector(agent)
    await runner.reset()
    observation, vexor_obs = await runner.process_sim_sensors(sensors((1.0, 0.0)))
    assert list(observation) == ["observation", "action_mask"]
    np.testing.assert_array_equal(observation["action_mask"], [1, 1])
    assert runner.observation_space.contains(observation)
    assert await runner._execute(sensors((1.0, 0.0))) in (0, 1, 2)  # a move of "reach" (not 3) or "home" (2)
    child_action, selector_action = await runner.process_action(sensors(), vexor_obs, np.array(1.0, np.float32),
                                                                unsquash_action=True)
    assert (child_action, selector_action) == (2, 1)
    result = await runner.step(sensors((2.0, 1.0)), 0.0, False, False, {}, selector_action)
    assert len(result) == 6 and result[2] == 1  # the selector's teacher scores the step
    np.testing.assert_array_equal(result[0]["action_mask"], [1, 1])


async def test_a_child_that_cannot_be_built_fails_init(agent, policies, telemetry):
    agent.get_node_by_name("reach").set_action_space(None)  # a learned runner needs one
    runner = SkillSelectorRunner(context(agent, "pick", is_training=True))
    with pytest.raises(Exception, match="Unable to make a DRL SkillRunner"):
        await runner.init()
    assert runner.child_skill_runners == []
    assert records(telemetry, "selector-processor", "init-start")
    assert not records(telemetry, "selector-processor", "init-complete")


# --------------------------------------------------------------- set-up ---

async def test_children_are_built_in_child_order_with_never_training_contexts(agent, policies, telemetry):
    runner = await selector(agent, is_validating=True)
    assert [type(c).__name__ for c in runner.child_skill_runners] == ["SkillRunner", "SkillControllerRunner"]
    assert [c.context.skill.get_name() for c in runner.child_skill_runners] == ["reach", "home"]
    for child in runner.child_skill_runners:
        assert (child.context.is_training, child.context.is_validating, child.context.for_skill_group) == (
            False, True, False)
        assert child.context.agent is agent
    assert runner.action_space == vs.Discrete(2) and agent.get_node_by_name("pick").get_action_space() is runner.action_space
    # the children's skills carry the selector's simulator sensor space
    assert agent.get_node_by_name("home").get_sim_sensor_space() is runner.sim_sensor_space
    complete = records(telemetry, "selector-processor", "init-complete")[-1]["data"]
    assert complete["child_processors"] == [{"name": "reach", "type": "SkillRunner"},
                                            {"name": "home", "type": "SkillControllerRunner"}]


async def test_a_selector_that_neither_trains_nor_validates_loads_its_own_policy(agent, policies):
    runner = await selector(agent)
    names = [p[0] for p in policies]
    assert names.count("pick") == 2  # the learned base and the selector each ask for it
    assert runner.model is [p[2] for p in policies if p[0] == "pick"][-1]
    assert runner.model.config.action_space == vs.Discrete(2)
    assert "reach" in names  # the learned child loads its own


async def test_a_skill_that_is_no_selector_is_refused(agent, policies):
    with pytest.raises(Exception) as caught:
        SkillSelectorRunner(context(agent, "reach", is_training=True))
    assert type(caught.value) is Exception
    assert str(caught.value) == ("SkillSelectorRunner must be used with a SkillSelector, reach, "
                                 "<class 'vexor_core.agent.skill.skill.Skill'>")


@pytest.mark.parametrize("earlier_space", [vs.Discrete(5), vs.Discrete(3), vs.Box(-1.0, 1.0, (2,), np.float32)])
async def test_the_all_allowed_mask_follows_the_selectors_own_space(policies, telemetry, earlier_space):
    # The selector skill hands back the very space the runner stored, so init
    # sees no new space; the all-allowed mask must still be the children's.
    runner = await selector(build_agent(pick_action_space=earlier_space), is_training=True)
    assert runner.no_action_mask.shape == (2,)
    observation, _ = await runner.process_sim_sensors(sensors())
    np.testing.assert_array_equal(observation["action_mask"], [1, 1])
    teacher_masks = [r["data"]["teacher_mask"] for r in records(telemetry, "base-skill-env", "step-mask")]
    assert [m.tolist() for m in teacher_masks] == [[1, 1], [1, 1]]
    assert all(m.dtype == np.int8 for m in teacher_masks)


# ------------------------------------------------------------------ mask ---

@pytest.mark.parametrize("teacher_mask, expected", [
    (None, [1, 1]),
    ([0, 1], [0, 1]),
    (np.array([1, 0]), [1, 0]),
])
async def test_the_mask_combines_the_children_with_the_teacher(agent, policies, monkeypatch, telemetry,
                                                                teacher_mask, expected):
    async def mask(self, vexor_obs, previous_action=None):
        return teacher_mask

    monkeypatch.setattr(PickTeacher, "compute_action_mask", mask)
    runner = await selector(agent, is_training=True)
    telemetry.clear()
    # a simulator mask has no say over the selector's choice
    observation, _ = await runner.process_sim_sensors(sensors(), np.array([0, 0, 0, 0]))
    np.testing.assert_array_equal(observation["action_mask"], expected)
    steps = records(telemetry, "base-skill-env", "step-mask")
    assert len(steps) == 2  # the base processing's mask, then the selector's own
    assert list(steps[-1]["data"]) == ["teacher_mask", "selector_mask", "combined_mask"]
    assert steps[-1]["data"]["teacher_mask"].dtype == np.int8


# ------------------------------------------------------------- routing ---

async def test_a_decision_routes_to_the_chosen_child(agent, policies, telemetry, monkeypatch):
    runner = await selector(agent)
    decisions = []
    for i, child in enumerate(runner.child_skill_runners):
        spy_on(child, decisions, i)
    # the selector's policy picks child 1 ("home", always move 2)
    monkeypatch.setattr(runner.model, "_forward_inference",
                        lambda batch: {"action_dist_inputs": __import__("torch").tensor([[0.0, 5.0]])})
    await runner.reset()

    action = await runner._execute(sensors(), None, True, True, "previous")
    assert action == 2
    # the chosen child decides twice: inside the selector's post-processing, then once more
    assert [d[0] for d in decisions] == [1, 1]
    assert decisions[0][2] == {"explore": False, "is_coordinated": False, "previous_action": None}
    assert decisions[1][2] == {}

    start = records(telemetry, "selector-processor", "execute-start")[-1]["data"]
    assert start == {"skill_name": "pick", "explore": True, "for_skill_group": False,
                     "return_as_teacher_dict": False, "num_children": 2, "children": ["reach", "home"]}
    decided = records(telemetry, "selector-processor", "execute-selector-decided")[-1]["data"]
    assert decided["selected_index"] == 1 and decided["selected_child"] == "home"
    base_start = records(telemetry, "skill-runner", "execute-start")[-1]["data"]
    assert base_start["explore"] is False and base_start["previous_action"] is None

    teacher_dict = await runner._execute(sensors(), return_as_teacher_dict=True)
    assert list(teacher_dict) == ["state", "raw_action", "action", "reward", "success", "terminated",
                                  "top_selector_action"]
    assert teacher_dict["action"] == 2 and teacher_dict["top_selector_action"] == 1
    assert teacher_dict["reward"] == 1.0


async def test_for_a_skill_group_the_index_is_returned(agent, policies, monkeypatch, telemetry):
    runner = await selector(agent, for_skill_group=True)
    monkeypatch.setattr(runner.model, "_forward_inference",
                        lambda batch: {"action_dist_inputs": __import__("torch").tensor([[5.0, 0.0]])})
    decisions = []
    spy_on(runner.child_skill_runners[0], decisions, 0)
    assert await runner._execute(sensors(), return_as_teacher_dict=True) == 0
    assert len(decisions) == 1  # only inside the post-processing
    assert not records(telemetry, "selector-processor", "execute-complete")


async def test_process_action_returns_the_child_action_and_the_selector_action(agent, policies, telemetry):
    runner = await selector(agent, is_training=True)
    _, vexor_obs = await runner.process_sim_sensors(sensors())
    assert await runner.process_action(sensors(), vexor_obs, 1) == (2, 1)
    assert runner.previous_action == 1
    with pytest.raises(IndexError):
        await runner.process_action(sensors(), vexor_obs, 2)
    assert runner.previous_action == 2  # the base post-processing ran before the look-up failed
    assert len(records(telemetry, "selector-processor", "process-action-child-selected")) == 1


async def test_an_index_past_the_children_is_reported_then_fails(agent, policies, monkeypatch, telemetry):
    runner = await selector(agent, is_training=True, is_validating=True)

    async def plain_index(*args, **kwargs):
        return 2

    monkeypatch.setattr(runner, "process_action", plain_index)
    with pytest.raises(IndexError):
        await runner._execute(sensors())
    decided = records(telemetry, "selector-processor", "execute-selector-decided")[-1]["data"]
    assert decided["selected_child"] == "OUT_OF_RANGE" and decided["selected_index"] == 2
    assert not records(telemetry, "selector-processor", "execute-complete")


# ---------------------------------------------------------------- reset ---

async def test_reset_resets_the_children_before_the_selector(agent, policies, telemetry):
    runner = await selector(agent, is_training=True)
    teacher = runner.teacher
    telemetry.clear()
    await runner.reset()
    order = [(r["category"], r["category_sub"], r["data"].get("skill_name")) for r in telemetry
             if r["category_sub"] in ("reset-start", "reset-complete", "reset")]
    assert order[0] == ("selector-processor", "reset-start", "pick")
    assert ("skill-runner", "reset-start", "reach") in order and ("controller", "reset", None) in order
    assert order[-3:] == [("skill-runner", "reset-start", "pick"), ("skill-runner", "reset-complete", "pick"),
                          ("selector-processor", "reset-complete", "pick")]
    assert runner.teacher is not teacher
