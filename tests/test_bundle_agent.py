"""Packaging an agent, or one skill of it, for inference."""
import asyncio
import collections
import logging
import os
import types

import pytest

from vexor_core.trainer_target_enum import TrainerTargetEnum
from vexor_train import bundle_agent as packaging
from vexor_train.bundle_agent import _agent_requires_network_mgr, _bootstrap_network_for_packaging, bundle_agent

STARTED = "bundle_agent: NetworkMgr started for inference packaging (no simulator create/validate)"


class Part:
    """A skill, selector, coordinated skill or perceptor: only its remoteness matters here."""

    def __init__(self, name, remote, asked):
        self.name, self.remote, self.asked = name, remote, asked

    def is_remote(self):
        self.asked.append(self.name)
        return self.remote


class Group:
    def __init__(self, skills, asked):
        self.skills, self.asked = skills, asked

    def get_skills(self):
        self.asked.append("group")
        return self.skills

    def is_remote(self):  # never asked: only the group's skills are
        raise AssertionError("a skill group was asked whether it is remote")


class ModelAgent:
    """The agent model's collections: three mappings, then perceptors and skill groups."""

    def __init__(self, remote=(), skills=("a",), selectors=("s",), coordinated=("c",), perceptors=("p",),
                 groups=(("g1", "g2"),), members_remote=False):
        self.asked, self.read = [], []
        part = lambda name: Part(name, name in remote, self.asked)
        self._skills = {n: part(n) for n in skills}
        self._selectors = {n: part(n) for n in selectors}
        coordinated_parts = {}
        for n in coordinated:
            c = part(n)
            c.skills = [Part(f"{n}.member", members_remote, self.asked)]  # members are not visited
            coordinated_parts[n] = c
        self._coordinated = coordinated_parts
        self._perceptors = [part(n) for n in perceptors]
        self._groups = [Group([part(n) for n in g], self.asked) for g in groups]

    def __getattr__(self, name):
        table = {"skills": "_skills", "skill_selectors": "_selectors", "skills_coordinated": "_coordinated",
                 "perceptors": "_perceptors", "skill_groups": "_groups"}
        if name not in table:
            raise AttributeError(name)
        self.read.append(name)
        return self.__dict__[table[name]]

    def get_remote_loaded_modules(self):
        return ["teachers.remote"]

    def get_remote_dependencies(self):
        return {"pip": ["numpy"]}


@pytest.mark.parametrize("agent_kwargs, needed, asked, read", [
    (dict(), False, ["a", "s", "c", "p", "group", "g1", "g2"],
     ["skills", "skill_selectors", "skills_coordinated", "perceptors", "skill_groups"]),
    (dict(remote={"a"}), True, ["a"], ["skills"]),
    (dict(remote={"s"}), True, ["a", "s"], ["skills", "skill_selectors"]),
    (dict(remote={"c"}), True, ["a", "s", "c"], ["skills", "skill_selectors", "skills_coordinated"]),
    (dict(members_remote=True), False, ["a", "s", "c", "p", "group", "g1", "g2"], None),
    (dict(remote={"p"}), True, ["a", "s", "c", "p"], None),
    (dict(remote={"g2"}, groups=(("g1",), ("x", "g2"), ("y",))), True,
     ["a", "s", "c", "p", "group", "g1", "group", "x", "g2"], None),
    (dict(skills=(), selectors=(), coordinated=(), perceptors=(), groups=()), False, [], None),
])
def test_the_walk_stops_at_the_first_remote_part(agent_kwargs, needed, asked, read):
    agent = ModelAgent(**agent_kwargs)
    assert _agent_requires_network_mgr(agent) is needed
    assert agent.asked == asked
    if read is not None:
        assert agent.read == read


def test_mappings_other_than_dicts_are_asked_for_their_values():
    agent = ModelAgent()
    agent._skills = types.MappingProxyType({"r": Part("r", 1, agent.asked)})  # a truthy answer counts
    assert _agent_requires_network_mgr(agent) is True


@pytest.mark.parametrize("missing, error", [("_skills", AttributeError), ("_perceptors", TypeError),
                                             ("_groups", TypeError)])
def test_an_absent_collection_is_an_error(missing, error):
    agent = ModelAgent()
    setattr(agent, missing, None)
    with pytest.raises(error):
        _agent_requires_network_mgr(agent)


class RecordingTrainer:
    """A trainer that records the calls packaging makes."""

    def __init__(self, trainer_config, target=TrainerTargetEnum.LOCAL, network_mgr=None, fail=None):
        self.trainer_config = trainer_config
        self.config = types.SimpleNamespace(target=types.SimpleNamespace(type=target))
        self.network_mgr = network_mgr
        self.calls = []
        self.fail = fail

    async def _step(self, name, *args):
        await asyncio.sleep(0)
        self.calls.append((name, *args))
        if self.fail == name:
            raise RuntimeError(f"{name} failed")

    def init_system(self):
        return self._step("init_system")

    def init_agent(self, agent):
        return self._step("init_agent", agent)

    def init_cluster(self, loaded_modules, dependencies):
        return self._step("init_cluster", loaded_modules, dependencies)

    def _init_network_mgr(self, config):
        self.calls.append(("_init_network_mgr", config))
        if self.fail == "_init_network_mgr":
            raise RuntimeError("no manager")
        return "network-manager"

    def package(self, agent, skill):
        self.calls.append(("package", agent, skill))
        return f"runner of {skill!r}"


@pytest.fixture
def trainers(monkeypatch):
    """Trainers built by bundle_agent, in order; options for the next one in `options`."""
    class Made(list):
        pass

    made = Made()
    options = {}

    def build(config):
        trainer = RecordingTrainer(config, **options)
        made.append(trainer)
        return trainer

    monkeypatch.setattr(packaging, "Trainer", build)
    made.options = options
    return made


BOOTSTRAP = ["init_system", "init_agent", "init_cluster", "_init_network_mgr"]


def test_a_remote_agent_gets_a_network_manager_before_packaging(trainers, caplog):
    agent = ModelAgent(remote={"p"})
    with caplog.at_level(logging.INFO, logger="vexor_train.bundle_agent"):
        runner, trainer = bundle_agent(agent, skill="a")
    assert (runner, trainer) == ("runner of 'a'", trainers[0])
    assert [c[0] for c in trainer.calls] == BOOTSTRAP + ["package"]
    assert trainer.calls[1] == ("init_agent", agent)
    assert trainer.calls[2] == ("init_cluster", ["teachers.remote"], {"pip": ["numpy"]})
    assert trainer.calls[3] == ("_init_network_mgr", trainer.config)
    assert trainer.calls[4] == ("package", agent, "a")
    assert trainer.network_mgr == "network-manager"
    assert [r.getMessage() for r in caplog.records] == [STARTED]


@pytest.mark.parametrize("options, agent_kwargs", [
    (dict(target=TrainerTargetEnum.V2), dict(remote={"a"})),
    (dict(network_mgr="already"), dict(remote={"a"})),
    (dict(), dict()),
])
def test_no_bootstrap_step_when_not_needed(trainers, options, agent_kwargs, caplog):
    trainers.options.update(options)
    agent = ModelAgent(**agent_kwargs)
    skill = object()
    with caplog.at_level(logging.INFO):
        runner, trainer = bundle_agent(agent, None, skill)
    assert trainer.calls == [("package", agent, skill)] and not caplog.records
    if options:
        assert agent.asked == []  # the agent's parts are not walked


@pytest.mark.parametrize("step", ["init_system", "init_cluster", "_init_network_mgr"])
def test_a_failed_bootstrap_step_reaches_the_caller(trainers, step, caplog):
    trainers.options["fail"] = step
    with caplog.at_level(logging.INFO), pytest.raises(RuntimeError, match="failed|no manager"):
        bundle_agent(ModelAgent(remote={"a"}))
    trainer = trainers[0]
    assert trainer.network_mgr is None and not caplog.records
    assert "package" not in [c[0] for c in trainer.calls]


def test_default_configuration_follows_the_environment(trainers, monkeypatch):
    monkeypatch.delenv("VEXOR_V2_SIM_ADDRESS", raising=False)
    bundle_agent(ModelAgent())
    monkeypatch.setenv("VEXOR_V2_SIM_ADDRESS", "sim.example:4000")
    bundle_agent(ModelAgent())
    monkeypatch.setenv("VEXOR_V2_SIM_ADDRESS", "")
    bundle_agent(ModelAgent())
    configs = [t.trainer_config for t in trainers]
    assert [list(c) for c in configs] == [["target", "env"]] * 3
    assert [c["target"]["local"]["address"] for c in configs] == ["localhost:1337", "sim.example:4000", ""]
    assert all(c["env"] == {"name": "zantrel"} for c in configs)
    assert configs[0] is not configs[1]


def test_a_given_configuration_is_handed_over_as_it_is(trainers, monkeypatch):
    class Watched(dict):
        def _check(self, key):
            assert key != "VEXOR_V2_SIM_ADDRESS", "the simulator address was read"

        def get(self, key, *default):
            self._check(key)
            return super().get(key, *default)

        def __getitem__(self, key):
            self._check(key)
            return super().__getitem__(key)

    monkeypatch.setattr("os.environ", Watched(os.environ, VEXOR_V2_SIM_ADDRESS="set"))
    empty = {}
    bundle_agent(ModelAgent(), empty)
    assert trainers[0].trainer_config is empty and empty == {}


@pytest.mark.parametrize("value, given", [(collections.OrderedDict(), "OrderedDict"), ([], "list"),
                                          ("{}", "str")])
def test_a_configuration_that_is_not_a_plain_dictionary_is_refused(trainers, value, given):
    with pytest.raises(TypeError) as info:
        bundle_agent(ModelAgent(), value)
    assert str(info.value) == f"trainer_config must be dict or None, not {given}"
    assert trainers == []


@pytest.mark.parametrize("call", [
    lambda: bundle_agent(),
    lambda: bundle_agent(1, None, None, None),
    lambda: bundle_agent(1, config={}),
    lambda: bundle_agent(1, agent=1),
    lambda: _agent_requires_network_mgr(),
])
def test_a_wrong_call_shape_is_refused_before_anything_runs(trainers, call):
    with pytest.raises(TypeError, match=r"bundle_agent\(\)|_agent_requires_network_mgr\(\)"):
        call()
    assert trainers == []


def test_the_bootstrap_is_a_coroutine_function():
    assert asyncio.iscoroutinefunction(_bootstrap_network_for_packaging)
    trainer = RecordingTrainer({}, target=TrainerTargetEnum.V2)
    assert asyncio.run(_bootstrap_network_for_packaging(trainer, agent=ModelAgent(remote={"a"}))) is None
    assert trainer.calls == []


# ------------------------------------------------- through the stand-in trainer ---

from harness.agent_parts import load_example  # noqa: E402
from vexor_train.trainer.trainer import Trainer  # noqa: E402


def test_the_example_agent_needs_no_network_manager_until_a_part_is_remote():
    assert _agent_requires_network_mgr(load_example("grid_team_agent")) is False
    assert _agent_requires_network_mgr(load_example("grid_team_agent", remote_perceptors=True)) is True


def test_the_stand_in_trainer_starts_its_network_manager_for_a_remote_agent(ray_session, caplog):
    from vexor_core.networking.network_mgr import NetworkManager

    agent = load_example("grid_agent", remote_perceptors=True)
    trainer = Trainer({"target": {"local": {"address": "localhost:1337"}}, "env": {"name": "zantrel"}})
    with caplog.at_level(logging.INFO, logger="vexor_train.bundle_agent"):
        asyncio.run(_bootstrap_network_for_packaging(trainer, agent))
    assert isinstance(trainer.network_mgr, NetworkManager) and trainer.agent is agent
    assert trainer.cluster.loaded_modules == ["vexor_examples.grid"] and agent.is_initialized
    assert [r.getMessage() for r in caplog.records] == [STARTED]
    manager = trainer.network_mgr
    asyncio.run(_bootstrap_network_for_packaging(trainer, agent))  # already attached: nothing happens
    assert trainer.network_mgr is manager and len(caplog.records) == 1


@pytest.fixture(scope="module")
def grid_checkpoint(ray_session, tmp_path_factory):
    """A policy checkpoint for the example's learned skill (four actions)."""
    from harness.masked_ppo import single_agent_config

    path = tmp_path_factory.mktemp("grid_policy")
    algo = single_agent_config(n_actions=4).build()
    algo.save(str(path))
    algo.stop()
    return str(path)


def with_checkpoint(agent, checkpoint):
    agent.get_skill("reach_target").set_checkpoint_uri(checkpoint)
    return agent


def test_the_example_agent_is_packaged_for_inference(grid_checkpoint, monkeypatch):
    monkeypatch.delenv("VEXOR_V2_SIM_ADDRESS", raising=False)
    agent = with_checkpoint(load_example("grid_agent"), grid_checkpoint)
    runner, trainer = bundle_agent(agent)
    assert isinstance(runner, packaging.SkillRunnerBase) and isinstance(trainer, Trainer)
    assert runner.context.skill.get_name() == "reach_target" and runner.context.is_training is False
    assert trainer.network_mgr is None and trainer.config.target.settings == {"address": "localhost:1337"}


def test_one_skill_of_the_example_agent_is_packaged(grid_checkpoint):
    agent = with_checkpoint(load_example("grid_team_agent"), grid_checkpoint)
    walker = agent.get_skill("walk_greedy")
    runner, trainer = bundle_agent(agent, {"target": {"local": {"address": "sim:1"}}}, walker)
    assert isinstance(runner, packaging.SkillRunnerBase) and runner.context.skill is walker
    runner, _ = bundle_agent(agent, skill="reach_target")
    assert runner.context.skill.get_name() == "reach_target"
