"""How the runner modules hold their collaborators and what their telemetry
carries: module-level names are read when used, and the spaces reach the
historian as their text forms."""
import importlib

import pytest

from harness.runner_agent import context, records, sensors
from vexor_core.singletons.telemetry_historian import TelemetryHistorian
from vexor_train.skill_runners import make_skill_runner

pytestmark = pytest.mark.asyncio

# (runner module, served skill, category, a record its init or first reset emits)
RUNNERS = [
    ("skill_runner", "reach", "skill-runner", "init-start"),
    ("skill_selector_runner", "pick", "selector-processor", "init-start"),
    ("skill_coordinated_set_runner", "team", "coordinated-set-processor", "init-start"),
    ("skill_controller_runner", "home", "controller", "reset"),
]


async def started(agent, skill):
    runner = await make_skill_runner(context(agent, skill))
    await runner.reset()
    return runner


@pytest.mark.parametrize("module_name, skill, category, sub", RUNNERS)
async def test_a_replaced_historian_receives_the_records(agent, policies, telemetry, monkeypatch, module_name,
                                                         skill, category, sub):
    module = importlib.import_module(f"vexor_train.skill_runners.{module_name}")
    own = TelemetryHistorian()
    monkeypatch.setattr(module, "telemetry_historian", own)
    await started(agent, skill)
    assert records(own.records, category, sub)
    assert not records(telemetry, category)


@pytest.mark.parametrize("skill, sub, keys", [
    ("reach", "init-start", ("sim_sensor_space", "action_space")),
    ("reach", "init-complete", ("zantrel_sensor_space", "filtered_zantrel_sensor_space", "observation_space",
                                "action_mask_space")),
    ("pick", "init-start", ("action_space",)),
])
async def test_spaces_are_reported_as_their_text(agent, policies, telemetry, skill, sub, keys):
    runner = await make_skill_runner(context(agent, skill))
    category = "selector-processor" if skill == "pick" else "skill-runner"
    data = records(telemetry, category, sub)[-1]["data"]
    for key in keys:
        assert type(data[key]) is str
        assert data[key] == str(getattr(runner, key))


class Spy:
    """Stands in for a module-level collaborator: records what is asked of it
    and passes everything on to the real one."""

    def __init__(self, real):
        self.real, self.used = real, []

    def __getattr__(self, name):
        self.used.append(name)
        return getattr(self.real, name)

    def __call__(self, *args, **kwargs):
        self.used.append("()")
        return self.real(*args, **kwargs)


async def spaces(runner):
    runner.get_action_space()
    runner.get_skill_sensor_space()


async def one_step(runner):
    await runner.process_sim_sensors(sensors())


async def one_action(runner):
    await runner._execute(sensors())


async def nothing_more(runner):
    pass  # init made the child runners


@pytest.mark.parametrize("module_name, name, skill, exercise, used", [
    ("skill_runner", "vexor_spaces", "reach", spaces, "Dict"),
    ("skill_runner", "space_kit", "reach", one_step, "convert_sim_sensors_to_vexor_sensors"),
    ("skill_selector_runner", "space_kit", "pick", one_step, "compute_selector_action_mask"),
    ("skill_controller_runner", "space_kit", "home", one_action, "convert_sim_sensors_to_vexor_sensors"),
    ("skill_selector_controller_runner", "SkillRunnerContext", "route", nothing_more, "()"),
    ("skill_coordinated_set_runner", "vexor_spaces", "team", spaces, "Dict"),
    ("skill_coordinated_population_runner", "vexor_spaces", "swarm", spaces, "Dict"),
])
async def test_a_replaced_collaborator_is_the_one_called(agent, policies, monkeypatch, module_name, name, skill,
                                                         exercise, used):
    module = importlib.import_module(f"vexor_train.skill_runners.{module_name}")
    spy = Spy(getattr(module, name))
    monkeypatch.setattr(module, name, spy)
    runner = await started(agent, skill)
    await exercise(runner)
    assert used in spy.used
