"""The platform's runner base, runner factory, context and guards."""
import sys
import types

import pytest


from vexor_core.agent.agent import Agent
from vexor_core.agent.skill.skill_teacher import SkillTeacher
from vexor_core.decorators.ensure_is_initialized import ensure_cls_is_initialized, ensure_is_initialized
from vexor_core.networking.config.skill_runner_context import SkillRunnerContext
from vexor_core.networking.remote_skill.client import serve_local, stop_local
from vexor_train.skill_runners import make_skill_runner
from vexor_train.skill_runners.runner_factory import runner_class_for
from vexor_train.skill_runners.skill_runner_base import SkillRunnerBase


class Teacher(SkillTeacher):
    async def compute_reward(self, vexor_obs, action, sim_reward=0.0, return_individual=False):
        return 1.5


@pytest.fixture
def fake_runner_modules(monkeypatch):
    """Runner modules of this package, for kinds the factory picks, made of
    the base with a recorded ``_execute``."""
    made = {}
    for module, cls in [("skill_runner", "SkillRunner"), ("skill_controller_runner", "SkillControllerRunner"),
                        ("skill_selector_runner", "SkillSelectorRunner")]:
        mod = types.ModuleType(f"vexor_train.skill_runners.{module}")

        class Runner(SkillRunnerBase):
            async def init(self):
                await super().init()
                self._is_initialized = True

            async def _execute(self, sim_sensors, sim_action_mask=None, *args, **kwargs):
                return ("acted", self.get_name(), sim_sensors, sim_action_mask)

        Runner.__name__ = cls
        setattr(mod, cls, Runner)
        made[cls] = Runner
        monkeypatch.setitem(sys.modules, mod.__name__, mod)
    return made


AGENT = {
    "sensors": [{"name": "x", "space": {"type": "Box", "shape": [1]}}],
    "perceptors": [{"name": "p", "impl": "vexor_core.agent.perceptor:Perceptor",
                    "space": {"type": "Box", "shape": [1]}}],
    "skills": [
        {"name": "lead", "teacher": f"{__name__}:Teacher"},
        {"name": "follow", "kind": "controller", "controller": "vexor_core.agent.skill.skill_controller:SkillController"},
        {"name": "far", "teacher": f"{__name__}:Teacher", "remote": True},
    ],
    "skill_selectors": [{"name": "pick", "teacher": f"{__name__}:Teacher",
                         "config": {"config": {"children": ["lead", "follow"]}}}],
    "skills_coordinated": [{"name": "team", "kind": "set", "coach": "vexor_core.agent.skill.skill_coach:SkillCoach",
                            "skills": ["lead"]}],
    "skill_groups": [[{"name": "lead"}, {"name": "follow"}]],
}


@pytest.mark.asyncio
async def test_factory_picks_by_kind_and_initialises(fake_runner_modules):
    agent = Agent.from_json(AGENT)
    lead = await make_skill_runner(SkillRunnerContext(agent=agent, skill=agent.get_node_by_name("lead")))
    assert type(lead) is fake_runner_modules["SkillRunner"] and lead._is_initialized
    assert isinstance(lead.teacher, Teacher) and lead.controller is None
    assert [p.name for p in lead.perceptors] == ["p"]
    # "lead" heads the skill group: its post runner serves "follow", built for the group.
    post = lead.post_skill_group_skill_runner
    assert type(post) is fake_runner_modules["SkillControllerRunner"] and post.context.for_skill_group
    assert post.skill_group_skill_runners == [] and post.post_skill_group_skill_runner is None
    follow = await make_skill_runner(config=SkillRunnerContext(agent=agent, skill=agent.get_node_by_name("follow"),
                                                               perceptors_handled_externally=True))
    assert [r.get_name() for r in follow.skill_group_skill_runners] == ["lead"]
    assert follow.perceptors == [] and follow.teacher is None
    pick = await make_skill_runner(SkillRunnerContext(agent=agent, skill=agent.get_node_by_name("pick"), name="p-1"))
    assert type(pick) is fake_runner_modules["SkillSelectorRunner"] and pick.get_name() == "p-1"
    # The synchronous entry point runs _execute, also from inside a running loop.
    assert pick.execute({"x": 1}, [1, 0]) == ("acted", "p-1", {"x": 1}, [1, 0])


@pytest.mark.asyncio
async def test_factory_names_the_module_a_kind_lacks(fake_runner_modules, monkeypatch):
    # Every kind has its module now; a build without this one is simulated.
    monkeypatch.setitem(sys.modules, "vexor_train.skill_runners.skill_coordinated_set_runner", None)
    agent = Agent.from_json(AGENT)
    with pytest.raises(NotImplementedError, match="skill_coordinated_set_runner"):
        await make_skill_runner(SkillRunnerContext(agent=agent, skill=agent.get_node_by_name("team")))


@pytest.mark.asyncio
async def test_remote_teacher_comes_through_the_context_endpoint(fake_runner_modules):
    agent = Agent.from_json(AGENT)
    address = serve_local("far-teacher", Teacher())
    try:
        context = SkillRunnerContext(agent=agent, skill=agent.get_node_by_name("far"),
                                     connection_urls={"remote_teacher_by_name": {"far": address},
                                                      "remote_teacher": "local://nothing-here"})
        runner = await make_skill_runner(context)
        assert await runner.teacher.compute_reward({}, 0, 0.0) == 1.5
        with pytest.raises(ValueError, match="remote_teacher endpoint"):
            await make_skill_runner(SkillRunnerContext(agent=agent, skill=agent.get_node_by_name("far")))
    finally:
        stop_local("far-teacher")


def test_context_defaults_and_unknown_fields():
    context = SkillRunnerContext(skill="s")
    assert (context.is_training, context.for_skill_group, context.connection_urls) == (False, False, {})
    assert SkillRunnerContext().connection_urls is not context.connection_urls
    with pytest.raises(TypeError):
        SkillRunnerContext(not_a_field=1)
    with pytest.raises(TypeError):
        SkillRunnerContext("positional")


@pytest.mark.asyncio
async def test_guards_add_nothing_to_an_uninitialised_object():
    # What an operation does before init belongs to the guarded class.
    @ensure_cls_is_initialized
    class Runner:
        def __init__(self):
            self._is_initialized = False
            self.inits = 0

        async def init(self):
            self.inits += 1
            self._is_initialized = True

        async def reset(self, value, twice=False):
            return (value, twice, self.inits)

        def name(self):
            return "plain"

    runner = Runner()
    assert runner.name() == "plain" and await runner.reset(3, twice=True) == (3, True, 0)
    assert runner.inits == 0 and runner._is_initialized is False

    class Plain:
        is_initialized = False

        def init(self):
            self.is_initialized = True

        @ensure_is_initialized
        def get(self):
            return self.is_initialized

    assert Plain().get() is False
    assert ensure_is_initialized(ensure_is_initialized(Plain.get)) is Plain.get


def test_guard_module_is_also_the_guard():
    import vexor_core.decorators.ensure_is_initialized as module
    from vexor_core.decorators import ensure_is_initialized as from_package

    assert from_package is module and module.ensure_cls_is_initialized is ensure_cls_is_initialized

    class Plain:
        _is_initialized = False

        def init(self):
            self._is_initialized = True

        @from_package
        def get(self, x):
            return (x, self._is_initialized)

    assert Plain().get(1) == (1, False) and Plain.get.__name__ == "get"


def test_runner_class_for_every_kind(fake_runner_modules):
    agent = Agent.from_json(AGENT)
    assert runner_class_for(agent.get_node_by_name("lead")).__name__ == "SkillRunner"
    assert runner_class_for(agent.get_node_by_name("follow")).__name__ == "SkillControllerRunner"
    assert runner_class_for(agent.get_node_by_name("pick")).__name__ == "SkillSelectorRunner"
