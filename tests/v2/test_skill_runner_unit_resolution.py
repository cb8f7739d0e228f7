"""How a unit obtains its teacher or controller (local, remote endpoint,
network manager, in-process from an allow-listed source) and its skill-group
runners."""
import hashlib
import logging

import pytest

from harness import unit_world as w
from vexor_core.networking.remote_client import serve_local, stop_local
from vexor_core.utils import plugin_util
from vexor_train.v2 import SkillRunnerUnit, skill_runner_unit as sru

MODULE = "vexor_train.v2.skill_runner_unit"
TEACHER_URL = "https://plugins.example/teachers/reach.py#Teacher@1.2"
SKILL_URL = "https://plugins.example/teachers/reach.py#Teacher"


@pytest.fixture
def served():
    keys = []

    def serve(key, obj=None):
        keys.append(key)
        return serve_local(key, obj if obj is not None else w.Teacher())

    yield serve
    for key in keys:
        stop_local(key)


class Manager:
    """A network manager that records its calls and hands out fresh objects."""

    def __init__(self, reply=None):
        self.calls = []
        self.reply = reply
        self.call_remote_skill_mgr = self._side("skill")
        self.call_remote_controller_mgr = self._side("controller")

    def _side(self, kind):
        manager = self

        class Side:
            def remote(self, method, **kwargs):
                manager.calls.append((kind, method, kwargs))

                async def answer():
                    if manager.reply is not None:
                        return manager.reply
                    return f"{kind}-1", (w.Teacher() if kind == "skill" else w.Controller())
                return answer()
        return Side()


def remote_learned(**kw):
    return w.learned_skill("reach", teacher=TEACHER_URL, remote=True, **kw)


async def resolved(skill, **context):
    unit = SkillRunnerUnit(w.context(skill, **context))
    await unit._init_skill_runner_base()
    return unit


@pytest.mark.asyncio
async def test_a_local_skill_ignores_endpoints_and_cluster_mode():
    unit = await resolved(w.learned_skill(), scale_via_cluster=True, connection_urls={"remote_teacher": "x://y"})
    assert isinstance(unit.teacher, w.Teacher) and unit.controller is None
    unit = await resolved(w.controller_skill(), scale_via_cluster=True)
    assert isinstance(unit.controller, w.Controller) and unit.teacher is None


@pytest.mark.parametrize("urls, address", [
    ({"remote_teacher_by_name": {"reach": "local://own"}, "remote_teacher": "local://shared"}, "local://own"),
    ({"remote_teacher_by_name": {"other": "local://own"}, "remote_teacher": "local://shared"}, "local://shared"),
    ({"remote_teacher_by_name": ["local://own"], "remote_teacher": "local://shared"}, "local://shared"),
    ({"remote_teacher_by_name": {"reach": ""}, "remote_teacher": "local://shared"}, "local://shared"),
])
@pytest.mark.asyncio
async def test_remote_teacher_endpoint_by_name_then_shared(served, urls, address):
    served("own"), served("shared")
    manager = Manager()
    unit = await resolved(remote_learned(), connection_urls=urls, network_mgr=manager)
    client = unit.teacher
    assert (client.address, client.run_id, client.sim_id, client.env_id, client.remote_url, client.protocol) == \
        (address, "v2-remote-skill", "reach", "v2-reach", SKILL_URL, "grpc")
    assert manager.calls == []


@pytest.mark.asyncio
async def test_remote_client_that_fails_init_stays_in_place():
    with pytest.raises(ConnectionError):
        await resolved(remote_learned(), connection_urls={"remote_teacher": "local://nobody"})


@pytest.mark.parametrize("skill, kind", [("learned", "teacher"), ("controller", "controller")])
@pytest.mark.asyncio
async def test_cluster_mode_requires_an_endpoint_of_the_skill_kind(skill, kind):
    made = remote_learned() if skill == "learned" else w.controller_skill("reach", remote=True, controller=TEACHER_URL)
    urls = {"remote_controller": "local://c"} if kind == "teacher" else {"remote_teacher": "local://t"}
    with pytest.raises(ValueError) as err:
        await resolved(made, scale_via_cluster=True, connection_urls=urls, network_mgr=Manager())
    assert str(err.value) == f"scale_via_cluster=True requires a remote_{kind} endpoint for skill 'reach'"


@pytest.mark.asyncio
async def test_network_manager_path_with_a_failed_version_lookup(monkeypatch):
    async def no_version(ref):
        raise RuntimeError("registry down")

    monkeypatch.setattr(plugin_util, "get_vexor_version", no_version)
    manager = Manager()
    skill = w.controller_skill("drive", remote=True, controller=TEACHER_URL)
    unit = await resolved(skill, connection_urls={"remote_teacher": "local://t"}, network_mgr=manager)
    assert isinstance(unit.controller, w.Controller)
    assert manager.calls == [("controller", "create_with_client", {"env_init": SKILL_URL, "version": "latest"})]

    manager.calls.clear()
    monkeypatch.undo()
    await resolved(remote_learned(), network_mgr=manager)
    assert manager.calls == [("skill", "create_with_client", {"env_init": SKILL_URL, "version": "1.2"})]


@pytest.mark.asyncio
async def test_network_manager_reply_must_be_a_pair():
    with pytest.raises(ValueError, match="too many values to unpack"):
        await resolved(remote_learned(), network_mgr=Manager(reply=("id", "client", "extra")))


# ------------------------------------------------- in-process, allow-listed ---

TEACHER_SOURCE = '''
import pathlib
pathlib.Path(MARKER).write_text("ran")

class FetchedTeacher:
    async def filtered_sensor_space(self):
        return ["pos"]
'''


@pytest.fixture
def plugin(tmp_path):
    marker = tmp_path / "ran"
    source = TEACHER_SOURCE.replace("MARKER", repr(str(marker)))
    path = tmp_path / "fetched.py"
    path.write_text(source)
    url = f"file://{path}#FetchedTeacher"
    return url, marker, hashlib.sha256(source.encode()).hexdigest()


@pytest.mark.asyncio
async def test_code_from_an_unlisted_source_is_refused(plugin, monkeypatch, caplog):
    url, marker, _ = plugin
    skill = w.learned_skill("reach", teacher=url, remote=True)
    assert sru.ALLOWED_IMPL_SOURCES == {}
    with pytest.raises(PermissionError, match="ALLOWED_IMPL_SOURCES") as err:
        await resolved(skill)
    assert "'reach'" in str(err.value) and not marker.exists()
    # A source that merely starts with an allowed prefix's text is not below it.
    monkeypatch.setattr(sru, "ALLOWED_IMPL_SOURCES", {url.split("#")[0][:-3]: None})
    with pytest.raises(PermissionError):
        await resolved(skill)
    assert not marker.exists()


@pytest.mark.asyncio
async def test_code_from_an_allowed_source_is_loaded(plugin, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger=MODULE)
    url, marker, digest = plugin
    directory = url.rsplit("/", 1)[0] + "/"
    monkeypatch.setattr(sru, "ALLOWED_IMPL_SOURCES", {directory: None})
    unit = await resolved(w.learned_skill("reach", teacher=url, remote=True))
    assert type(unit.teacher).__name__ == "FetchedTeacher" and marker.exists()
    assert f"Loading remote teacher in-process for skill 'reach' from {url}" in \
        [r.getMessage() for r in caplog.records if r.name == MODULE]


@pytest.mark.asyncio
async def test_a_pinned_digest_must_match_before_the_code_runs(plugin, monkeypatch):
    url, marker, digest = plugin
    source = url.split("#")[0]
    skill = w.learned_skill("reach", teacher=url, remote=True)
    monkeypatch.setattr(sru, "ALLOWED_IMPL_SOURCES", {source: "0" * 64})
    with pytest.raises(ValueError, match="digest"):
        await resolved(skill)
    assert not marker.exists()
    monkeypatch.setattr(sru, "ALLOWED_IMPL_SOURCES", {source: digest.upper()})
    unit = await resolved(skill)
    assert type(unit.teacher).__name__ == "FetchedTeacher"


# ---------------------------------------------------------- skill groups ---

class Group:
    def __init__(self, first, second):
        self.first, self.second = first, second

    def get_first_skill(self):
        return self.first

    def get_second_skill(self):
        return self.second


@pytest.fixture
def runners(monkeypatch):
    import vexor_train.skill_runners as skill_runners

    made = []

    async def make(context):
        made.append(context)
        return f"runner:{context.skill.get_name()}"

    monkeypatch.setattr(skill_runners, "make_skill_runner", make)
    return made


@pytest.mark.asyncio
async def test_skill_group_runners(runners):
    reach, drive, look = w.learned_skill("reach"), w.controller_skill("drive"), w.learned_skill("look")
    groups = [Group(drive, reach), Group(reach, look), Group(look, reach), Group(reach, drive)]
    agent = w.Agent([reach, drive, look], skill_groups=groups)
    unit = await resolved(reach, agent=agent, perceptors_handled_externally=True, is_validating=True)
    assert unit.skill_group_skill_runners == ["runner:drive", "runner:look"]
    assert unit.post_skill_group_skill_runner == "runner:drive"
    assert [c.skill.get_name() for c in runners] == ["drive", "look", "look", "drive"]
    first = runners[0]
    assert (first.agent, first.is_training, first.is_validating, first.for_skill_group,
            first.perceptors_handled_externally) == (agent, False, True, True, True)

    runners.clear()
    unit = await resolved(reach, agent=agent, for_skill_group=True)
    assert unit.skill_group_skill_runners == [] and unit.post_skill_group_skill_runner is None and runners == []


@pytest.mark.asyncio
async def test_reset_of_a_remote_teacher_keeps_the_client(served):
    class Served(w.Teacher):
        resets = 0

        async def reset(self):
            Served.resets += 1

    served("remote-reach", Served())
    unit = await resolved(remote_learned(), connection_urls={"remote_teacher": "local://remote-reach"})
    client = unit.teacher
    await unit.reset()
    assert unit.teacher is client and Served.resets == 1
