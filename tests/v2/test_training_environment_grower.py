"""TrainingEnvironmentGrower with the real Kubernetes client against the local API server."""
import asyncio
import inspect
import logging
import socket
import time

import kubernetes
import pytest
from kubernetes.client.exceptions import ApiException

from vexor_train.v2 import training_environment_grower as teg
from vexor_train.v2.training_environment_grower import TrainingEnvironmentGrower

NS = "train"
NAME = "env1"
LOGGER = "vexor_train.v2.training_environment_grower"
OBJECT_PATH = f"/apis/{teg.GROUP}/{teg.VERSION}/namespaces/{NS}/{teg.PLURAL}/{NAME}"


def dns(service):
    return f"{service}.{NS}{teg.CLUSTER_DNS_SUFFIX}"


@pytest.fixture
def env(kube_api):
    """A TrainingEnvironment with one group and nothing running yet."""
    kube_api.scale_field = "groups"  # the definition maps its scale subresource to spec.groups
    kube_api.put(teg.GROUP, teg.VERSION, NS, teg.PLURAL, NAME,
                 {"apiVersion": f"{teg.GROUP}/{teg.VERSION}", "kind": "TrainingEnvironment", "spec": {"groups": 1}})
    return kube_api


def stored(kube_api):
    return kube_api.get(teg.GROUP, teg.VERSION, NS, teg.PLURAL, NAME)


def use_kubeconfig(monkeypatch, path):
    """Point the client's default kubeconfig at `path`, as KUBECONFIG does for a new process."""
    monkeypatch.setenv("KUBECONFIG", str(path))
    monkeypatch.setattr(kubernetes.config.kube_config, "KUBE_CONFIG_DEFAULT_LOCATION", str(path))


def reads(kube_api):
    return [r for r in kube_api.requests if r[0] == "GET" and r[1] == OBJECT_PATH]


def publish_after(kube_api, polls, status):
    """The environment reports `status` from the `polls`-th read on."""
    seen = {"n": 0}

    def on_get(key, obj):
        seen["n"] += 1
        if seen["n"] >= polls:
            obj["status"] = status

    kube_api.on_get = on_get
    return seen


@pytest.fixture
def load_counter(monkeypatch):
    """Counts how often each way of configuring the client is used."""
    calls = {"incluster": 0, "kube": 0}
    real_incluster = kubernetes.config.load_incluster_config
    real_kube = kubernetes.config.load_kube_config

    def incluster(*a, **kw):
        calls["incluster"] += 1
        return real_incluster(*a, **kw)

    def kube(*a, **kw):
        calls["kube"] += 1
        return real_kube(*a, **kw)

    monkeypatch.setattr(kubernetes.config, "load_incluster_config", incluster)
    monkeypatch.setattr(kubernetes.config, "load_kube_config", kube)
    return calls


# ------------------------------------------------------------ construction ---

@pytest.mark.parametrize("argument, env_value, expected", [
    ("given", "from-env", "given"),
    ("", "from-env", "from-env"),
    (None, "from-env", "from-env"),
    (None, "", ""),
    ("", None, "default"),
    (None, None, "default"),
])
def test_namespace(monkeypatch, argument, env_value, expected):
    if env_value is None:
        monkeypatch.delenv("NAMESPACE", raising=False)
    else:
        monkeypatch.setenv("NAMESPACE", env_value)
    grower = TrainingEnvironmentGrower("env", argument) if argument is not None else TrainingEnvironmentGrower("env")
    assert (grower.environment_name, grower.namespace, grower._custom_api) == ("env", expected, None)


def test_class_surface():
    cls = TrainingEnvironmentGrower
    assert cls.__doc__ == "Scale TrainingEnvironment and discover container endpoints."
    assert str(inspect.signature(cls.__init__)) == "(self, environment_name, namespace=None)"
    for name in ("_ensure_api", "_get_resource", "current_groups"):
        assert str(inspect.signature(getattr(cls, name))) == "(self)"
    assert str(inspect.signature(cls.scale_groups)) == "(self, groups)"
    assert str(inspect.signature(cls.discover_connection_urls)) == "(self, timeout_s=60.0, poll_s=2.0)"
    assert str(inspect.signature(cls.claim_resource)) == (
        "(self, resource_type, *, claimant_id, timeout_s=60.0, poll_s=2.0)")
    assert str(inspect.signature(cls._try_claim_resource)) == "(self, *, resource_type, claim, claimed_by)"
    assert inspect.iscoroutinefunction(cls.discover_connection_urls)
    assert inspect.iscoroutinefunction(cls.claim_resource)
    assert not inspect.iscoroutinefunction(cls.scale_groups)


def test_constructor_refuses_wrong_kinds():
    with pytest.raises(TypeError):
        TrainingEnvironmentGrower(None)
    with pytest.raises(TypeError):
        TrainingEnvironmentGrower("env", namespace=3)


# ---------------------------------------------------- configuration, reads ---

def test_configuration_loaded_once_and_retried_after_failure(env, monkeypatch, tmp_path, load_counter):
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    use_kubeconfig(monkeypatch, tmp_path / "missing-kubeconfig")
    grower = TrainingEnvironmentGrower(NAME, NS)
    with pytest.raises(kubernetes.config.ConfigException):
        grower.current_groups()
    assert grower._custom_api is None
    assert load_counter == {"incluster": 1, "kube": 1}

    use_kubeconfig(monkeypatch, env.kubeconfig)
    assert grower.current_groups() == 1
    grower.scale_groups(2)
    assert grower.current_groups() == 2
    assert grower._custom_api is not None
    assert load_counter == {"incluster": 2, "kube": 2}


def test_in_cluster_configuration_is_preferred(env, monkeypatch, tmp_path, load_counter):
    token, cert = tmp_path / "token", tmp_path / "ca.crt"
    token.write_text("in-cluster-token")
    cert.write_text("not checked until a request is made")
    monkeypatch.setattr(kubernetes.config.incluster_config, "SERVICE_TOKEN_FILENAME", str(token))
    monkeypatch.setattr(kubernetes.config.incluster_config, "SERVICE_CERT_FILENAME", str(cert))
    monkeypatch.setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1")
    monkeypatch.setenv("KUBERNETES_SERVICE_PORT", str(env.port))
    api = TrainingEnvironmentGrower(NAME, NS)._ensure_api()
    assert api.api_client.configuration.host == f"https://127.0.0.1:{env.port}"
    assert load_counter == {"incluster": 1, "kube": 0}


@pytest.mark.parametrize("spec, groups", [
    (None, 0), ({}, 0), ({"replicas": 2}, 0), ({"groups": None}, 0), ({"groups": 0}, 0),
    ({"groups": 3.0}, 3), ({"groups": 2.9}, 2), ({"groups": "4"}, 4), ({"groups": True}, 1), ({"groups": 5}, 5),
])
def test_current_groups(kube_api, spec, groups):
    obj = {} if spec is None else {"spec": spec}
    kube_api.put(teg.GROUP, teg.VERSION, NS, teg.PLURAL, NAME, obj)
    assert TrainingEnvironmentGrower(NAME, NS).current_groups() == groups


@pytest.mark.parametrize("value, error", [("four", ValueError), ([1], TypeError), ({"n": 1}, TypeError)])
def test_current_groups_refuses_values_that_are_no_count(kube_api, value, error):
    kube_api.put(teg.GROUP, teg.VERSION, NS, teg.PLURAL, NAME, {"spec": {"groups": value}})
    with pytest.raises(error):
        TrainingEnvironmentGrower(NAME, NS).current_groups()


def test_get_resource_returns_the_whole_object(env):
    obj = TrainingEnvironmentGrower(NAME, NS)._get_resource()
    assert obj["kind"] == "TrainingEnvironment" and obj["metadata"]["name"] == NAME
    assert obj["spec"] == {"groups": 1}


# ------------------------------------------------------------------ scale ---

@pytest.mark.parametrize("groups", [3, 0, -1])
def test_scale_groups_patches_the_scale_subresource(env, caplog, groups):
    caplog.set_level(logging.INFO, logger=LOGGER)
    grower = TrainingEnvironmentGrower(NAME, NS)
    grower.scale_groups(groups)
    method, path, body, headers = env.requests[-1]
    assert (method, path) == ("PATCH", OBJECT_PATH + "/scale")
    assert headers["Content-Type"] == "application/merge-patch+json"
    assert body == {"apiVersion": "autoscaling/v1", "kind": "Scale",
                    "metadata": {"name": NAME, "namespace": NS}, "spec": {"replicas": groups}}
    assert list(body) == ["apiVersion", "kind", "metadata", "spec"]
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        f"[TrainingEnvironmentGrower] requested scale for {NS}/{NAME} to groups={groups}"]


def test_the_module_logger_is_read_at_each_use(env, monkeypatch, caplog):
    monkeypatch.setattr(teg, "logger", logging.getLogger("replaced.grower"))
    with caplog.at_level(logging.INFO):
        TrainingEnvironmentGrower(NAME, NS).scale_groups(2)
    assert [r.name for r in caplog.records] == ["replaced.grower"]


def test_scale_groups_sends_every_request(env):
    grower = TrainingEnvironmentGrower(NAME, NS)
    grower.scale_groups(1)
    grower.scale_groups(1)
    assert [r[0] for r in env.requests if r[1].endswith("/scale")] == ["PATCH", "PATCH"]


@pytest.mark.parametrize("status", [404, 409, 500])
def test_scale_errors_reach_the_caller_unlogged(env, caplog, status):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    env.fail_next(status, method="PATCH")
    with pytest.raises(ApiException) as err:
        TrainingEnvironmentGrower(NAME, NS).scale_groups(2)
    assert err.value.status == status
    assert not [r for r in caplog.records if r.name == LOGGER]
    assert stored(env)["spec"] == {"groups": 1}


@pytest.mark.parametrize("status", [403, 404, 500])
def test_read_errors_reach_the_caller(env, status):
    env.fail_next(status, method="GET")
    with pytest.raises(ApiException) as err:
        TrainingEnvironmentGrower(NAME, NS).current_groups()
    assert err.value.status == status


def test_missing_resource(kube_api):
    with pytest.raises(ApiException) as err:
        TrainingEnvironmentGrower("absent", NS).current_groups()
    assert err.value.status == 404


@pytest.fixture
def refused(kube_api, monkeypatch, tmp_path):
    """A kubeconfig naming a loopback port on which nothing listens. The port
    stays bound (without listening) for the test, so no other process can take
    it meanwhile and every connection to it is refused."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        kube_api.url = f"http://127.0.0.1:{port}"
        try:
            path = kube_api.write_kubeconfig(tmp_path / "refused")
        finally:
            kube_api.url = f"http://127.0.0.1:{kube_api.port}"
        use_kubeconfig(monkeypatch, path)
        yield


def test_unreachable_server(refused):
    with pytest.raises(Exception) as err:
        TrainingEnvironmentGrower(NAME, NS).scale_groups(1)
    assert "refused" in str(err.value).lower() or "max retries" in str(err.value).lower()


# -------------------------------------------------------------- discovery ---

def test_discovery_waits_until_the_environment_reports_endpoints(env, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    seen = publish_after(env, 4, {"simulator": {"dns": "sim-0.env1.example:5555"}})

    async def run():
        grower = TrainingEnvironmentGrower(NAME, NS)
        grower.scale_groups(1)
        return await grower.discover_connection_urls(30.0, 0.02)

    urls = asyncio.run(run())
    assert seen["n"] == 4 and len(reads(env)) == 4
    # Roles the status does not report keep their derived service names.
    assert urls == {"sim": "sim-0.env1.example:5555", "remote_perceptor": dns("env1-perceptor"),
                    "remote_teacher": dns("env1-skill"), "remote_controller": dns("env1-controller")}
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


def test_discovery_time_out_falls_back_to_derived_names_with_a_warning(env, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    # An endpoint given as the empty text is not an endpoint.
    env.on_get = lambda key, obj: obj.__setitem__("status", {"simulator": "", "skill": [""]})
    started = time.monotonic()
    urls = asyncio.run(TrainingEnvironmentGrower(NAME, NS).discover_connection_urls(1.0, 0.02))
    elapsed = time.monotonic() - started
    assert 1.0 <= elapsed < 10.0
    assert len(reads(env)) >= 3
    assert urls == {"sim": dns("env1-simulator"), "remote_perceptor": dns("env1-perceptor"),
                    "remote_teacher": dns("env1-skill"), "remote_controller": dns("env1-controller")}
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        f"[TrainingEnvironmentGrower] endpoint discovery timed out for {NS}/{NAME}"]


@pytest.mark.parametrize("timeout_s", [0, -1.0])
def test_discovery_without_time_reads_nothing(env, caplog, timeout_s):
    caplog.set_level(logging.INFO, logger=LOGGER)
    urls = asyncio.run(TrainingEnvironmentGrower(NAME, NS).discover_connection_urls(timeout_s=timeout_s))
    assert urls == {} and reads(env) == []
    assert [r.levelno for r in caplog.records if r.name == LOGGER] == [logging.WARNING]


def test_discovery_returns_at_the_first_reported_endpoint(env):
    env.put(teg.GROUP, teg.VERSION, NS, teg.PLURAL, NAME, {"status": {"controller": [{"host": "ctl:7000"}]}})
    urls = asyncio.run(TrainingEnvironmentGrower(NAME, NS).discover_connection_urls(poll_s=30))
    assert urls["remote_controller"] == "ctl:7000" and len(reads(env)) == 1


def test_discovery_keeps_the_event_loop_running_during_reads(env):
    def slow(key, obj):
        time.sleep(1.0)
        obj["status"] = {"sim": "sim:1"}

    env.on_get = slow

    async def run():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)

        task = asyncio.create_task(ticker())
        urls = await TrainingEnvironmentGrower(NAME, NS).discover_connection_urls(30.0, 0.02)
        task.cancel()
        return urls, ticks

    urls, ticks = asyncio.run(run())
    assert urls["sim"] == "sim:1"
    # About a hundred ticks while the read lasts; a loop blocked by it ticks once at most.
    assert ticks >= 10


@pytest.mark.parametrize("status, failing_read", [(404, 1), (500, 1), (500, 3), (403, 2)])
def test_discovery_fails_at_the_poll_that_fails(env, status, failing_read):
    if failing_read == 1:
        env.fail_next(status, method="GET")
    else:
        seen = {"n": 0}

        def fail_next_read(key, obj):
            seen["n"] += 1
            if seen["n"] == failing_read - 1:
                env.fail_next(status, method="GET")

        env.on_get = fail_next_read
    started = time.monotonic()
    with pytest.raises(ApiException) as err:
        asyncio.run(TrainingEnvironmentGrower(NAME, NS).discover_connection_urls(60.0, 0.02))
    assert err.value.status == status
    assert len(reads(env)) == failing_read
    assert time.monotonic() - started < 20


def test_discovery_of_a_missing_environment_fails_at_once(kube_api):
    with pytest.raises(ApiException) as err:
        asyncio.run(TrainingEnvironmentGrower("absent", NS).discover_connection_urls(30.0, 0.02))
    assert err.value.status == 404


def test_discovery_against_an_unreachable_server_fails(refused):
    started = time.monotonic()
    with pytest.raises(Exception):
        asyncio.run(TrainingEnvironmentGrower(NAME, NS).discover_connection_urls(60.0, 0.02))
    assert time.monotonic() - started < 20


def test_discovery_can_be_cancelled_while_waiting(env):
    async def run():
        task = asyncio.create_task(TrainingEnvironmentGrower(NAME, NS).discover_connection_urls(120.0, 60.0))
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    started = time.monotonic()
    asyncio.run(run())
    assert time.monotonic() - started < 20
    assert len(reads(env)) == 1


@pytest.mark.parametrize("operation", ["discover", "claim"])
@pytest.mark.parametrize("wait", ["read", "sleep"])
def test_cancellation_ends_the_current_wait_at_once(env, operation, wait):
    # Nothing is catalogued and no endpoint reported: both operations read,
    # then sleep for the poll interval.
    if wait == "read":
        env.on_get = lambda key, obj: time.sleep(3.0)

    async def run():
        grower = TrainingEnvironmentGrower(NAME, NS)
        if operation == "discover":
            call = grower.discover_connection_urls(120.0, 60.0)
        else:
            call = grower.claim_resource("sim", claimant_id="node-a", timeout_s=120.0, poll_s=60.0)
        loop = asyncio.get_running_loop()
        started = loop.time()
        task = asyncio.create_task(call)
        await asyncio.sleep(0.2)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return loop.time() - started

    # Neither the read (in its worker thread) nor the sleep is waited out.
    assert asyncio.run(run()) < 2.0
    assert len(reads(env)) == 1


def test_discovery_refuses_arguments_that_are_no_seconds(env):
    with pytest.raises(TypeError):
        asyncio.run(TrainingEnvironmentGrower(NAME, NS).discover_connection_urls("60"))


# ----------------------------------------------------------------- claims ---

def catalogue(*sims):
    return {"resources": {"simulator": [{"resource_id": s, "host": f"{s}:5555"} for s in sims],
                          "teacher": [{"resource_id": "t1", "host": "t1:9000"}]}}


def test_claims_hand_each_resource_to_one_claimant(env):
    env.put(teg.GROUP, teg.VERSION, NS, teg.PLURAL, NAME, {"status": catalogue("s1", "s2")})

    async def run():
        grower = TrainingEnvironmentGrower(NAME, NS)
        first = await grower.claim_resource("sim", claimant_id="node-a", timeout_s=1.0, poll_s=0.02)
        second = await grower.claim_resource("Simulator", claimant_id="node-b", timeout_s=1.0, poll_s=0.02)
        again = await grower.claim_resource("sim", claimant_id="node-a", timeout_s=1.0, poll_s=0.02)
        with pytest.raises(TimeoutError) as err:
            await grower.claim_resource("SIMULATOR", claimant_id="node-c", timeout_s=0.2, poll_s=0.02)
        teacher = await grower.claim_resource("teacher", claimant_id="node-c", timeout_s=1.0, poll_s=0.02)
        return first, second, again, err.value, teacher

    first, second, again, timeout, teacher = asyncio.run(run())
    assert (first.resource_type, first.resource_id, first.endpoint) == ("sim", "s1", "s1:5555")
    assert first.claimed_by == {"claimant_id": "node-a", "node_id": "s1"}
    assert list(first.claimed_by) == ["claimant_id", "node_id"]
    assert (second.resource_id, second.claimed_by) == ("s2", {"claimant_id": "node-b", "node_id": "s2"})
    assert again.resource_id == "s1"
    assert str(timeout) == "Timed out waiting to claim resource type=SIMULATOR"
    assert (teacher.resource_type, teacher.resource_id) == ("remote_skill", "t1")
    # Nothing is written back to the cluster.
    assert [r[0] for r in env.requests] == ["GET"] * len(env.requests)


def test_concurrent_claims_get_different_resources(env):
    env.put(teg.GROUP, teg.VERSION, NS, teg.PLURAL, NAME, {"status": catalogue("s1", "s2", "s3")})

    async def run():
        grower = TrainingEnvironmentGrower(NAME, NS)
        return await asyncio.gather(*(grower.claim_resource("sim", claimant_id=f"node-{i}", timeout_s=2.0,
                                                            poll_s=0.02) for i in range(3)))

    claims = asyncio.run(run())
    assert sorted(c.resource_id for c in claims) == ["s1", "s2", "s3"]
    assert {c.claimed_by["claimant_id"]: c.claimed_by["node_id"] for c in claims} == {
        c.claimed_by["claimant_id"]: c.resource_id for c in claims}


def test_claim_waits_for_the_resource_to_be_catalogued(env):
    publish_after(env, 3, catalogue("s1"))
    claim = asyncio.run(TrainingEnvironmentGrower(NAME, NS).claim_resource(
        "sim", claimant_id="node-a", timeout_s=30.0, poll_s=0.02))
    assert claim.resource_id == "s1" and len(reads(env)) == 3


@pytest.mark.parametrize("timeout_s, expect_reads", [(0, False), (-5, False), (1.0, True)])
def test_claim_time_out(env, timeout_s, expect_reads):
    env.put(teg.GROUP, teg.VERSION, NS, teg.PLURAL, NAME, {"status": catalogue("s1")})
    with pytest.raises(TimeoutError, match="^Timed out waiting to claim resource type=perceptor$"):
        asyncio.run(TrainingEnvironmentGrower(NAME, NS).claim_resource(
            "perceptor", claimant_id="node-a", timeout_s=timeout_s, poll_s=0.02))
    assert bool(reads(env)) is expect_reads


@pytest.mark.parametrize("status", [404, 409, 500])
def test_claim_fails_at_the_poll_that_fails(env, status):
    env.fail_next(status, method="GET")
    with pytest.raises(ApiException) as err:
        asyncio.run(TrainingEnvironmentGrower(NAME, NS).claim_resource(
            "sim", claimant_id="node-a", timeout_s=30.0, poll_s=0.02))
    assert err.value.status == status and len(reads(env)) == 1


def test_claim_hook_receives_every_pick(env):
    env.put(teg.GROUP, teg.VERSION, NS, teg.PLURAL, NAME, {"status": catalogue("s1", "s2")})
    picks = []

    class Recording(TrainingEnvironmentGrower):
        def _try_claim_resource(self, *, resource_type, claim, claimed_by):
            picks.append((resource_type, claim.resource_id, dict(claimed_by), dict(claim.claimed_by)))
            # A hook that returns nothing accepts the pick.

    claim = asyncio.run(Recording(NAME, NS).claim_resource("Simulator", claimant_id="node-a",
                                                           timeout_s=1.0, poll_s=0.02))
    assert picks == [("sim", "s1", {"claimant_id": "node-a", "node_id": "s1"}, {})]
    assert claim.claimed_by == picks[0][2]

    grower = TrainingEnvironmentGrower(NAME, NS)
    record = teg.ResourceClaim("sim", "s9")
    taken = {"claimant_id": "a", "node_id": "s9"}
    assert grower._try_claim_resource(resource_type="sim", claim=record, claimed_by=taken) is True
    assert grower._try_claim_resource(resource_type="sim", claim=record,
                                      claimed_by={"claimant_id": "b", "node_id": "s9"}) is False
    assert grower._try_claim_resource(resource_type="sim", claim=record, claimed_by=taken) is True
    assert record.claimed_by == {}
    grower._claims = [("sim", "s9")]  # the table replaced by something that is no table
    with pytest.raises(TypeError):
        grower._try_claim_resource(resource_type="sim", claim=record, claimed_by=taken)


def test_claim_refuses_wrong_kinds(env):
    grower = TrainingEnvironmentGrower(NAME, NS)
    with pytest.raises(TypeError):
        asyncio.run(grower.claim_resource("sim", claimant_id=None))
    with pytest.raises(TypeError):
        asyncio.run(grower.claim_resource("sim"))


def test_a_catalogue_changed_while_it_is_read_is_read_as_it_was(monkeypatch):
    """The type rule is the module's name: a replacement that empties the catalogue cannot pull entries away."""
    catalogue = {"sim": [{"resource_id": "s1", "dns": "a"}], "skill": [{"resource_id": "k1", "dns": "b"}]}
    real = teg._canonical_resource_type

    def emptying(resource_type):
        catalogue.clear()
        return real(resource_type)

    monkeypatch.setattr(teg, "_canonical_resource_type", emptying)
    records = teg.extract_training_environment_resources({"status": {"resources": catalogue}}, NS)
    assert [(r.resource_type, r.resource_id, r.endpoint) for r in records] == [
        ("sim", "s1", "a"), ("remote_skill", "k1", "b")]

