"""The multi-agent environment of coordinated skills over a team grid
simulator handed out by the network-manager actor."""
import numpy as np
import pytest
import ray

from vexor_train.env.env_plural_agent import VexorEnvPluralAgent


def make_env(network_mgr, client_config, skill_name):
    sim_id = ray.get(network_mgr.call_sim_mgr.remote("create"))
    return VexorEnvPluralAgent("run-1", network_mgr, sim_id, client_config(skill_name))


@pytest.mark.parametrize("skill_name, members", [("pair", {"north", "south"}), ("crowd", {"north-1", "north-2"})])
def test_an_episode_through_the_coordinated_runner(free_sims, client_config, agent, telemetry, skill_name, members):
    env = make_env(free_sims, client_config, skill_name)
    assert env.get_skill() is env.skill and env.skill.get_name() == skill_name
    assert env._agent_ids == members
    observations, info = env.reset()
    assert set(observations) == members
    assert info == {**{m: {} for m in members}, "__all__": {}}
    steps = 0
    for _ in range(10):
        observations, rewards, terminated, truncated, info = env.step({m: 1 for m in members})
        steps += 1
        assert set(observations) == set(rewards) == members
        assert set(terminated) == set(truncated) == members | {"__all__"}
        # the simulator's info concerns the whole group
        assert info == {"__common__": {"step": steps}}
        # the previous-step fields hold the reshaped sensors and the transformed sensors
        assert isinstance(env.prev_sim_sensors["north"]["position"], np.ndarray)
        assert set(env.prev_vexor_obs) == members
        if terminated["__all__"] or truncated["__all__"]:
            break
    assert steps <= 4 and terminated["__all__"]
    ends = [r for r in telemetry if r["category"] == "Training"]
    assert [r["category_sub"] for r in ends] == ["episode_end"] and set(ends[0]["data"]) == members


@pytest.mark.parametrize("skill_name, members, policy_skill", [
    ("pair", ["north", "south"], {"north": "north", "south": "south"}),
    ("crowd", ["north-1", "north-2"], {"north-1": "north", "north-2": "north"}),
])
def test_every_agent_has_its_members_spaces_and_passes_rllibs_check(free_sims, client_config, agent, skill_name,
                                                                    members, policy_skill):
    from ray.rllib.utils.pre_checks.env import check_env

    env = make_env(free_sims, client_config, skill_name)
    # RLlib takes each policy's spaces from these mappings by agent id
    assert env._obs_space_in_preferred_format and env._action_space_in_preferred_format
    assert list(env.observation_space.spaces) == list(env.action_space.spaces) == members
    for member in members:
        assert env.action_space[member] == agent.get_node_by_name(policy_skill[member]).get_action_space()
        assert set(env.observation_space[member].spaces) == {"observation", "action_mask"}
    observations, _ = env.reset()
    assert env.observation_space_contains(observations)
    # the check resets, samples one action per agent and steps with them
    check_env(env)
    assert set(env.action_space_sample()) == set(members)


def test_an_agent_without_a_member_runner_is_refused(free_sims, client_config, agent, monkeypatch):
    pair = agent.get_node_by_name("pair")
    monkeypatch.setattr(pair, "get_skill_names", lambda: ["north", "west"])
    sim_id = ray.get(free_sims.call_sim_mgr.remote("create"))
    with pytest.raises(ValueError, match="'west' of skill 'pair' has no member runner"):
        VexorEnvPluralAgent("run-1", free_sims, sim_id, client_config("pair"))


def test_a_runner_without_member_runners_keeps_the_single_agent_spaces(free_sims, client_config, monkeypatch):
    from vexor_train.env import env as env_module

    built = []

    class WithoutMembers:
        """The coordinated runner seen without its `skill_runners`."""

        def __init__(self, runner):
            self._runner = runner

        def __getattr__(self, name):
            if name == "skill_runners":
                raise AttributeError(name)
            return getattr(self._runner, name)

    real = env_module._coordinated_runner

    def runner_without_members(*args):
        built.append(WithoutMembers(real(*args)))
        return built[-1]

    monkeypatch.setattr(env_module, "_coordinated_runner", runner_without_members)
    env = make_env(free_sims, client_config, "pair")
    assert env.skill_runner is built[0]
    assert env.action_space == built[0].get_action_space()
    assert env.observation_space == (getattr(env.skill, "observation_space", None) or env.sim_sensor_space)
    assert set(env.reset()[0]) == {"north", "south"}


class ScriptedRunner:
    """A coordinated runner whose verdicts the test sets; it records its calls."""

    def __init__(self, members):
        self.members = members
        self.verdicts = (False, False, False)
        self.calls = []

    async def process_action(self, sim_sensors, vexor_obs, action, sim_action_mask=None, unsquash_actions=True):
        self.calls.append(("process_action", action))
        return {m: ("coached", a) for m, a in action.items()}

    async def step(self, sim_sensors, sim_reward, sim_terminated, truncated, info, action):
        self.calls.append(("step", sim_sensors, action))
        success, terminated, truncated_all = self.verdicts
        members = {m: False for m in self.members}
        return ({m: "obs" for m in self.members}, {m: "seen" for m in self.members},
                {m: 0.0 for m in self.members}, {"__all__": success, **members},
                {"__all__": terminated, **{m: terminated for m in self.members}}, {"__all__": truncated_all, **members})


class ScriptedClient:
    def __init__(self, info):
        self.info = info
        self.actions = []

    async def step(self, action):
        self.actions.append(action)
        sensors = {m: {"position": [0, 0], "target": [1, 1]} for m in ("north", "south", "north-1", "north-2")}
        return sensors, 0.5, False, False, self.info


@pytest.fixture
def scripted(free_sims, client_config, monkeypatch):
    env = make_env(free_sims, client_config, "pair")
    env.reset()
    env.skill_runner = ScriptedRunner(["north", "south"])
    env.client = ScriptedClient({"step": 1})
    frames = []

    async def send_frame():
        frames.append(True)

    monkeypatch.setattr(env, "get_and_send_frame_to_historian", send_frame)
    env.frames = frames
    return env


@pytest.mark.parametrize("success, terminated, truncated, before, after, episode_end", [
    (True, True, False, 0, 1, True),
    (True, False, False, 4, 5, False),
    (False, True, False, 0, 0, True),
    (False, True, False, 1, 0, True),
    (False, True, False, 3, 2, True),
    (False, False, True, 3, 3, True),
    (False, False, False, 3, 3, False),
])
def test_success_counter_and_episode_end(scripted, telemetry, success, terminated, truncated, before, after,
                                         episode_end):
    scripted.skill_runner.verdicts = (success, terminated, truncated)
    scripted.success_counter = before
    scripted.step({"north": 2, "south": 3})
    assert scripted.success_counter == after
    assert scripted.frames == ([True] if episode_end else [])
    ends = [r for r in telemetry if (r["category"], r["category_sub"]) == ("Training", "episode_end")]
    assert ends == ([{"category": "Training", "category_sub": "episode_end",
                      "data": {"north": "seen", "south": "seen"}}] if episode_end else [])
    assert scripted.prev_vexor_obs == {"north": "seen", "south": "seen"}


def test_the_transformed_action_and_reshaped_sensors_travel_on(scripted):
    scripted.step({"north": 2, "south": 3})
    coached = {"north": ("coached", 2), "south": ("coached", 3)}
    assert scripted.client.actions == [coached] and scripted.prev_action == coached
    (_, action), (_, sensors, runner_action) = scripted.skill_runner.calls
    assert action == {"north": 2, "south": 3} and runner_action == coached
    assert sensors is scripted.prev_sim_sensors
    assert sensors["north"]["position"].dtype == np.float32


@pytest.mark.parametrize("info, given", [
    ({}, {}),
    ({"step": 1}, {"__common__": {"step": 1}}),
    ({"north": {"hit": 1}, "__common__": {"t": 2}}, {"north": {"hit": 1}, "__common__": {"t": 2}}),
    ({"north": {"hit": 1}, "weather": "rain"}, {"__common__": {"north": {"hit": 1}, "weather": "rain"}}),
])
def test_infos_are_keyed_by_agent(scripted, info, given):
    scripted.client.info = info
    assert scripted.step({"north": 0, "south": 0})[4] == given


def test_a_missing_group_verdict_fails_before_the_counter_changes(scripted):
    async def step(*args):
        return {}, {}, {}, {}, {"__all__": True}, {"__all__": False}

    scripted.skill_runner.step = step
    scripted.success_counter = 2
    with pytest.raises(KeyError, match="__all__"):
        scripted.step({"north": 0, "south": 0})
    assert scripted.success_counter == 2


def test_reset_takes_seed_and_options_by_name_only(scripted):
    import asyncio

    with pytest.raises(TypeError):
        asyncio.run(scripted._reset(None, None))
