"""Shared fixtures: real redis-server, real local Ray, the local Kubernetes API
server and a telemetry recorder."""

import pytest

from harness.kube_api import KubeApiServer
from harness.redis_server import RedisServer


# ---------------------------------------------------------------- redis ----
@pytest.fixture(scope="session")
def redis_server():
    """A real redis-server on a free loopback port, for the whole session."""
    try:
        server = RedisServer(None, "--protected-mode", "yes").start()
    except RuntimeError as exc:
        pytest.fail(str(exc))
    yield {"host": server.host, "port": server.port, "url": server.url}
    server.close()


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
