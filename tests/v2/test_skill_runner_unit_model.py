"""Model updates and the policy road of the skill runner unit, with real RLlib
policy checkpoints (written by Policy.export_checkpoint) and real torch
inference; what a unit agrees to restore; selectors and their children."""
import asyncio
import functools
import hashlib
import http.server
import logging
import os
import tarfile
import tempfile
import threading
import time

import numpy as np
import pytest
from ray.rllib.policy.policy import Policy

import vexor_core.spaces as vs
import vexor_core.utils.space_kit as space_kit
from harness import unit_world as w
from vexor_core.networking import network_util
from vexor_train.v2 import SkillRunnerUnit, skill_runner_unit as sru

MODULE = "vexor_train.v2.skill_runner_unit"
POLICY_KEYS = ["action", "top_selector_action", "sensors_filtered", "vexor_obs", "teacher_reward",
               "teacher_success", "teacher_terminated", "truncated", "policy_observation"]


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == MODULE and (level is None or r.levelno == level)]


@pytest.fixture(scope="session")
def checkpoint_root(ray_session, tmp_path_factory):
    root = tmp_path_factory.mktemp("trusted")
    w.export_policy(root / "reach", obs_width=3, n_actions=4)
    w.export_policy(root / "top", obs_width=3, n_actions=2, seed=1)
    w.export_policy(root / "wide", obs_width=3, n_actions=6, seed=2)
    return root


@pytest.fixture
def trusted(checkpoint_root, monkeypatch):
    monkeypatch.setattr(sru, "TRUSTED_CHECKPOINT_ROOTS", [str(checkpoint_root)])
    monkeypatch.setattr(sru, "ALLOWED_CHECKPOINT_SOURCES", [])
    return checkpoint_root


@pytest.fixture
def restores(monkeypatch):
    """Every location handed to Policy.from_checkpoint."""
    calls = []
    original = Policy.from_checkpoint

    def counting(checkpoint, policy_ids=None):
        calls.append(str(checkpoint))
        return original(checkpoint, policy_ids)

    monkeypatch.setattr(Policy, "from_checkpoint", staticmethod(counting))
    return calls


@pytest.fixture
def downloads(monkeypatch):
    calls = []
    original = network_util.download_file

    async def recording(location, target, *args, **kwargs):
        calls.append((location, target))
        return await original(location, target, *args, **kwargs)

    monkeypatch.setattr(network_util, "download_file", recording)
    return calls


async def ready_unit(skill=None):
    unit = SkillRunnerUnit(w.context(skill or w.learned_skill()))
    await unit.init()
    return unit


def digest_of(policy):
    h = hashlib.sha256()
    weights = policy.get_weights()
    for key in sorted(weights, key=str):
        h.update(str(key).encode())
        value = weights[key]
        h.update(value.tobytes() if hasattr(value, "tobytes") else repr(value).encode())
    return h.hexdigest()[:16]


# ------------------------------------------------------------ policy road ---

@pytest.mark.asyncio
async def test_policy_road_with_a_restored_policy(trusted, restores, caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE)
    unit = await ready_unit()
    location = str(trusted / "reach")
    await unit.update_model(location)
    assert restores == [location] and unit.model_path == location
    assert unit.action_space.n == 4 and hasattr(unit.action_space, "get_action_mask_space")
    assert list(unit.observation_space.spaces) == ["observation", "action_mask"]
    assert f"[SkillRunner] Received new set of weights: skill=reach policy=single_policy_checkpoint " \
           f"source={location} hash={digest_of(unit.policy)}" in messages(caplog, logging.INFO)
    assert "[SkillRunner] Post-update schema state: sim_sensor_space_present=True filtered_space_present=True " \
           "action_space_present=True" in messages(caplog, logging.INFO)

    actions = set()
    for _ in range(60):
        result = await unit.compute_step(w.sample_sensors(), 0.5, True, True, {"action_mask": [1, 1, 1, 1]})
        assert list(result) == POLICY_KEYS
        actions.add(result["action"])
        assert type(result["action"]) is int and result["top_selector_action"] is None
        assert result["policy_observation"] is result["sensors_filtered"]["observation"]
        assert result["truncated"] is False and result["teacher_reward"] == (1.0 if result["action"] == 1 else 0.0)
    # Exploration samples the masked distribution: the teacher forbids the last action.
    assert actions <= {0, 1, 2} and len(actions) > 1


@pytest.mark.parametrize("success, terminated, expected", [(True, False, True), (False, True, True),
                                                           (False, False, False)])
@pytest.mark.asyncio
async def test_policy_road_truncation_follows_the_teacher(trusted, success, terminated, expected):
    unit = await ready_unit()
    await unit.update_model(str(trusted / "reach"))
    unit.teacher.success, unit.teacher.terminated = success, terminated
    result = await unit.compute_step(w.sample_sensors(), 0.0, True, True)
    assert (result["teacher_success"], result["teacher_terminated"], result["truncated"]) == \
        (success, terminated, expected)


class RecordingPolicy:
    observation_space = None

    def __init__(self):
        self.calls = []

    def compute_single_action(self, obs, explore=None):
        self.calls.append(("single", obs.shape, explore))
        return (np.int64(2), [], {})

    def compute_actions_from_input_dict(self, input_dict, explore=None):
        self.calls.append(("batched", list(input_dict["obs"]), explore))
        return (np.array([1]), [], {})


@pytest.mark.asyncio
async def test_policy_road_takes_the_single_form_without_a_mask_member():
    unit = await ready_unit()
    policy = unit.policy = RecordingPolicy()
    assert (await unit.compute_step(w.sample_sensors()))["action"] == 2
    policy.observation_space = unit.observation_space
    assert (await unit.compute_step(w.sample_sensors()))["action"] == 1
    assert policy.calls == [("single", (3,), True), ("batched", ["observation", "action_mask"], True)]


@pytest.mark.parametrize("sensors, error", [
    ({"pos": [1.0, 2.0]}, "Sensor values is 'None' for skill 'reach'"),
    ({"pos": [1.0, 2.0], "vel": "fast"}, None),
    ({"pos": [[[[1.0]]]] * 3, "vel": [0.1]}, None),
    ({"pos": functools.reduce(lambda v, _: [v], range(100_000), [1.0]), "vel": [0.1]}, None),
    ({"pos": [float("nan"), 0.0], "vel": [float("nan")]}, None),
])
@pytest.mark.asyncio
async def test_policy_road_reports_bad_sensor_payloads_as_errors(trusted, sensors, error):
    unit = await ready_unit()
    await unit.update_model(str(trusted / "reach"))
    with pytest.raises(Exception) as raised:
        await unit.compute_step(sensors)
    if error:
        assert str(raised.value) == error
    # The unit is still usable afterwards.
    assert list(await unit.compute_step(w.sample_sensors())) == POLICY_KEYS


# -------------------------------------------------------- policy selection ---

@pytest.mark.parametrize("ids, chosen, name", [
    (["default_policy", "reach"], "reach", "reach"),
    (["other", "default_policy"], "default_policy", "default_policy"),
    (["other", "third"], "other", "first_available_policy"),
])
@pytest.mark.asyncio
async def test_the_skill_policy_is_chosen_from_a_mapping(trusted, monkeypatch, caplog, ids, chosen, name):
    caplog.set_level(logging.INFO, logger=MODULE)
    live = Policy.from_checkpoint(str(trusted / "reach"))
    policies = {pid: Policy.from_checkpoint(str(trusted / "reach")) for pid in ids}
    monkeypatch.setattr(Policy, "from_checkpoint", staticmethod(lambda path, ids=None: policies))
    unit = await ready_unit()
    await unit.update_model(str(trusted / "reach"))
    assert unit.policy is policies[chosen] and live is not None
    assert f"policy={name} " in messages(caplog, logging.INFO)[-2]


@pytest.mark.asyncio
async def test_an_empty_mapping_fails_and_changes_nothing(trusted, monkeypatch, caplog):
    monkeypatch.setattr(Policy, "from_checkpoint", staticmethod(lambda path, ids=None: {}))
    unit = await ready_unit()
    with pytest.raises(ValueError, match="holds no policy"):
        await unit.update_model(str(trusted / "reach"))
    assert unit.policy is None
    assert messages(caplog, logging.ERROR)[-1].startswith(f"Failed to load Ray Policy from {trusted / 'reach'}: ")


@pytest.mark.parametrize("weights, expected", [
    ("absent", hashlib.sha256(b"").hexdigest()[:16]),
    ("raising", "unknown"),
    ({"b": np.array([1.0], np.float32), "a": 3}, hashlib.sha256(b"a3b" + np.array([1.0], np.float32).tobytes())
     .hexdigest()[:16]),
])
@pytest.mark.asyncio
async def test_weights_digest(trusted, monkeypatch, caplog, weights, expected):
    caplog.set_level(logging.INFO, logger=MODULE)

    class Stub:
        pass

    stub = Stub()
    if weights == "raising":
        stub.get_weights = lambda: 1 / 0
    elif weights != "absent":
        stub.get_weights = lambda: weights
    monkeypatch.setattr(Policy, "from_checkpoint", staticmethod(lambda path, ids=None: stub))
    unit = await ready_unit()
    before = unit.action_space
    await unit.update_model(str(trusted / "reach"))
    # A policy without an action space keeps the unit's.
    assert unit.policy is stub and unit.action_space is before
    assert messages(caplog, logging.INFO)[-2].endswith(f"hash={expected}")


# ------------------------------------------------- what a unit will restore ---

@pytest.mark.asyncio
async def test_checkpoints_outside_the_trusted_roots_are_refused(trusted, tmp_path, restores, caplog):
    outside = tmp_path / "elsewhere"
    w.export_policy(outside)
    link = trusted / "link_out"
    if not link.exists():
        os.symlink(outside, link)
    unit = await ready_unit()
    for location in (str(outside), str(link), os.path.join(str(trusted), os.path.relpath(outside, trusted))):
        with pytest.raises(PermissionError, match="TRUSTED_CHECKPOINT_ROOTS"):
            await unit.update_model(location)
    assert restores == [] and unit.policy is None and unit.model_path is None


@pytest.mark.parametrize("location", ["{root}/mistyped", "relative/path", "ftp://host/ckpt", "file:///tmp/x"])
@pytest.mark.asyncio
async def test_a_location_that_is_neither_local_nor_a_download_url_is_refused(trusted, downloads, restores,
                                                                              location):
    unit = await ready_unit()
    with pytest.raises(FileNotFoundError, match="does not exist locally"):
        await unit.update_model(location.format(root=trusted))
    assert downloads == [] and restores == [] and unit.policy is None


@pytest.fixture
def served(trusted, tmp_path):
    """The reach checkpoint as a .tar.gz behind a local HTTP server."""
    archive = tmp_path / "site" / "reach.tar.gz"
    archive.parent.mkdir()
    with tarfile.open(archive, "w:gz") as tar:
        tar.add(trusted / "reach", arcname=".")
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=str(archive.parent))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()


@pytest.mark.asyncio
async def test_downloads_only_from_allowed_sources(served, monkeypatch, downloads, restores, caplog):
    caplog.set_level(logging.INFO, logger=MODULE)
    unit = await ready_unit()
    url = served + "reach.tar.gz"
    with pytest.raises(PermissionError, match="ALLOWED_CHECKPOINT_SOURCES"):
        await unit.update_model(url)
    assert downloads == [] and restores == []

    monkeypatch.setattr(sru, "ALLOWED_CHECKPOINT_SOURCES", [served])
    await unit.update_model(url)
    (source, target), = downloads
    assert source == url and os.path.basename(os.path.dirname(target)).startswith("zantrel_checkpoint_")
    assert target.endswith("/reach.tar.gz") and unit.model_path == target and restores == [target]
    assert f"source={url} " in messages(caplog, logging.INFO)[-2]
    # The unit's own download directory counts as trusted for a later update.
    await unit.update_model(target)
    assert unit.model_path == target and len(downloads) == 1


@pytest.mark.asyncio
async def test_a_failed_download_is_logged_and_raised(served, monkeypatch, caplog):
    monkeypatch.setattr(sru, "ALLOWED_CHECKPOINT_SOURCES", [served])
    unit = await ready_unit()
    with pytest.raises(Exception):
        await unit.update_model(served + "missing.tar.gz")
    assert messages(caplog, logging.ERROR)[-1].startswith(f"Failed to download checkpoint from {served}missing")
    assert unit.policy is None


# ----------------------------------------------------------------- rollback ---

def fields(unit):
    return {name: getattr(unit, name) for name in (
        "policy", "model_path", "action_space", "action_mask_space", "no_action_mask", "zantrel_sensor_space",
        "filtered_zantrel_sensor_space", "observation_space")}


@pytest.mark.asyncio
async def test_a_failed_update_leaves_the_unit_as_it_was(trusted, monkeypatch, caplog):
    unit = await ready_unit()
    await unit.update_model(str(trusted / "reach"))
    before = fields(unit)

    async def broken(*args, **kwargs):
        raise RuntimeError("sensor space unavailable")

    monkeypatch.setattr(space_kit, "get_vexor_space_info", broken)
    with pytest.raises(RuntimeError, match="sensor space unavailable"):
        await unit.update_model(str(trusted / "wide"))       # six actions: would replace the action space
    after = fields(unit)
    assert all(after[k] is before[k] for k in before), [k for k in before if after[k] is not before[k]]
    assert messages(caplog, logging.ERROR)[-1] == \
        f"Failed to load Ray Policy from {trusted / 'wide'}: sensor space unavailable"
    monkeypatch.undo()
    assert list(await unit.compute_step(w.sample_sensors())) == POLICY_KEYS


@pytest.mark.asyncio
async def test_a_replaced_policy_is_freed_by_the_update(trusted):
    # A restored policy is held in reference cycles: left to Python's own
    # full collections, a node holds several dead policies at a time. The
    # policy that stays in use is not touched.
    import weakref

    unit = await ready_unit()
    await unit.update_model(str(trusted / "reach"))
    replaced = []
    for location in ("wide", "reach"):
        replaced.append(weakref.ref(unit.policy))
        await unit.update_model(str(trusted / location))
        assert all(ref() is None for ref in replaced), location
    assert unit.model_path == str(trusted / "reach")
    assert list(await unit.compute_step(w.sample_sensors())) == POLICY_KEYS


@pytest.mark.asyncio
async def test_update_model_needs_text():
    unit = await ready_unit()
    for location in (None, 3, b"/tmp/vexor_checkpoints/x"):
        with pytest.raises(TypeError, match="^model_uri must be str"):
            await unit.update_model(location)
    assert unit.policy is None


# ----------------------------------------------------------------- selector ---

class ScriptedSelectorTeacher(w.Teacher):
    """Chooses the child named by the "choose" sensor; records the previous
    selector action each mask is computed with."""

    def __init__(self):
        super().__init__()
        self.previous = []

    async def compute_action_mask(self, vexor_obs, previous_action=None):
        self.previous.append(previous_action)
        return None

    async def transform_action(self, vexor_obs, action):
        return (action, float(vexor_obs["choose"]))


@pytest.fixture
def selector(trusted):
    agent, top = w.selector_world(str(trusted / "reach"))
    top.teacher = ScriptedSelectorTeacher
    agent.sensors.append(w.Sensor("choose", vs.Box(0.0, 1.0, (1,), np.float32)))
    top.set_sim_sensor_space(vs.Dict({**w.sim_sensor_space().spaces, "choose": vs.Box(0.0, 1.0, (1,), np.float32)}))
    return agent, top


def choose(child, **extra):
    return dict(w.sample_sensors(), choose=np.array([child], np.float32), **extra)


@pytest.mark.asyncio
async def test_selector_builds_children_and_routes_each_step(selector, trusted):
    agent, top = selector
    unit = SkillRunnerUnit(w.context(top, agent))
    await unit.init()
    reach, drive = unit.child_skill_runners
    assert unit.action_space.n == 2 and top.get_action_space() is unit.action_space
    assert reach.policy is not None and reach.model_path == str(trusted / "reach") and drive.policy is None
    assert drive.controller is not None and reach.get_skill() is agent.get_node_by_name("reach")
    await unit.update_model(str(trusted / "top"))

    result = await unit.compute_step(choose(1.0))
    assert list(result) == POLICY_KEYS and result["top_selector_action"] == 1 and result["action"] == 2
    result = await unit.compute_step(choose(0.0))
    assert result["top_selector_action"] == 0 and result["action"] in (0, 1, 2)
    assert unit._previous_selector_action == 0


@pytest.mark.asyncio
async def test_selector_previous_choice_is_kept_per_episode(selector, trusted):
    agent, top = selector
    unit = SkillRunnerUnit(w.context(top, agent))
    await unit.init()
    await unit.update_model(str(trusted / "top"))
    teacher = unit.teacher

    # Two episodes in flight: A chooses the controller child, B the learned one.
    await unit.compute_step(choose(1.0), info={"episode_id": "A"})
    await unit.compute_step(choose(0.0), info={"episode_id": "B"})
    await asyncio.gather(unit.compute_step(choose(0.0), info={"episode_id": "A"}),
                         unit.compute_step(choose(1.0), info={"episode_id": "B"}))
    assert teacher.previous[:2] == [None, None]
    assert sorted(teacher.previous[2:]) == [0, 1]
    assert teacher.previous[2] == 1 and teacher.previous[3] == 0   # A sees its own 1, B its own 0
    assert unit._previous_selector_actions == {"A": 0, "B": 1}

    # An episode that ends is forgotten. A reset (the host starting another
    # episode) leaves the episodes in flight their own choices.
    teacher.success = True
    await unit.compute_step(choose(1.0), info={"episode_id": "A"})
    assert unit._previous_selector_actions == {"B": 1}
    unit.teacher.success = False
    await unit.reset()
    assert unit._previous_selector_actions == {"B": 1} and unit._previous_selector_action is None
    await unit.compute_step(choose(0.0), info={"episode_id": "B"})
    assert unit.teacher.previous[-1] == 1


@pytest.mark.asyncio
async def test_selector_child_without_checkpoint_fails_set_up(selector):
    agent, top = selector
    agent.get_node_by_name("reach").set_checkpoint_uri(None)
    unit = SkillRunnerUnit(w.context(top, agent))
    with pytest.raises(RuntimeError, match="^Selector child skill 'reach' is missing checkpoint_uri$"):
        await unit.init()
    assert unit.child_skill_runners == [] and unit.action_space.n == 2


# ------------------------------------------------------ planted checkpoints ---

class Planted:
    """Unpickling it creates the marker file: proof that planted code ran."""

    def __init__(self, marker):
        self.marker = str(marker)

    def __reduce__(self):
        return (open, (self.marker, "w"))


def plant(checkpoint_root, tmp_path):
    """A private root holding a copy of the reach checkpoint whose policy state
    is a planted pickle; gives (root, checkpoint, marker)."""
    import pickle
    import shutil

    root = tmp_path / "root"
    root.mkdir(mode=0o700)
    checkpoint = root / "ck"
    shutil.copytree(checkpoint_root / "reach", checkpoint)
    marker = tmp_path / "planted-code-ran"
    (checkpoint / "policy_state.pkl").write_bytes(pickle.dumps(Planted(marker)))
    return root, checkpoint, marker


def owned_by_nobody(root, checkpoint):
    if os.geteuid() != 0:
        pytest.skip("needs root to give a directory away")
    os.chown(root, 65534, 65534)
    return root, checkpoint


def linked_root(root, checkpoint):
    link = root.parent / "root-link"
    link.symlink_to(root)
    return link, link / checkpoint.name


def linked_checkpoint(root, checkpoint):
    (root / "alias").symlink_to(checkpoint)
    return root, root / "alias"


def chmod(path_of, mode):
    def change(root, checkpoint):
        os.chmod(path_of(root, checkpoint), mode)
        return root, checkpoint
    return change


@pytest.mark.parametrize("tamper, refusal", [
    (owned_by_nobody, "owned by another user (uid 65534"),
    (chmod(lambda root, ck: root, 0o777), "writable by others (mode 0777)"),
    (chmod(lambda root, ck: ck, 0o770), "writable by its group (mode 0770)"),
    (chmod(lambda root, ck: ck / "policy_state.pkl", 0o666), "policy_state.pkl': it is writable by others"),
    (linked_root, "root-link': it is a symbolic link"),
    (linked_checkpoint, "alias': it is a symbolic link"),
], ids=["root-of-another-user", "root-0777", "checkpoint-0770", "state-0666", "root-is-a-link",
        "checkpoint-through-a-link"])
@pytest.mark.asyncio
async def test_planted_checkpoints_are_refused_before_anything_is_unpickled(checkpoint_root, tmp_path, monkeypatch,
                                                                            restores, caplog, tamper, refusal):
    root, checkpoint, marker = plant(checkpoint_root, tmp_path)
    trusted_root, location = tamper(root, checkpoint)
    monkeypatch.setattr(sru, "TRUSTED_CHECKPOINT_ROOTS", [str(trusted_root)])
    unit = await ready_unit()
    with pytest.raises(PermissionError, match=f"^Refusing to load checkpoint '{location}': ") as refused:
        await unit.update_model(str(location))
    assert refusal in str(refused.value) and "TRUSTED_CHECKPOINT_ROOTS" in str(refused.value)
    assert restores == [] and not marker.exists() and unit.policy is None
    assert messages(caplog, logging.ERROR)[-1].startswith(f"Refused model update from {location}: ")


# ---------------------------------------------------------- download sources ---

@pytest.fixture
def site(checkpoint_root, tmp_path, monkeypatch):
    """A local HTTP server with the reach checkpoint under /ckpt/ and /evil/,
    and /ckpt/redirect.tar.gz answering 302 to /evil/, of which /ckpt/ is
    allowed; gives (base URL, the paths requested)."""
    for folder in ("ckpt", "evil"):
        (tmp_path / "site" / folder).mkdir(parents=True)
        with tarfile.open(tmp_path / "site" / folder / "reach.tar.gz", "w:gz") as tar:
            tar.add(checkpoint_root / "reach", arcname=".")
    requested = []

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(tmp_path / "site"), **kwargs)

        def do_GET(self):
            requested.append(self.path)
            if self.path == "/ckpt/redirect.tar.gz":
                self.send_response(302)
                self.send_header("Location", "/evil/reach.tar.gz")
                self.end_headers()
                return
            super().do_GET()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    monkeypatch.setattr(sru, "ALLOWED_CHECKPOINT_SOURCES", [base + "/ckpt/"])
    yield base, requested
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("path", ["/ckpt/../evil/reach.tar.gz", "/ckpt/%2e%2e/evil/reach.tar.gz",
                                  "/ckpt/%2E%2E%2Fevil%2Freach.tar.gz", "/ckpt/./reach.tar.gz"])
@pytest.mark.asyncio
async def test_dot_segments_are_refused_also_when_encoded(site, restores, path):
    base, requested = site
    unit = await ready_unit()
    with pytest.raises(PermissionError, match="'.' or '..' segment"):
        await unit.update_model(base + path)
    assert requested == [] and restores == [] and unit.policy is None


@pytest.mark.asyncio
async def test_a_redirect_out_of_the_allowed_prefix_is_not_followed(site, restores, caplog):
    base, requested = site
    unit = await ready_unit()
    with pytest.raises(Exception, match="refusing to follow a redirect"):
        await unit.update_model(base + "/ckpt/redirect.tar.gz")
    assert requested == ["/ckpt/redirect.tar.gz"] and restores == [] and unit.policy is None
    assert messages(caplog, logging.ERROR)[-1].startswith(f"Failed to download checkpoint from {base}/ckpt/redirect")


@pytest.fixture
def shared_tmp(tmp_path, monkeypatch):
    """A fresh folder as the process's shared temporary folder."""
    shared = tmp_path / "shared-tmp"
    shared.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(shared))
    return shared


@pytest.mark.parametrize("suffix", ["?/..", "#/..", "?x=/../..#/..", "?/.", ""])
@pytest.mark.asyncio
async def test_a_download_and_its_restore_stay_inside_their_own_folder(site, shared_tmp, downloads, restores,
                                                                      suffix):
    base, requested = site
    unit = await ready_unit()
    await unit.update_model(base + "/ckpt/reach.tar.gz" + suffix)
    [(_, target)] = downloads
    [folder] = os.listdir(shared_tmp)
    assert folder.startswith("zantrel_checkpoint_") and target == str(shared_tmp / folder / "reach.tar.gz")
    assert os.listdir(shared_tmp / folder) == ["reach.tar.gz"] and (shared_tmp / folder / "reach.tar.gz").is_dir()
    assert restores == [target] and unit.model_path == target and unit.action_space.n == 4


@pytest.mark.parametrize("path, failure", [
    ("/ckpt/missing.tar.gz", "Failed to download checkpoint from"),
    ("/ckpt/redirect.tar.gz", "Failed to download checkpoint from"),
    ("/ckpt/empty.tar.gz", "Failed to load Ray Policy from"),
])
@pytest.mark.asyncio
async def test_a_failed_update_removes_its_download_folder(site, shared_tmp, tmp_path, restores, caplog, path,
                                                           failure):
    base, requested = site
    with tarfile.open(tmp_path / "site" / "ckpt" / "empty.tar.gz", "w:gz"):
        pass
    unit = await ready_unit()
    before = list(sru._download_dirs)
    with pytest.raises(Exception):
        await unit.update_model(base + path)
    assert messages(caplog, logging.ERROR)[-1].startswith(failure)
    assert os.listdir(shared_tmp) == [] and sru._download_dirs == before and unit.policy is None


@pytest.mark.parametrize("allowed, url, admitted", [
    # scheme and host case, the default port and percent-encoding do not change the place
    ("{base}/ckpt/", "HTTP://127.0.0.1:{port}/%63kpt/reach.tar.gz", True),
    ("http://localhost/ckpt/", "http://LOCALHOST:80/ckpt/x.tar.gz", True),
    ("{base}/ckpt/reach.tar.gz", "{base}/ckpt/reach.tar.gz", True),
    # a text prefix is no path prefix; another port, user or host is another source
    ("{base}/ck", "{base}/ckpt/reach.tar.gz", False),
    ("{base}/ckpt/", "{base}/ckpt-evil/reach.tar.gz", False),
    ("{base}/ckpt/", "http://127.0.0.1:1/ckpt/reach.tar.gz", False),
    ("{base}/ckpt/", "http://127.0.0.1:{port}@127.0.0.2:{port}/ckpt/reach.tar.gz", False),
    ("{base}/ckpt/", "https://127.0.0.1:{port}/ckpt/reach.tar.gz", False),
    ("{base}/ckpt/", "{base}/ckpt/", False),  # the folder itself is nothing to restore
])
@pytest.mark.asyncio
async def test_sources_are_compared_as_parsed_urls(site, monkeypatch, downloads, allowed, url, admitted):
    base, requested = site
    port = base.rsplit(":", 1)[1]
    allowed, url = allowed.format(base=base, port=port), url.format(base=base, port=port)
    monkeypatch.setattr(sru, "ALLOWED_CHECKPOINT_SOURCES", [allowed])
    monkeypatch.setattr(network_util, "download_file", lambda location, target, **bounds: downloads.append(location)
                        or asyncio.sleep(0))
    unit = await ready_unit()
    if admitted:
        with pytest.raises(Exception) as failed:  # nothing was fetched, so nothing restores
            await unit.update_model(url)
        assert not isinstance(failed.value, PermissionError) and downloads == [url]
    else:
        with pytest.raises(PermissionError, match="ALLOWED_CHECKPOINT_SOURCES"):
            await unit.update_model(url)
        assert downloads == []


def test_a_download_in_a_fresh_process(site, tmp_path):
    """The downloader is imported when a download needs it, not found already
    loaded by earlier tests; the fetched checkpoint is restored."""
    import pathlib
    import subprocess
    import sys
    import textwrap

    base, requested = site
    script = textwrap.dedent("""
        import asyncio, sys
        from harness import unit_world as w
        from vexor_train.v2 import SkillRunnerUnit

        async def main():
            unit = SkillRunnerUnit(w.context(w.learned_skill()))
            await unit.init()
            await unit.update_model(sys.argv[1])
            print(unit.action_space.n, unit.model_path.startswith(sys.argv[2]))

        asyncio.run(main())
    """)
    tests = pathlib.Path(__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(tests), VEXOR_ALLOWED_CHECKPOINT_SOURCES=base + "/ckpt/",
               TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", script, base + "/ckpt/reach.tar.gz", str(tmp_path)],
                          capture_output=True, text=True, timeout=180, env=env)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["4", "True"] and requested == ["/ckpt/reach.tar.gz"]


# ---------------------------------------------------------- download bounds ---

MIB = 1 << 20


@pytest.fixture
def hostile_site(checkpoint_root, tmp_path, monkeypatch):
    """A local HTTP server under /ckpt/ (allowed): the reach checkpoint, two
    archives that unpack to 20 MiB from a few KiB (tar and zip), 2 MiB of
    noise with and without its length announced, and an archive trickled one
    byte a second."""
    import zipfile

    site = tmp_path / "hostile"
    site.mkdir()
    with tarfile.open(site / "reach.tar.gz", "w:gz") as tar:
        tar.add(checkpoint_root / "reach", arcname=".")
    (tmp_path / "zeros").write_bytes(bytes(20 * MIB))
    with tarfile.open(site / "bomb.tar.gz", "w:gz") as tar:
        tar.add(tmp_path / "zeros", arcname="policy_state.pkl")
    with zipfile.ZipFile(site / "bomb.zip", "w", zipfile.ZIP_DEFLATED) as zf:
        zf.write(tmp_path / "zeros", "policy_state.pkl")
    noise = os.urandom(2 * MIB)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            try:
                self.answer(self.path.rsplit("/", 1)[-1])
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client stopped reading at its bound

        def answer(self, name):
            if name == "trickle.tar.gz":
                self.send_response(200)
                self.end_headers()
                for _ in range(60):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(1.0)
                return
            body = noise if name.startswith("noise") else (site / name).read_bytes()
            self.send_response(200)
            if name != "noise-unannounced.tar.gz":
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}/ckpt/"
    monkeypatch.setattr(sru, "ALLOWED_CHECKPOINT_SOURCES", [base])
    yield base
    server.shutdown()
    server.server_close()


SIZE_NOTE = f"(the bound MAX_DOWNLOAD_BYTES of {MODULE}, or VEXOR_MAX_DOWNLOAD_BYTES)"
TIME_NOTE = f"(the bound DOWNLOAD_DEADLINE_S of {MODULE}, or VEXOR_DOWNLOAD_DEADLINE_S)"


@pytest.mark.parametrize("name, cancel_after, error, line", [
    ("bomb.tar.gz", None, OSError, f"[Errno 27] the download of {{url}} unpacks to more than its bound of "
                                   f"{MIB} bytes {SIZE_NOTE}"),
    ("bomb.zip", None, OSError, f"[Errno 27] the download of {{url}} unpacks to more than its bound of {MIB} bytes "
                                f"{SIZE_NOTE}"),
    ("noise.tar.gz", None, OSError, f"[Errno 27] the download of {{url}} announces more than its bound of {MIB} "
                                    f"bytes {SIZE_NOTE}"),
    ("noise-unannounced.tar.gz", None, OSError, f"[Errno 27] the download of {{url}} is more than its bound of "
                                                f"{MIB} bytes {SIZE_NOTE}"),
    ("trickle.tar.gz", None, TimeoutError, f"the download of {{url}} took longer than its deadline of 3 s "
                                           f"{TIME_NOTE}"),
    # a cancelled download's error has no text of its own: its kind stands in
    ("trickle.tar.gz", 1.0, asyncio.CancelledError, "CancelledError"),
], ids=["tar-bomb", "zip-bomb", "announced", "unannounced", "trickle", "cancelled"])
@pytest.mark.asyncio
async def test_a_download_past_its_bounds_fails_and_keeps_the_current_model(hostile_site, shared_tmp, trusted,
                                                                           monkeypatch, caplog, name, cancel_after,
                                                                           error, line):
    monkeypatch.setattr(sru, "ALLOWED_CHECKPOINT_SOURCES", [hostile_site])
    monkeypatch.setattr(sru, "MAX_DOWNLOAD_BYTES", MIB)
    monkeypatch.setattr(sru, "DOWNLOAD_DEADLINE_S", 3)
    written = []
    original = network_util.download_file

    async def measuring(location, target, *args, **kwargs):
        try:
            return await original(location, target, *args, **kwargs)
        finally:  # what the download had put on disk when it stopped
            folder = os.path.dirname(target)
            written.append(sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs))

    monkeypatch.setattr(network_util, "download_file", measuring)
    unit = await ready_unit()
    await unit.update_model(str(trusted / "reach"))
    policy, model_path = unit.policy, unit.model_path
    url = hostile_site + name
    started = time.monotonic()
    update = asyncio.ensure_future(unit.update_model(url))
    if cancel_after is not None:
        await asyncio.sleep(cancel_after)
        update.cancel()
    with pytest.raises(error) as raised:
        await update
    if error is OSError:
        assert raised.value.errno == 27  # EFBIG
    assert messages(caplog, logging.ERROR)[-1] == f"Failed to download checkpoint from {url}: " + line.format(url=url)
    assert unit.policy is policy and unit.model_path == model_path  # the current model stays
    assert os.listdir(shared_tmp) == []  # the download folder is gone
    assert written and written[0] <= 2 * MIB  # stopped at the bound, not at the disk's end
    assert time.monotonic() - started < 10  # the deadline is for the whole download


@pytest.mark.asyncio
async def test_a_download_within_its_bounds_is_restored(hostile_site, shared_tmp, monkeypatch, restores):
    monkeypatch.setattr(sru, "MAX_DOWNLOAD_BYTES", 4 * MIB)
    monkeypatch.setattr(sru, "DOWNLOAD_DEADLINE_S", 30.0)
    unit = await ready_unit()
    await unit.update_model(hostile_site + "reach.tar.gz")
    assert unit.action_space.n == 4 and restores == [unit.model_path]


@pytest.mark.parametrize("setting, value, message", [
    ("MAX_DOWNLOAD_BYTES", 0, "MAX_DOWNLOAD_BYTES of .* \\(or VEXOR_MAX_DOWNLOAD_BYTES\\) must be a whole number "
                              "of bytes above 0, got 0"),
    ("MAX_DOWNLOAD_BYTES", 1.5, "must be a whole number of bytes above 0, got 1.5"),
    ("MAX_DOWNLOAD_BYTES", "lots", "got 'lots'"),
    ("DOWNLOAD_DEADLINE_S", -1, "DOWNLOAD_DEADLINE_S of .* \\(or VEXOR_DOWNLOAD_DEADLINE_S\\) must be a number of "
                                "seconds above 0, got -1"),
    ("DOWNLOAD_DEADLINE_S", float("inf"), "got inf"),
    ("DOWNLOAD_DEADLINE_S", True, "got True"),
])
@pytest.mark.asyncio
async def test_bad_download_bounds_are_refused_before_anything_is_fetched(hostile_site, shared_tmp, monkeypatch,
                                                                         setting, value, message):
    monkeypatch.setattr(sru, setting, value)
    unit = await ready_unit()
    with pytest.raises(ValueError, match=message):
        await unit.update_model(hostile_site + "reach.tar.gz")
    assert os.listdir(shared_tmp) == [] and unit.policy is None


@pytest.mark.parametrize("env, expected", [
    ({}, "4294967296 600.0"),
    ({"VEXOR_MAX_DOWNLOAD_BYTES": " 1000 ", "VEXOR_DOWNLOAD_DEADLINE_S": "2.5"}, "1000 2.5"),
    ({"VEXOR_MAX_DOWNLOAD_BYTES": "1e9"}, "'1e9' 600.0"),  # kept as given: the update refuses it, naming it
])
def test_download_bounds_from_the_environment(env, expected):
    import subprocess
    import sys

    names = ("VEXOR_MAX_DOWNLOAD_BYTES", "VEXOR_DOWNLOAD_DEADLINE_S")
    base = {k: v for k, v in os.environ.items() if k not in names}
    done = subprocess.run([sys.executable, "-c", "from vexor_train.v2 import skill_runner_unit as s; "
                           "print(repr(s.MAX_DOWNLOAD_BYTES), repr(s.DOWNLOAD_DEADLINE_S))"],
                          capture_output=True, text=True, timeout=120, env={**base, **env})
    assert done.stdout.strip() == expected, done.stderr[-2000:]
