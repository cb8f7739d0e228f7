"""Argument rules shared by the validation tools and the job registries:
declared text and dictionaries are exact kinds, declared integers and reals
take any number, and a wrong call shape names the operation."""
import asyncio
import collections
import decimal
import fractions
import types

import numpy as np
import pytest

from vexor_train.server.job_steward import JobSteward
from vexor_train.server.job_vault import JobVault
from vexor_train.utils import env_vetter, vet_kit


class Text(str):
    pass


class Mapping(dict):
    pass


def sizing_skill():
    resources = types.SimpleNamespace(rollout_fragment_length=200, envs_per_worker=1, workers=1)
    learning = types.SimpleNamespace(train_batch_size=4000)
    return types.SimpleNamespace(skill_config=types.SimpleNamespace(resources=resources, learning=learning),
                                 get_name=lambda: "s")


steward_ops = ["get", "update", "request_stop", "is_stop_requested", "clear_stop_request"]


@pytest.mark.parametrize("call", [
    *[lambda v, op=op: getattr(JobSteward(), op)(v) for op in steward_ops],
    lambda v: JobVault().get(v),
], ids=[*steward_ops, "vault.get"])
@pytest.mark.parametrize("value, given", [(123, "int"), (None, "NoneType"), (Text("a"), "Text"), (b"a", "bytes")])
def test_text_arguments_are_exactly_text(call, value, given):
    with pytest.raises(TypeError) as info:
        call(value)
    assert str(info.value) == f"job_id must be str, not {given}"


@pytest.mark.parametrize("name", ["agent_config", "trainer_config"])
@pytest.mark.parametrize("value, given", [([], "list"), (Mapping(), "Mapping"),
                                          (collections.OrderedDict(), "OrderedDict"), ("{}", "str")])
def test_dictionary_arguments_are_exactly_dictionaries_or_none(name, value, given):
    steward = JobSteward()
    with pytest.raises(TypeError) as info:
        steward.create(1, None, **{name: value})
    assert str(info.value) == f"{name} must be dict or None, not {given}"
    assert steward.list() == []  # refused before any effect
    assert getattr(steward.create(1, None, **{name: None}), name) is None


@pytest.mark.parametrize("value, stored", [
    (3, 3), (2.9, 2), (-2.9, -2), (True, 1), (False, 0), (fractions.Fraction(7, 2), 3),
    (decimal.Decimal("4.7"), 4), (np.float32(5.5), 5), (np.int64(6), 6), (2**70, 2**70),
])
def test_integer_arguments_take_any_number(value, stored):
    record = JobSteward().create(value, None)
    assert record.cycles_total == stored and type(record.cycles_total) is int
    skill = sizing_skill()
    vet_kit.adjust_resources(skill, value if value else 1, 10)
    assert skill.skill_config.resources.sample_timeout_s == 50 * 200 / ((stored or 1) / 10.0)


@pytest.mark.parametrize("value, error, text", [
    ("3", TypeError, "cycles_total must be int, not str"),
    (None, TypeError, "cycles_total must be int, not NoneType"),
    ([3], TypeError, "cycles_total must be int, not list"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    (1j, TypeError, "int() argument must be a string, a bytes-like object or a real number, not 'complex'"),
])
def test_integer_arguments_refuse_what_is_not_a_convertible_number(value, error, text):
    steward = JobSteward()
    with pytest.raises(error) as info:
        steward.create(value, None)
    assert str(info.value) == text and steward.list() == []
    with pytest.raises(error) as info:
        vet_kit.adjust_resources(sizing_skill(), value, 10)
    assert str(info.value) == text.replace("cycles_total", "num_samples")


@pytest.mark.parametrize("value, error, text", [
    ("10", TypeError, "time must be float, not str"),
    (None, TypeError, "time must be float, not NoneType"),
    (1j, TypeError, "float() argument must be a string or a real number, not 'complex'"),
])
def test_real_arguments_refuse_what_is_not_a_convertible_number(value, error, text):
    skill = sizing_skill()
    with pytest.raises(error) as info:
        vet_kit.adjust_resources(skill, 1000, value)
    assert str(info.value) == text and not hasattr(skill.skill_config.resources, "sample_timeout_s")


@pytest.mark.parametrize("value", [10, True, fractions.Fraction(20, 2), np.int32(10), 10.0])
def test_real_arguments_take_any_number(value):
    skill = sizing_skill()
    vet_kit.adjust_resources(skill, 1000, value)
    assert skill.skill_config.resources.sample_timeout_s == 50 * 200 / (1000 / float(value))


def drive(awaitable_factory):
    async def main():
        return await awaitable_factory()

    return asyncio.run(main())


@pytest.mark.parametrize("name, call", [
    ("validate_dataset", lambda: vet_kit.validate_dataset()),
    ("validate_dataset", lambda: vet_kit.validate_dataset({}, {})),
    ("validate_dataset", lambda: vet_kit.validate_dataset({}, dataset={})),
    ("validate_dataset", lambda: env_vetter.validate_dataset(data={})),
    ("gather_env", lambda: vet_kit.gather_env()),
    ("gather_env", lambda: vet_kit.gather_env(None, environment=None)),
    ("adjust_resources", lambda: vet_kit.adjust_resources(None, 1)),
    ("adjust_resources", lambda: vet_kit.adjust_resources(None, 1, 2, 3)),
    ("validate_env", lambda: drive(lambda: env_vetter.validate_env())),
    ("validate_env", lambda: drive(lambda: env_vetter.validate_env(None, env=None))),
    ("create", lambda: JobSteward().create(1)),
    ("create", lambda: JobSteward().create(1, None, None, None, None)),
    ("create", lambda: JobSteward().create(1, None, cycles_total=2)),
    ("create", lambda: JobSteward().create(1, None, config={})),
    ("get", lambda: JobSteward().get()),
    ("list", lambda: JobSteward().list(1)),
    ("active_job", lambda: JobSteward().active_job(status="running")),
    ("update", lambda: JobSteward().update()),
    ("update", lambda: JobSteward().update("a", "b")),
    ("update", lambda: JobSteward().update("a", job_id="b")),
    ("request_stop", lambda: JobSteward().request_stop("a", "b")),
    ("is_stop_requested", lambda: JobSteward().is_stop_requested(id="a")),
    ("clear_stop_request", lambda: JobSteward().clear_stop_request()),
    ("add", lambda: JobVault().add()),
    ("get", lambda: JobVault().get("a", job_id="a")),
    ("list_all", lambda: JobVault().list_all(1)),
    ("get_running_job", lambda: JobVault().get_running_job(job_id="a")),
    ("to_dict", lambda: __import__("vexor_train.server.job_vault", fromlist=["JobRecord"]).JobRecord(
        "j", "s", 1, 2, None, None, None, None).to_dict(1)),
])
def test_a_wrong_call_shape_names_the_operation(name, call):
    with pytest.raises(TypeError, match=rf"\b{name}\(\)"):
        call()
