"""Shared fixtures: real redis-server, real local Ray, the local Kubernetes API
server and a telemetry recorder."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from harness.kube_api import KubeApiServer


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- redis ----
@pytest.fixture(scope="session")
def redis_server():
    """A real redis-server on a free loopback port, for the whole session."""
    exe = shutil.which("redis-server")
    if exe is None:
        pytest.fail("redis-server is not installed (scripts/setup.sh installs it)")
    port = _free_port()
    workdir = tempfile.mkdtemp(prefix="vexor-redis-")
    proc = subprocess.Popen(
        [exe, "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
         "--dir", workdir, "--protected-mode", "yes"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                break
        except OSError:
            time.sleep(0.05)
    else:
        proc.kill()
        pytest.fail("redis-server did not start")
    yield {"host": "127.0.0.1", "port": port, "url": f"redis://127.0.0.1:{port}/0"}
    proc.terminate()
    proc.wait(timeout=10)
    shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture
def redis_url(redis_server):
    """The session's Redis, flushed before each test."""
    import redis

    client = redis.Redis(host=redis_server["host"], port=redis_server["port"])
    client.flushall()
    client.close()
    return redis_server["url"]


# ------------------------------------------------------------------ ray ----
@pytest.fixture(scope="session")
def ray_session():
    """A real local Ray for the session (2 CPUs, no dashboard)."""
    import ray

    if not ray.is_initialized():
        ray.init(num_cpus=2, include_dashboard=False, object_store_memory=300 * 1024 * 1024,
                 log_to_driver=False, configure_logging=False)
    yield ray
    ray.shutdown()


# ----------------------------------------------------------- kubernetes ----
@pytest.fixture(scope="session")
def _kube_server():
    server = KubeApiServer().start()
    yield server
    server.stop()


@pytest.fixture
def kube_api(_kube_server, tmp_path, monkeypatch):
    """The local Kubernetes API server, emptied, with a kubeconfig pointing at it
    (KUBECONFIG is set for the test, and is the client's default kubeconfig)."""
    _kube_server.reset()
    cfg = _kube_server.write_kubeconfig(tmp_path / "kubeconfig")
    monkeypatch.setenv("KUBECONFIG", cfg)
    # The client reads KUBECONFIG once, when it is imported; a process started
    # with KUBECONFIG set gets the same default as this test.
    monkeypatch.setattr("kubernetes.config.kube_config.KUBE_CONFIG_DEFAULT_LOCATION", cfg)
    _kube_server.kubeconfig = cfg
    return _kube_server


# ------------------------------------------------------------ telemetry ----
@pytest.fixture
def telemetry():
    """Records of the platform's telemetry historian, emptied for the test."""
    from vexor_core.singletons.telemetry_historian import telemetry_historian

    telemetry_historian.clear()
    yield telemetry_historian.records
    telemetry_historian.clear()
