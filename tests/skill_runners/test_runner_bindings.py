"""How the runner modules hold their collaborators and what their telemetry
carries: module-level names are read when used, and the spaces reach the
historian as their text forms."""
import importlib

import pytest

from harness.runner_agent import context, records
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


async def test_a_replaced_space_library_builds_the_observation_space(agent, policies, monkeypatch):
    from vexor_train.skill_runners import skill_runner

    made = []

    class Library:
        def __getattr__(self, name):
            return getattr(real, name)

        def Dict(self, members):
            made.append(list(members))
            return real.Dict(members)

    real = skill_runner.vexor_spaces
    monkeypatch.setattr(skill_runner, "vexor_spaces", Library())
    await make_skill_runner(context(agent, "reach"))
    assert made == [["observation", "action_mask"]]
