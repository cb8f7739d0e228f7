"""Node services of the platform: plug-in loading, downloads, the network
manager and remote clients, against local objects and a local HTTP server."""
import asyncio
import hashlib
import http.server
import io
import json
import tarfile
import threading

import numpy as np
import pytest

from vexor_core.networking import network_util
from vexor_core.networking.network_mgr import NetworkManager
from vexor_core.networking.remote_controller.client import make as make_controller_client
from vexor_core.networking.remote_skill.client import make as make_teacher_client
from vexor_core.networking.remote_skill.client import serve_local, stop_local
from vexor_core.utils import plugin_util
from vexor_examples.grid import GreedyController, GridTeacher

PLUGIN = b"class Teacher:\n    async def compute_reward(self, obs, action, sim_reward=0.0):\n        return 2.0\n"


@pytest.fixture
def http_server(tmp_path):
    """A loopback HTTP server: GET serves files of tmp_path, POST /<op> calls
    the op on a grid teacher and answers {"result": ...}."""
    teacher = GridTeacher()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(tmp_path), **kwargs)

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            try:
                result = asyncio.run(getattr(teacher, self.path.strip("/"))(*body["args"], **body["kwargs"]))
                reply = {"result": result.tolist() if isinstance(result, np.ndarray) else result}
            except Exception as exc:  # reported to the client
                reply = {"error": f"{type(exc).__name__}: {exc}"}
            data = json.dumps(reply).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}", tmp_path
    server.shutdown()
    server.server_close()


@pytest.mark.asyncio
async def test_versions_and_urls():
    assert await plugin_util.get_vexor_version("pkg.mod:Teacher@1.4.2") == "1.4.2"
    assert await plugin_util.get_vexor_version("https://host/t.py#Teacher") == "latest"
    with pytest.raises(ValueError):
        await plugin_util.get_vexor_version("")
    assert network_util.get_vexor_url("pkg.mod:Teacher@1.4.2") == "pkg.mod:Teacher"


@pytest.mark.asyncio
async def test_load_from_url_runs_served_code_only_when_the_digest_matches(http_server):
    base, root = http_server
    (root / "teacher.py").write_bytes(PLUGIN)
    module, cls, source = await plugin_util.load_from_url(f"{base}/teacher.py#Teacher",
                                                          sha256=hashlib.sha256(PLUGIN).hexdigest())
    assert source == PLUGIN.decode() and await cls().compute_reward({}, 0) == 2.0
    with pytest.raises(ValueError, match="digest does not match"):
        await plugin_util.load_from_url(f"{base}/teacher.py#Teacher", sha256="0" * 64)
    with pytest.raises(ValueError, match="defines no 'Missing'"):
        await plugin_util.load_from_url(f"{base}/teacher.py#Missing")
    with pytest.raises(ValueError, match="name the class"):
        await plugin_util.load_from_url(f"{base}/teacher.py")
    _, local_cls, no_source = await plugin_util.load_from_url("vexor_examples.grid:GridTeacher@2.0")
    assert local_cls is GridTeacher and no_source is None


@pytest.mark.asyncio
async def test_download_file_copies_and_unpacks(http_server, tmp_path_factory):
    base, root = http_server
    ckpt = root / "ckpt"
    ckpt.mkdir()
    (ckpt / "policy_state.pkl").write_bytes(b"weights")
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tf:
        tf.add(ckpt / "policy_state.pkl", arcname="policy_state.pkl")
    (root / "ckpt.tar.gz").write_bytes(buf.getvalue())
    out = tmp_path_factory.mktemp("dl")
    await network_util.download_file(f"{base}/ckpt.tar.gz", out / "from_http")
    await network_util.download_file(str(ckpt), out / "from_dir")
    assert (out / "from_http" / "policy_state.pkl").read_bytes() == b"weights"
    assert (out / "from_dir" / "policy_state.pkl").read_bytes() == b"weights"
    with pytest.raises(ValueError, match="unsupported scheme"):
        await network_util.download_file("ftp://host/x", out / "x")


@pytest.mark.asyncio
async def test_remote_clients_over_http_and_in_process(http_server):
    base, _ = http_server
    client = make_teacher_client(run_id="v2-remote-skill", sim_id="reach", env_id="v2-reach", address=base,
                                 remote_url="vexor_examples.grid:GridTeacher", protocol="grpc")
    await client.init()
    obs = {"position": np.array([0.0, 0.0]), "target": [1, 0]}
    assert await client.compute_reward(obs, 3, 0.0) == 1.0
    assert await client.compute_action_mask(obs, None) == [0, 1, 0, 1]
    with pytest.raises(RuntimeError, match="KeyError"):
        await client.compute_reward({}, 0, 0.0)
    address = serve_local("walker", GreedyController())
    try:
        controller = make_controller_client(run_id="v2-remote-controller", sim_id="walk", env_id="v2-walk",
                                            address=address, remote_url=None)
        await controller.init()
        assert await controller.compute_action({"position": [0, 0], "target": [0, 3]}, None) == 1
    finally:
        stop_local("walker")
    with pytest.raises(ConnectionError):
        await controller.init()
    with pytest.raises(ValueError, match="unsupported remote address"):
        make_teacher_client(run_id="r", sim_id="s", env_id="e", address="grpc://host:1")


@pytest.mark.asyncio
async def test_network_manager_creates_clients_with_ids():
    mgr = NetworkManager()
    client_id, controller = await mgr.call_remote_controller_mgr.remote(
        "create_with_client", env_init="vexor_examples.grid:GreedyController", version="latest")
    assert client_id == "controller-1" and isinstance(controller, GreedyController)
    second_id, teacher = await mgr.call_remote_skill_mgr.remote(
        "create_with_client", env_init="vexor_examples.grid:GridTeacher", version="1.0")
    assert second_id == "skill-1" and isinstance(teacher, GridTeacher)
    with pytest.raises(ValueError, match="no operation"):
        mgr.call_remote_skill_mgr.remote("destroy")
