"""The learned skill runner: construction and init, sensor processing and the
mask, a whole decision through a real action-mask policy, post-processing
through the teacher and a skill group, step scoring and reset."""
import numpy as np
import pytest

from harness.runner_agent import ReachTeacher, build_agent, build_group_agent, context, records, sensors
from vexor_core import spaces as vs
from vexor_core.agent.skill.skill import Skill
from vexor_train.model import skill_net
from vexor_train.skill_runners import make_skill_runner
from vexor_train.skill_runners.skill_runner import SkillRunner

pytestmark = pytest.mark.asyncio


async def runner_for(agent, skill="reach", **fields):
    return await make_skill_runner(context(agent, skill, **fields))


# ------------------------------------------------------------- one cycle ---

async def test_cycle_through_the_action_mask_policy(agent, policies, telemetry):
    runner = await runner_for(agent)
    assert [p[:2] for p in policies] == [("reach", False)]
    assert runner.model is policies[0][2]
    await runner.reset()

    observation, vexor_obs = await runner.process_sim_sensors(sensors((1.0, -2.0), (2.0, 1.0)))
    assert list(observation) == ["observation", "action_mask"]
    np.testing.assert_allclose(observation["observation"], [0.25, -0.5, 0.5, 0.25])  # normalised by 4, flattened
    np.testing.assert_array_equal(observation["action_mask"], [1, 1, 1, 0])
    np.testing.assert_array_equal(vexor_obs["position"], [1.0, -2.0])  # the teacher's sensors are not normalised

    teacher_dict = await runner._execute(sensors((1.0, -2.0), (2.0, 1.0)), return_as_teacher_dict=True)
    assert list(teacher_dict) == ["state", "raw_action", "action", "reward", "success", "terminated"]
    assert teacher_dict["action"] in (0, 1, 2)  # move 3 is masked out
    assert teacher_dict["reward"] == -4.0 and type(teacher_dict["reward"]) is float
    assert runner.previous_action == teacher_dict["action"] and runner.is_done() is False

    action = await runner.process_action(sensors(), vexor_obs, np.array(1.0, np.float32), unsquash_action=True)
    assert action == 1 and type(action) is int

    result = await runner.step(sensors((2.0, 1.0), (2.0, 1.0)), 0.0, False, False, {}, action)
    assert len(result) == 6
    assert result[2] == 0.0 and result[3] is True and result[4] is True and result[5] is True
    assert runner.is_done() is False  # step scores; only a decision sets done



async def test_a_decision_runs_its_steps_in_order(agent, policies, telemetry):
    runner = await runner_for(agent)
    telemetry.clear()
    await runner._execute(sensors())
    assert [(r["category"], r["category_sub"]) for r in telemetry] == [
        ("skill-runner", "execute-start"),
        ("skill-runner", "process-sim-sensors-start"), ("base-skill-env", "step-mask"),
        ("skill-runner", "process-sim-sensors-complete"),
        ("skill-runner", "step-start"),
        ("skill-runner", "process-sim-sensors-start"), ("base-skill-env", "step-mask"),
        ("skill-runner", "process-sim-sensors-complete"),
        ("skill-runner", "step-complete"),
        ("skill-runner", "execute-action-model-inference"),
        ("skill-runner", "process-action-start"), ("skill-runner", "process-action-teacher-transform"),
        ("skill-runner", "execute-complete"),
    ]


@pytest.mark.parametrize("teacher_mask, allowed", [
    ((1, 1, 1, 0), {0, 1, 2}),
    ((0, 0, 1, 0), {2}),
    ((0, 1, 0, 0), {1}),
])
async def test_the_policy_acts_only_within_the_teacher_mask(agent, policies, monkeypatch, teacher_mask, allowed):
    monkeypatch.setattr(ReachTeacher, "mask", teacher_mask)
    runner = await runner_for(agent)
    rng = np.random.default_rng(3)
    chosen = set()
    for _ in range(12):
        position, goal = rng.uniform(-4, 4, 2), rng.uniform(-4, 4, 2)
        chosen.add(await runner._execute(sensors(position, goal)))
    assert chosen <= allowed


async def test_exploration_is_forced_off_for_discrete_actions(agent, policies, telemetry, monkeypatch):
    runner = await runner_for(agent)
    passes = []
    for name in ("_forward_exploration", "_forward_inference"):
        original = getattr(runner.model, name)
        monkeypatch.setattr(runner.model, name, lambda batch, _o=original, _n=name: passes.append(_n) or _o(batch))
    await runner._execute(sensors(), explore=True)
    assert passes == ["_forward_inference"]
    start = records(telemetry, "skill-runner", "execute-start")[-1]["data"]
    inference = records(telemetry, "skill-runner", "execute-action-model-inference")[-1]["data"]
    assert start["explore"] is True and inference["explore"] is False
    assert inference["model_type"] == "TorchActionMask"


async def test_validating_runner_samples_and_loads_no_policy(agent, policies, telemetry):
    runner = await runner_for(agent, is_validating=True)
    assert policies == [] and not hasattr(runner, "model")
    actions = {await runner._execute(sensors()) for _ in range(20)}
    assert actions <= {0, 1, 2, 3} and len(actions) > 1  # random samples of Discrete(4), unmasked
    assert records(telemetry, "skill-runner", "execute-action-validation-sample")


async def test_training_runner_has_no_policy_and_cannot_decide(agent, policies):
    runner = await runner_for(agent, is_training=True)
    assert policies == []
    with pytest.raises(AttributeError):
        await runner._execute(sensors())


async def test_population_member_loads_its_policy_with_the_flag(agent, policies):
    await runner_for(agent, is_coordinated_population=True, name="drones-1")
    assert [p[:2] for p in policies] == [("reach", True)]


async def test_missing_model_output_fails_and_leaves_done(agent, policies, monkeypatch, telemetry):
    runner = await runner_for(agent)
    monkeypatch.setattr(runner.model, "_forward_inference", lambda batch: None)
    runner.done = "before"
    with pytest.raises(Exception) as caught:
        await runner._execute(sensors())
    assert type(caught.value) is Exception
    assert str(caught.value).startswith("raw_action is None {'observation': ")
    assert str(caught.value).endswith(" reach")
    assert runner.done == "before"
    assert not records(telemetry, "skill-runner", "execute-complete")


async def test_policy_object_path_gets_the_unbatched_observation(agent, policies):
    runner = await runner_for(agent)

    class Policy:
        calls = []

        def compute_single_action(self, obs, explore=None):
            self.calls.append((obs, explore))
            return np.array(2.0, np.float32), [], {}

    runner.model = Policy()
    assert await runner._execute(sensors(), explore=True) == 2
    obs, explore = Policy.calls[0]
    assert list(obs) == ["observation", "action_mask"] and obs["observation"].shape == (4,)
    assert explore is False


async def test_coordinated_goal_adds_the_individual_rewards(policies):
    agent = build_agent()
    agent.get_node_by_name("reach").coordinated_goal = True
    runner = await runner_for(agent)
    teacher_dict = await runner._execute(sensors(), return_as_teacher_dict=True)
    assert list(teacher_dict)[-1] == "coordinated_reward"
    assert teacher_dict["coordinated_reward"] == {"reach": -3.0}
    assert teacher_dict["reward"] == -3.0


# ---------------------------------------------------- construction, init ---

async def test_no_action_space_fails_before_any_policy_is_loaded(agent, policies):
    agent.get_node_by_name("reach").set_action_space(None)
    with pytest.raises(Exception) as caught:
        SkillRunner(context(agent, "reach"))
    assert type(caught.value) is Exception
    assert str(caught.value) == (
        "Unable to make a DRL SkillRunner without an action space. Please check to ensure the training order "
        "of the agent allows for this skill to be used at this point in time.")
    assert policies == []


@pytest.mark.parametrize("sensor_names, observed, width", [
    (None, ["position", "goal"], 4),
    ([], ["position", "goal"], 4),
    (["goal"], ["goal"], 2),
    (["goal", "position"], ["goal", "position"], 4),
])
async def test_filter_keys_select_the_observed_sensors(agent, policies, monkeypatch, sensor_names, observed, width):
    monkeypatch.setattr(ReachTeacher, "sensor_names", sensor_names)
    runner = await runner_for(agent, is_training=True)
    assert runner.filter_keys == observed
    assert runner.get_skill_sensor_space()["observation"].shape == (width,)
    observation, _ = await runner.process_sim_sensors(sensors((1.0, 2.0), (3.0, 4.0)))
    expected = {"position": [0.25, 0.5], "goal": [0.75, 1.0]}
    np.testing.assert_allclose(observation["observation"], np.concatenate([expected[k] for k in observed]))


async def test_action_space_set_after_construction_is_taken_up(agent, policies):
    runner = SkillRunner(context(agent, "reach", is_training=True))
    assert runner.filter_keys == {} and not hasattr(runner, "observation_space")
    agent.get_node_by_name("reach").set_action_space(vs.Discrete(3))
    await runner.init()
    assert runner.action_space.n == 3
    assert runner.no_action_mask.shape == (3,)
    assert runner.get_skill_sensor_space()["action_mask"].shape == (3,)


# ------------------------------------------------ sensors and the mask ---

async def test_missing_sensor_gives_the_named_error(agent, policies, telemetry):
    runner = await runner_for(agent, is_training=True)
    with pytest.raises(Exception) as caught:
        await runner.process_sim_sensors({"position": np.zeros(2, np.float32)})
    assert type(caught.value) is Exception
    assert str(caught.value).startswith("Sensor values is 'None' (original: None, filter space: Dict(")
    assert str(caught.value).endswith(") for skill 'reach")
    assert not records(telemetry, "base-skill-env", "step-mask")


async def test_simulator_mask_applies_unless_the_action_space_is_custom(policies, telemetry):
    agent = build_agent()
    runner = await runner_for(agent, is_training=True)
    observation, _ = await runner.process_sim_sensors(sensors(), np.array([0, 1, 1, 1], np.int8))
    np.testing.assert_array_equal(observation["action_mask"], [1, 1, 1, 0])  # custom space: the sim mask is ignored

    plain = Skill("plain", teacher=ReachTeacher, sim_sensor_space=agent.get_node_by_name("reach").get_sim_sensor_space())
    plain.set_action_space(vs.Discrete(4))
    agent.skills.append(plain)
    runner = await runner_for(agent, "plain", is_training=True)
    observation, _ = await runner.process_sim_sensors(sensors(), np.array([0, 1, 1, 1], np.int8))
    np.testing.assert_array_equal(observation["action_mask"], [0, 1, 1, 0])
    mask = records(telemetry, "base-skill-env", "step-mask")[-1]["data"]
    assert list(mask) == ["teacher_mask", "sim_action_mask", "combined_mask"]


async def test_no_masks_at_all_allow_every_action(agent, policies, monkeypatch):
    async def no_mask(self, vexor_obs, previous_action=None):
        return None

    monkeypatch.setattr(ReachTeacher, "compute_action_mask", no_mask)
    runner = await runner_for(agent, is_training=True)
    observation, _ = await runner.process_sim_sensors(sensors())
    np.testing.assert_array_equal(observation["action_mask"], [1, 1, 1, 1])


# ------------------------------------------------------ post-processing ---

async def test_first_skill_of_a_group_hands_its_action_to_the_second(policies, telemetry):
    agent = build_group_agent()
    runner = await runner_for(agent, is_training=True)
    post = runner.post_skill_group_skill_runner
    assert type(post).__name__ == "SkillControllerRunner"
    seen = []
    original = post._execute

    async def spy(*args, **kwargs):
        seen.append(kwargs)
        return await original(*args, **kwargs)

    post._execute = spy
    _, vexor_obs = await runner.process_sim_sensors(sensors())
    action = await runner.process_action(sensors(), vexor_obs, 1)
    assert action == 2  # the controller's move after move 1
    assert runner.previous_action == 1  # the teacher-transformed action, not the group's
    assert seen[0]["skill_group_action"] == {"reach": 1} and seen[0]["previous_action"] == 1
    assert seen[0]["return_as_teacher_dict"] is True
    subs = [r["category_sub"] for r in records(telemetry, "skill-runner") if r["category_sub"].startswith("process-action")]
    assert subs == ["process-action-start", "process-action-teacher-transform", "process-action-post-skill-group",
                    "process-action-post-skill-group-complete"]


async def test_runner_built_for_a_group_never_runs_the_post_runner(policies):
    agent = build_group_agent()
    runner = await runner_for(agent, is_training=True, for_skill_group=True)
    runner.post_skill_group_skill_runner = await runner_for(agent, "after", for_skill_group=True)
    _, vexor_obs = await runner.process_sim_sensors(sensors())
    assert await runner.process_action(sensors(), vexor_obs, 3) == 3


# --------------------------------------------------- step scoring, reset ---

@pytest.mark.parametrize("success, terminated, sim_truncated, truncated", [
    (True, False, False, True),
    (False, True, False, True),
    (False, False, False, False),
    (False, False, True, False),
])
async def test_step_truncation_follows_the_teacher_only(agent, policies, monkeypatch, success, terminated,
                                                        sim_truncated, truncated):
    async def verdict_success(self, vexor_obs, action):
        return success

    async def verdict_termination(self, vexor_obs, action):
        return terminated

    monkeypatch.setattr(ReachTeacher, "compute_success_criteria", verdict_success)
    monkeypatch.setattr(ReachTeacher, "compute_termination", verdict_termination)
    runner = await runner_for(agent, is_training=True)
    result = await runner.step(sensors(), 5.0, True, sim_truncated, {}, 0)
    assert result[3:] == (success, terminated, truncated)


async def test_step_reads_the_simulator_mask_from_info_and_needs_a_lookup(policies):
    agent = build_agent()
    plain = Skill("plain", teacher=ReachTeacher, sim_sensor_space=agent.get_node_by_name("reach").get_sim_sensor_space())
    plain.set_action_space(vs.Discrete(4))
    agent.skills.append(plain)
    runner = await runner_for(agent, "plain", is_training=True)
    result = await runner.step(sensors(), 0.0, False, False, {"action_mask": [1, 0, 1, 1]}, 0)
    np.testing.assert_array_equal(result[0]["action_mask"], [1, 0, 1, 0])
    with pytest.raises(AttributeError):
        await runner.step(sensors(), 0.0, False, False, "no lookup", 0)


async def test_reset_replaces_the_teacher_and_survives_failing_perceptors(agent, policies, telemetry):
    runner = await runner_for(agent, is_training=True)
    resets = []

    class Perceptor:
        def __init__(self, name, fails):
            self.name, self.fails = name, fails

        async def reset(self):
            resets.append(self.name)
            if self.fails:
                raise RuntimeError("perceptor down")

    runner.perceptors = [Perceptor("a", True), Perceptor("b", False)]
    before = runner.teacher
    runner.done = True
    await runner.reset()
    assert resets == ["a", "b"]
    assert runner.teacher is not before and isinstance(runner.teacher, ReachTeacher)
    assert runner.is_done() is False
    start, complete = records(telemetry, "skill-runner", "reset-start")[-1], records(telemetry, "skill-runner",
                                                                                      "reset-complete")[-1]
    assert start["data"]["previous_done_state"] is True and start["data"]["perceptors_count"] == 2
    assert complete["data"]["new_teacher_type"] == "ReachTeacher"


# ------------------------------------------------ a restored RLlib policy ---

@pytest.fixture(scope="module")
def policy_checkpoint(ray_session, tmp_path_factory):
    """An algorithm checkpoint whose "default_policy" observes four features
    and a four-action mask, as the runner's "reach" does."""
    from harness.masked_ppo import single_agent_config

    algo = single_agent_config(n_actions=4).build()
    path = tmp_path_factory.mktemp("reach_checkpoint") / "algo"
    algo.save(str(path))
    algo.stop()
    return str(path)


@pytest.mark.parametrize("teacher_mask, allowed", [((0, 0, 1, 0), {2}), ((0, 0, 0, 1), {3})])
async def test_a_restored_policy_decides_within_the_mask(policy_checkpoint, monkeypatch, teacher_mask, allowed):
    monkeypatch.setattr(ReachTeacher, "mask", teacher_mask)
    agent = build_agent()
    agent.get_node_by_name("reach").set_checkpoint_uri(policy_checkpoint)
    runner = await runner_for(agent)  # neither training nor validating: the skill's policy is restored
    assert not isinstance(runner.model, skill_net.TorchActionMask) and hasattr(runner.model, "compute_single_action")
    actions = {await runner._execute(sensors(position, (0.0, 0.0))) for position in [(1, 1), (-2, 3), (4, -4)]}
    assert actions <= allowed
