"""Reading a training environment's status: resource claims and connection URLs."""
import pytest

from vexor_train.v2 import training_environment_grower as teg
from vexor_train.v2.training_environment_grower import (
    ResourceClaim,
    _canonical_resource_type,
    _extract_connection_urls,
    _extract_endpoint,
    build_connection_urls_from_resources,
    extract_connection_urls,
    extract_training_environment_resources,
)

SUFFIX = teg.CLUSTER_DNS_SUFFIX


def dns(service, ns="train"):
    return f"{service}.{ns}{SUFFIX}"


def test_module_constants():
    assert (teg.VERSION, teg.PLURAL) == ("v1alpha1", "trainingenvironments")
    labels = teg.GROUP.split(".")
    assert len(labels) >= 2 and all(label.isalnum() and label.islower() for label in labels)
    assert SUFFIX.startswith(".") and SUFFIX == ".svc.cluster.local"


@pytest.mark.parametrize("text, canonical", [
    ("sim", "sim"), ("SIMULATOR", "sim"), (" Remote-Skill ", "remote_skill"), ("Teacher", "remote_skill"),
    ("skill", "remote_skill"), ("perceptor", "remote_perceptor"), ("remote-perceptor", "remote_perceptor"),
    ("Controller", "remote_controller"), ("remote_controller", "remote_controller"),
    ("-sim", "_sim"),  # hyphens are replaced before blanks are stripped
    ("gpu", "gpu"), (" GPU-Node ", "gpu_node"),
])
def test_canonical_resource_type(text, canonical):
    assert _canonical_resource_type(text) == canonical


@pytest.mark.parametrize("entry, endpoint", [
    ({"dns": "a.example", "service": "svc"}, "a.example"),
    ({"dns": "", "serviceDns": "b.example", "host": "h"}, "b.example"),
    ({"service": "env-sim"}, dns("env-sim")),
    ({"service": "", "service_name": 7, "ip": "10.0.0.1"}, dns("7")),
    ({"host": "", "address": "addr:5", "url": "http://u"}, "addr:5"),
    ({"ip": "10.0.0.1"}, "10.0.0.1"),
    ({"resource_id": "r1", "port": 5555}, None),
])
def test_extract_endpoint(entry, endpoint):
    assert _extract_endpoint(entry, "train") == endpoint


@pytest.mark.parametrize("args", [
    ({"dns": 5}, "train"), ({"host": ["h"]}, "train"), (None, "train"), ({"ip": "x"}, None), (["x"], "train"),
])
def test_extract_endpoint_refuses_wrong_kinds(args):
    with pytest.raises(TypeError):
        _extract_endpoint(*args)


def test_resource_claim_record():
    a = ResourceClaim("sim", "r1")
    b = ResourceClaim("sim", "r2", claim_id="")
    c = ResourceClaim("sim", "r3", claim_id="c3")
    assert (a.claim_id, b.claim_id, c.claim_id) == ("r1", "r2", "c3")
    assert a.claimed_by == {} and a.claimed_by is not b.claimed_by
    assert (a.endpoint, a.group_id, a.remote_url) == (None, None, None)
    assert a == ResourceClaim("sim", "r1", claim_id="r1")


CATALOGUE = {
    "metadata": {"name": "env1"},
    "status": {
        "resources": {
            " Simulator ": [
                "not-an-entry",
                {"resource_id": "s1", "dns": "s1.example", "group_id": "g1"},
                {"resource_id": "", "claim_id": "c1", "service": "env-sim"},
                {"resource_id": "r1", "claim_id": "c9", "ip": "10.0.0.9"},
                {"resource_id": 7},
                {"endpoint": "nowhere"},
            ],
            "teacher": [{"resource_id": "t1", "host": "t1:9000", "remote_url": "http://t1/api", "group_id": 3}],
            "controller": "not-a-list",
            "gpu": [{"claim_id": "gpu-0", "host": "node-a"}],
        }
    },
}


def test_extract_resources_in_catalogue_order():
    records = extract_training_environment_resources(CATALOGUE, "train")
    got = [(r.resource_type, r.resource_id, r.claim_id, r.endpoint, r.group_id, r.remote_url) for r in records]
    assert got == [
        ("sim", "s1", "s1", "s1.example", "g1", None),
        ("sim", "c1", "c1", dns("env-sim"), None, None),
        ("sim", "r1", "r1", "10.0.0.9", None, None),
        ("sim", "7", "7", None, None, None),
        ("remote_skill", "t1", "t1", "t1:9000", 3, "http://t1/api"),
        ("gpu", "gpu-0", "gpu-0", "node-a", None, None),
    ]
    assert all(r.claimed_by == {} for r in records)
    assert len({id(r.claimed_by) for r in records}) == len(records)


@pytest.mark.parametrize("resource", [
    {}, {"status": None}, {"status": {}}, {"status": {"resources": {}}}, {"status": {"resources": None}},
    {"status": {"resources": [{"resource_id": "x"}]}}, {"status": {"resources": "sim"}},
    {"status": {"resources": {"sim": "s1"}}},
])
def test_extract_resources_without_catalogue(resource):
    assert extract_training_environment_resources(resource, "train") == []


@pytest.mark.parametrize("args, error", [
    ((None, "train"), TypeError), ((["x"], "train"), TypeError), (({}, None), TypeError),
    (({"status": ["x"]}, "train"), TypeError),
])
def test_extract_resources_refuses_wrong_kinds(args, error):
    with pytest.raises(error):
        extract_training_environment_resources(*args)


def test_build_connection_urls_from_resources():
    keys = ["sim", "remote_perceptor", "remote_skill", "remote_skill_url", "remote_controller",
            "remote_controller_url"]
    empty = build_connection_urls_from_resources([])
    assert list(empty) == keys and set(empty.values()) == {None}

    records = [
        ResourceClaim("sim", "s1", endpoint="s1:1"),
        ResourceClaim("remote_perceptor", "p1", endpoint="p1:1", remote_url="http://p1"),
        ResourceClaim("teacher", "t1", endpoint="t1:1"),  # canonicalised again here
        ResourceClaim("remote_controller", "c1", endpoint="c1:1", remote_url="http://c1"),
        ResourceClaim("gpu", "g1", endpoint="g1:1"),
    ]
    urls = build_connection_urls_from_resources(records)
    assert list(urls) == keys
    assert urls == {"sim": "s1:1", "remote_perceptor": "p1:1", "remote_skill": "t1:1", "remote_skill_url": None,
                    "remote_controller": "c1:1", "remote_controller_url": "http://c1"}

    # The last record of a type decides, an absent endpoint included.
    urls = build_connection_urls_from_resources(records + [ResourceClaim("sim", "s2")])
    assert urls["sim"] is None

    with pytest.raises(TypeError):
        build_connection_urls_from_resources(None)
    with pytest.raises(TypeError):
        build_connection_urls_from_resources([ResourceClaim(5, "x")])


ROLE_KEYS = ["sim", "remote_perceptor", "remote_teacher", "remote_controller"]


@pytest.mark.parametrize("resource, expected", [
    ({}, {}),
    ({"status": {"simulator": "", "sim": "sim:1"}}, {"sim": "sim:1"}),
    ({"status": {"simulator": ["", {"service": "s1"}]}}, {"sim": dns("s1")}),
    ({"status": {"simulator": {"service": "s1", "dns": "d1"}}}, {"sim": "d1"}),
    ({"status": {"perceptor": {"phase": "Running", "endpoints": ["p:1"]}}}, {"remote_perceptor": "Running"}),
    ({"status": {"perceptor": {"ready": True, "pods": [{"meta": {"ip": "10.1.1.1"}}]}}},
     {"remote_perceptor": "10.1.1.1"}),
    ({"status": {"teacher": {"host": "t:1"}}}, {"remote_teacher": "t:1"}),
    ({"status": {"skill": {"address": "s:2"}, "teacher": "t:1"}}, {"remote_teacher": "s:2"}),
    ({"status": {"controller": 5}}, {}),
    ({"spec": {"simulator": {"template": {"metadata": {"name": "pod-sim"}}}}}, {"sim": "pod-sim"}),
    ({"spec": {"simulator": {"template": {"metadata": {"service": "pod-sim"}}}, "skill": {}}},
     {"sim": dns("pod-sim")}),
])
def test_role_layout_without_name(resource, expected):
    urls = _extract_connection_urls(resource, "train")
    assert list(urls) == ROLE_KEYS
    assert urls == {key: expected.get(key) for key in ROLE_KEYS}


def test_role_layout_derives_service_names_from_the_environment_name():
    resource = {"metadata": {"name": "env1"}, "status": {"controller": 5, "simulator": "sim:1"},
                "spec": {"simulator": {"template": {"metadata": {"name": "pod-sim"}}}}}
    assert _extract_connection_urls(resource, "ns") == {
        "sim": "sim:1",
        "remote_perceptor": f"env1-perceptor.ns{SUFFIX}",
        "remote_teacher": f"env1-skill.ns{SUFFIX}",
        "remote_controller": f"env1-controller.ns{SUFFIX}",
    }


@pytest.mark.parametrize("resource", [
    None, [], {"status": ["x"]}, {"metadata": None}, {"status": {"sim": {"dns": 5}}},
    {"status": {"sim": {"service": ["s"]}}}, {"spec": {"simulator": ["x"]}},
    {"spec": {"simulator": {"template": "x"}}},
])
def test_role_layout_refuses_wrong_kinds(resource):
    with pytest.raises(TypeError):
        _extract_connection_urls(resource, "train")


def self_containing(kind):
    description = {"phase": ""} if kind == "dict" else [""]
    if kind == "dict":
        description["pods"] = description
    else:
        description.append(description)
    return description


@pytest.mark.parametrize("kind", ["dict", "list"])
def test_role_layout_description_that_contains_itself_is_an_error(kind):
    with pytest.raises(RecursionError):
        _extract_connection_urls({"status": {"simulator": self_containing(kind)}}, "train")
    # Deep but finite nesting is searched as usual.
    deep = "sim:1"
    for _ in range(100):
        deep = [{"pods": deep}]
    assert _extract_connection_urls({"status": {"simulator": deep}}, "train")["sim"] == "sim:1"


def test_connection_urls_prefer_claims():
    resource = {"metadata": {"name": "env1"},
                "status": {"skill": "teacher:1",
                           "resources": {"sim": [{"resource_id": "s1", "host": "s1:1"}],
                                         "teacher": [{"resource_id": "t1", "host": "t1:1", "remote_url": "u"}]}}}
    assert extract_connection_urls(resource, "train") == {
        "sim": "s1:1", "remote_perceptor": None, "remote_skill": "t1:1", "remote_skill_url": "u",
        "remote_controller": None, "remote_controller_url": None}

    # One claim of a type that sets no key still makes the claims the only source.
    only_gpu = {"metadata": {"name": "env1"}, "status": {"sim": "s:1", "resources": {"gpu": [{"resource_id": "g"}]}}}
    urls = extract_connection_urls(only_gpu, "train")
    assert len(urls) == 6 and set(urls.values()) == {None}

    resource["status"]["resources"] = {"sim": [{"resource_id": "s1", "host": "s1:1"}]}
    assert extract_connection_urls(resource, "train")["remote_skill"] is None


def test_connection_urls_fall_back_to_role_layout():
    resource = {"metadata": {"name": "env1"}, "status": {"sim": "s:1", "skill": "t:1"}}
    urls = extract_connection_urls(resource, "train")
    assert list(urls) == ["sim", "remote_perceptor", "remote_skill", "remote_skill_url", "remote_controller",
                          "remote_controller_url", "remote_teacher"]
    assert urls == {"sim": "s:1", "remote_perceptor": dns("env1-perceptor"), "remote_skill": "t:1",
                    "remote_skill_url": None, "remote_controller": dns("env1-controller"),
                    "remote_controller_url": None, "remote_teacher": "t:1"}
