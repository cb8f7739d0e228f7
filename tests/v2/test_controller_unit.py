"""The controller unit: resolution of a local or remote controller, and the
forwarding of its operations with their failures."""
import logging

import pytest

from harness import unit_world as w
from vexor_core.networking import network_util
from vexor_core.networking.remote_client import serve_local, stop_local
from vexor_core.utils import plugin_util
from vexor_train.v2.controller_unit import ControllerUnit

MODULE = "vexor_train.v2.controller_unit"
REF = "https://plugins.example/controllers/drive.py#Controller@2.0"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == MODULE and (level is None or r.levelno == level)]


class NamedController(w.Controller):
    def __init__(self, name="pid", fail=None):
        super().__init__()
        self.name, self.fail, self.inits = name, fail, 0

    def get_name(self):
        return self.name

    async def init(self):
        self.inits += 1

    async def compute_success_criteria(self, sensors, action):
        return action == 1

    async def compute_termination(self, sensors, action):
        if self.fail:
            raise ValueError(self.fail)
        return False

    async def reset(self):
        if self.fail:
            raise RuntimeError(self.fail)


class Manager:
    def __init__(self, reply=None):
        self.calls, self.reply = [], reply
        manager = self

        class Side:
            def remote(self, method, **kwargs):
                manager.calls.append((method, kwargs))

                async def answer():
                    return manager.reply if manager.reply is not None else ("controller-1", NamedController("mgr"))
                return answer()

        self.call_remote_controller_mgr = Side()


@pytest.fixture
def lookups(monkeypatch):
    calls = []
    url, version = network_util.get_vexor_url, plugin_util.get_vexor_version

    def get_url(ref):
        calls.append(("url", ref))
        return url(ref)

    async def get_version(ref):
        calls.append(("version", ref))
        return await version(ref)

    monkeypatch.setattr(network_util, "get_vexor_url", get_url)
    monkeypatch.setattr(plugin_util, "get_vexor_version", get_version)
    return calls


@pytest.fixture
def served():
    keys = []

    def serve(key, obj):
        keys.append(key)
        return serve_local(key, obj)

    yield serve
    for key in keys:
        stop_local(key)


def remote_skill():
    return w.controller_skill("drive", controller=REF, remote=True)


@pytest.mark.asyncio
async def test_local_controller(lookups, caplog):
    caplog.set_level(logging.INFO, logger=MODULE)
    unit = ControllerUnit(w.context(w.controller_skill("drive", controller=NamedController)))
    assert unit.get_controller() is None and unit.get_controller_name() == "drive" and not unit.is_initialized()
    await unit.init()
    assert isinstance(unit.get_controller(), NamedController) and unit.get_controller().inits == 0
    assert unit.is_initialized() and unit.get_controller_name() == "pid" and lookups == []
    assert messages(caplog, logging.INFO) == ["ControllerUnit initialized for controller: drive"]
    assert await unit.compute_action([0.5]) == pytest.approx([2.7])
    assert unit.get_controller().calls[-1] == ("compute_action", [0.5], None)   # no action given: None
    assert await unit.compute_success_criteria([0.5], 1) is True


@pytest.mark.parametrize("urls, address", [
    ({"remote_controller": "local://shared"}, "local://shared"),
    # Each remote controller of a slice has its own endpoint under its name.
    ({"remote_controller_by_name": {"drive": "local://own", "other": "local://x"},
      "remote_controller": "local://shared"}, "local://own"),
    ({"remote_controller_by_name": {"other": "local://x"}, "remote_controller": "local://shared"}, "local://shared"),
])
@pytest.mark.asyncio
async def test_remote_controller_through_its_endpoint(served, lookups, urls, address):
    own, shared = NamedController("own"), NamedController("shared")
    served("own", own), served("shared", shared)
    manager = Manager()
    unit = ControllerUnit(w.context(remote_skill(), connection_urls=urls, network_mgr=manager))
    await unit.init()
    client = unit.get_controller()
    assert (client.address, client.run_id, client.sim_id, client.env_id, client.remote_url, client.protocol) == \
        (address, "v2-remote-controller", "drive", "v2-drive", REF, "grpc")
    assert manager.calls == [] and [c[0] for c in lookups] == ["url", "version"]
    assert await unit.compute_success_criteria([0.1], 1) is True


@pytest.mark.parametrize("urls", [None, {}, {"remote_controller": ""}, {"remote_teacher": "local://t"},
                                  {"remote_controller_by_name": {"drive": ""}}])
@pytest.mark.asyncio
async def test_remote_controller_through_the_network_manager(monkeypatch, urls):
    asked = []

    async def version(url):
        asked.append(url)
        return "7.1"

    monkeypatch.setattr(plugin_util, "get_vexor_version", version)
    manager = Manager()
    context = w.context(remote_skill(), network_mgr=manager)
    if urls is None:
        del context.connection_urls      # a context without the field
    else:
        context.connection_urls = urls
    unit = ControllerUnit(context)
    await unit.init()
    assert unit.get_controller_name() == "mgr"
    # The version is asked for the service URL; the manager gets the reference itself.
    assert asked == ["https://plugins.example/controllers/drive.py#Controller"]
    assert manager.calls == [("create_with_client", {"env_init": REF, "version": "7.1"})]


@pytest.mark.asyncio
async def test_failed_version_lookup_and_bad_manager_reply(monkeypatch):
    async def broken(url):
        raise ConnectionError("registry down")

    monkeypatch.setattr(plugin_util, "get_vexor_version", broken)
    manager = Manager()
    unit = ControllerUnit(w.context(remote_skill(), network_mgr=manager))
    await unit.init()
    assert manager.calls[0][1]["version"] == "latest"

    unit = ControllerUnit(w.context(remote_skill(), network_mgr=Manager(reply=("id", "client", "extra"))))
    with pytest.raises(ValueError, match="unpack"):
        await unit.init()
    assert unit.get_controller() is None and not unit.is_initialized()


@pytest.mark.asyncio
async def test_endpoint_client_failing_init_is_kept():
    unit = ControllerUnit(w.context(remote_skill(), connection_urls={"remote_controller": "local://nobody"}))
    with pytest.raises(ConnectionError):
        await unit.init()
    assert unit.get_controller().address == "local://nobody" and not unit.is_initialized()


@pytest.mark.asyncio
async def test_failures_are_logged_and_passed_on(caplog):
    unit = ControllerUnit(w.context(w.controller_skill("drive", controller=lambda: NamedController(fail="boom"))))
    await unit.init()
    with pytest.raises(ValueError, match="^boom$"):
        await unit.compute_termination([0.1], 0)
    assert messages(caplog, logging.ERROR) == ["Error computing termination with controller: boom"]
    await unit.reset()                                          # swallowed
    assert messages(caplog, logging.WARNING) == ["Error resetting controller: boom"]


@pytest.mark.parametrize("initialised", [False, True], ids=["before-init", "init-resolved-nothing"])
@pytest.mark.asyncio
async def test_operations_without_a_controller(caplog, initialised):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    skill = w.controller_skill("drive", controller=NamedController)
    unit = ControllerUnit(w.context(skill))
    unit._is_initialized = initialised
    for call in (unit.compute_action([1.0]), unit.compute_success_criteria([1.0], 0),
                 unit.compute_termination([1.0], 0)):
        with pytest.raises(RuntimeError, match="^Controller not initialized$"):
            await call
    assert await unit.reset() is None
    # Nothing initialised the unit on the way, and nothing was logged.
    assert unit.get_controller() is None and unit.is_initialized() is initialised
    assert unit.get_controller_name() == "drive"
    assert messages(caplog) == []


def test_init_of_a_local_skill_in_a_fresh_process():
    """The collaborators of the resolution are imported when it runs, not
    found already loaded by earlier tests."""
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import asyncio
        from vexor_core.agent.skill.skill import Skill
        from vexor_core.networking.config.skill_runner_context import SkillRunnerContext
        from vexor_train.v2.controller_unit import ControllerUnit

        class Ctl:
            def get_name(self):
                return "ctl"

        skill = Skill("drive", controller=Ctl)
        unit = ControllerUnit(SkillRunnerContext(skill=skill))
        asyncio.run(unit.init())
        print(type(unit.get_controller()).__name__, unit.is_initialized())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["Ctl", "True"]


@pytest.mark.asyncio
async def test_the_module_logger_is_read_when_a_line_is_written(monkeypatch):
    import vexor_train.v2.controller_unit as module

    lines = []

    class Recording:
        def __getattr__(self, level):
            return lambda message, *args: lines.append((level, message % args if args else message))

    monkeypatch.setattr(module, "logger", Recording())
    unit = ControllerUnit(w.context(w.controller_skill("drive", controller=NamedController)))
    await unit.init()
    unit.get_controller().fail = "stuck"
    with pytest.raises(ValueError, match="^stuck$"):
        await unit.compute_termination([1.0], 0)
    await unit.reset()
    assert lines == [("info", "ControllerUnit initialized for controller: drive"),
                     ("error", "Error computing termination with controller: stuck"),
                     ("warning", "Error resetting controller: stuck")]
