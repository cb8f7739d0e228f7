"""Auto-grow: the scale-up decision and the replica-set scale-up."""
import asyncio
import inspect
import logging
import re
import subprocess
import sys

import pytest

import vexor_api.controller.service as controller_service
from vexor_core.config.trainer_target_v2 import TrainerTargetV2Config
from vexor_train.v2 import auto_grow
from vexor_train.v2.auto_grow import (
    link_kubernetes_resources,
    scale_up_kubernetes,
    scale_up_local,
    should_scale_up,
)

LOGGER = "vexor_train.v2.auto_grow"


def config(**kw):
    base = dict(enable_auto_grow=True, auto_grow_target_steps_per_second=50, auto_grow_max_replicas=4,
                auto_grow_min_improvement_ratio=0.1)
    base.update(kw)
    return TrainerTargetV2Config(**base)


def stats(sps):
    return {"throughput": {"steps_per_second": sps}, "episodes": 12}


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_module_surface():
    assert auto_grow.TrainerTargetV2Config is TrainerTargetV2Config
    assert not inspect.iscoroutinefunction(should_scale_up)
    # Their kinds are checked at the call, before any coroutine exists: plain
    # functions returning a coroutine, which asyncio recognises as such.
    for fn in (scale_up_local, scale_up_kubernetes, link_kubernetes_resources):
        assert asyncio.iscoroutinefunction(fn) and not inspect.iscoroutinefunction(fn)
    assert list(inspect.signature(scale_up_local).parameters) == [
        "config", "components", "current_replicas", "stats", "factories"]


def test_controller_service_is_not_bound_at_load():
    code = ("import sys, vexor_train.v2.auto_grow; "
            "assert not [m for m in sys.modules if m.startswith('vexor_api')]")
    subprocess.run([sys.executable, "-c", code], check=True)


def test_operations_finish_at_once_without_an_event_loop():
    """Nothing inside is awaited: the first step of each coroutine already ends it."""
    f = Factories("sim", "skill")
    for coro, expected in [
        (scale_up_local(config(), [], {}, {}, f.table),
         ([("sim-1", {"role": "sim"}), ("skill-2", {"role": "skill"})], {"sim": 1, "skill": 1, "replicas": 1})),
        (scale_up_kubernetes("job-7", config(), {}, {}), {"sim": [], "skill": [], "perceptor": []}),
        (link_kubernetes_resources({"sim": ["s-1"]}, config()), True),
    ]:
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == expected


# --------------------------------------------------------------- decision ---

@pytest.mark.parametrize("cfg, st, replicas, last, expected", [
    (config(enable_auto_grow=False), {}, {}, None, (False, "auto_grow disabled")),
    (config(enable_auto_grow=False), None, None, "x", TypeError),  # kinds are checked first
    (config(auto_grow_target_steps_per_second=20), {}, {}, None, (True, "throughput 0.0 < target 20")),
    (config(), stats(50.0), {}, None, (False, "throughput 50.0 >= target 50")),
    (config(auto_grow_target_steps_per_second=0), {"other": 1}, {}, None, (False, "throughput 0.0 >= target 0")),
    (config(auto_grow_target_steps_per_second=50.0), stats(12.46), {}, None, (True, "throughput 12.5 < target 50.0")),
    (config(auto_grow_max_replicas=3), stats(10), {"replicas": 2, "sim": 5}, None, (True, "throughput 10.0 < target 50")),
    (config(auto_grow_max_replicas=3), stats(10), {"sim": 3}, None, (False, "at max replicas 3")),
    (config(auto_grow_max_replicas=1), stats(10), {"skill": 4, "perceptor": 4}, None,
     (True, "throughput 10.0 < target 50")),
    # The target is tested before the ceiling.
    (config(auto_grow_max_replicas=1), stats(60), {"replicas": 1}, None, (False, "throughput 60.0 >= target 50")),
    (config(), stats(10), {}, 0, (True, "throughput 10.0 < target 50")),
    (config(), stats(10), {}, -3.0, (True, "throughput 10.0 < target 50")),
    (config(), stats(44), {}, 40, (True, "throughput 44.0 < target 50")),  # exactly the minimum
    (config(), stats(42), {}, 40.0, (False, "improvement 5.0% below min 0.1")),
    (config(), stats(40), {}, 50.0, (False, "improvement -20.0% below min 0.1")),
    (config(auto_grow_min_improvement_ratio=-0.5), stats(40), {}, 50.0, (True, "throughput 40.0 < target 50")),
    (config(auto_grow_min_improvement_ratio=1e-05), stats(40), {}, 50.0,
     (False, "improvement -20.0% below min 1e-05")),
    (config(), None, {}, None, TypeError),
    (config(), {}, None, None, TypeError),
    (config(), stats(10), {}, "40", TypeError),
    (config(), {"throughput": 12}, {}, None, TypeError),
    (config(), stats("fast"), {}, None, TypeError),
])
def test_should_scale_up(cfg, st, replicas, last, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            should_scale_up(cfg, st, replicas, last)
    else:
        assert should_scale_up(cfg, st, replicas, last_steps_per_second=last) == expected


def test_should_scale_up_reads_without_changing(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    st, replicas = stats(10), {"sim": 1}
    assert should_scale_up(config(), st, replicas) == (True, "throughput 10.0 < target 50")
    assert st == stats(10) and replicas == {"sim": 1}
    assert messages(caplog) == []


# -------------------------------------------------------- local scale-up ---

class Factories:
    """Component factories that record the order of their calls."""

    def __init__(self, *roles):
        self.calls = []
        self.table = {role: self.factory(role) for role in roles}

    def factory(self, role):
        def make():
            self.calls.append(role)
            return f"{role}-{len(self.calls)}", {"role": role}
        return make


def run(coro):
    return asyncio.run(coro)


@pytest.mark.parametrize("roles, missing", [
    ((), "['sim', 'skill']"), (("sim", "perceptor"), "['skill']"), (("skill",), "['sim']"),
])
def test_local_scale_up_needs_sim_and_skill_factories(caplog, roles, missing):
    caplog.set_level(logging.INFO, logger=LOGGER)
    f = Factories(*roles)
    replicas = {"sim": 1, "replicas": 1}
    made, counts = run(scale_up_local(config(), [], replicas, {}, f.table if roles else None))
    assert (made, counts, f.calls) == ([], replicas, [])
    assert counts is not replicas
    assert messages(caplog) == [
        ("WARNING", f"Auto-grow (local): missing factories for {missing} \u2014 cannot add replica set")]


@pytest.mark.parametrize("roles, replicas, ceiling, made_roles, counts, suffix", [
    (("sim", "skill"), {}, 2, ["sim", "skill"], {"sim": 1, "skill": 1, "replicas": 1}, ""),
    (("sim", "skill", "perceptor"), {"sim": 2, "skill": 2, "perceptor": 2, "replicas": 2}, 3,
     ["sim", "skill", "perceptor"], {"sim": 3, "skill": 3, "perceptor": 3, "replicas": 3}, ", perceptor-3"),
    (("sim", "skill"), {"sim": 1, "skill": 1, "perceptor": 5}, 4, ["sim", "skill"],
     {"sim": 2, "skill": 2, "perceptor": 5, "replicas": 2}, ""),
    (("sim", "skill"), {"sim": 2}, 5, ["sim", "skill"], {"sim": 3, "skill": 1, "replicas": 3}, ""),
])
def test_local_scale_up_adds_one_replica_set(caplog, roles, replicas, ceiling, made_roles, counts, suffix):
    caplog.set_level(logging.INFO, logger=LOGGER)
    f = Factories(*roles)
    before = dict(replicas)
    components = [("old", object())]
    made, got = run(scale_up_local(config(auto_grow_max_replicas=ceiling), components, replicas,
                                   stats(1), f.table))
    assert [c[0] for c in made] == [f"{role}-{i + 1}" for i, role in enumerate(made_roles)]
    assert [c[1]["role"] for c in made] == made_roles and all(type(c) is tuple for c in made)
    assert got == counts and list(got)[-1] == "replicas"
    assert replicas == before and len(components) == 1
    assert messages(caplog) == [
        ("INFO", f"Auto-grow (local): added 1 replica set \u2014 sim-1, skill-2{suffix}")]


def test_local_scale_up_stops_at_the_ceiling(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    f = Factories("sim", "skill")
    replicas = {"replicas": 3, "sim": 1}
    made, counts = run(scale_up_local(config(auto_grow_max_replicas=3), [], replicas, {}, f.table))
    assert (made, counts, f.calls) == ([], replicas, [])
    assert counts is not replicas
    assert messages(caplog) == [("INFO", "Auto-grow (local): already at max replicas (3), skipping")]


@pytest.mark.parametrize("bad_skill, error", [
    (lambda: 1 / 0, ZeroDivisionError),
    (lambda: ("only-a-name",), ValueError),
    (lambda: ("a", "b", "c"), ValueError),
    (lambda: None, TypeError),
])
def test_local_scale_up_fails_with_its_factory(bad_skill, error):
    f = Factories("sim")
    f.table["skill"] = bad_skill
    replicas = {"sim": 1}
    with pytest.raises(error):
        run(scale_up_local(config(), [], replicas, {}, f.table))
    assert replicas == {"sim": 1} and f.calls == ["sim"]


@pytest.mark.parametrize("args", [
    (None, {}, {}, None), ([], None, {}, None), ([], {}, None, None), ([], {}, {}, ["sim"]), ((), {}, {}, None),
])
def test_local_scale_up_refuses_wrong_kinds(args):
    with pytest.raises(TypeError):
        scale_up_local(config(), *args)  # at the call, not when awaited


# ---------------------------------------------------------- cluster stubs ---

def test_kubernetes_scale_up_with_the_controller_service(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    result = run(scale_up_kubernetes("job-7", config(), {}, {}))
    assert result == {"sim": [], "skill": [], "perceptor": []}
    assert list(result) == ["sim", "skill", "perceptor"]
    assert messages(caplog) == [
        ("INFO", "Auto-grow (K8s): would request resources from controller for job job-7 (stub)")]


@pytest.mark.parametrize("missing", ["vexor_api", "vexor_api.controller.service", "class"])
def test_kubernetes_scale_up_without_the_controller_service(caplog, monkeypatch, missing):
    caplog.set_level(logging.INFO, logger=LOGGER)
    if missing == "class":
        monkeypatch.delattr(controller_service, "ControllerService")
    else:
        # The import system treats a None entry as a module that cannot be found;
        # modules below it are forgotten so that they are imported again.
        for name in [m for m in sys.modules if m.startswith(missing + ".")]:
            monkeypatch.delitem(sys.modules, name)
        monkeypatch.setitem(sys.modules, missing, None)
    assert run(scale_up_kubernetes("job-7", config(), {}, {})) is None
    assert messages(caplog) == [("WARNING", "Auto-grow (K8s): ControllerService not available")]


def test_kubernetes_scale_up_when_the_controller_service_fails(caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger=LOGGER)

    class Unreachable:
        def __init__(self):
            raise ConnectionError("controller unreachable")

    monkeypatch.setattr(controller_service, "ControllerService", Unreachable)
    assert run(scale_up_kubernetes("job-7", config(), {}, {})) is None
    assert messages(caplog) == [("ERROR", "Auto-grow (K8s): request failed: controller unreachable")]


@pytest.mark.parametrize("args", [(None, config(), {}, {}), ("job", config(), None, {}), ("job", config(), {}, [])])
def test_kubernetes_scale_up_refuses_wrong_kinds(args):
    with pytest.raises(TypeError):
        scale_up_kubernetes(*args)


def test_link_kubernetes_resources(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert run(link_kubernetes_resources({}, config())) is True
    assert messages(caplog) == []
    ids = {"sim": ["s-1"], "skill": [], "perceptor": []}
    assert run(link_kubernetes_resources(ids, config())) is True
    assert messages(caplog) == [("INFO", f"Auto-grow (K8s): would link resources {ids} (stub)")]
    with pytest.raises(TypeError):
        link_kubernetes_resources(None, config())


@pytest.mark.parametrize("call, message", [
    (lambda: scale_up_local(config(), {}, {"replicas": 1}, {}), "components must be list, not dict"),
    (lambda: scale_up_local(config(), [], {}, {}, ["sim"]), "factories must be a mapping, not list"),
    (lambda: scale_up_kubernetes(7, config(), {}, {}), "job_id must be str, not int"),
    (lambda: link_kubernetes_resources(), "missing 2 required positional arguments: 'resource_ids' and 'config'"),
    (lambda: scale_up_local(config(), [], {}), "missing 1 required positional argument: 'stats'"),
])
def test_wrong_calls_raise_at_the_call(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()



def test_the_module_logger_is_read_at_each_use(monkeypatch, caplog):
    monkeypatch.setattr(auto_grow, "logger", logging.getLogger("replaced.auto_grow"))
    with caplog.at_level(logging.INFO):
        run(scale_up_local(config(), [], {}, {}, None))
    assert [(r.name, r.levelname) for r in caplog.records] == [("replaced.auto_grow", "WARNING")]
