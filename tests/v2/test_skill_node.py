"""The skill node: agent loading and slicing, the served skill's choice,
cluster endpoint assignment, and the program's settings as the event
processor receives them."""
import asyncio
import json
import pathlib
import subprocess
import sys
from types import SimpleNamespace

import pytest

from harness.recording_processor import recording_processor

import vexor_train.v2
from vexor_core.agent.agent import Agent
from vexor_train.v2.nodes import skill as node

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "agents"
TEACHER = "vexor_examples.grid:GridTeacher"
CONTROLLER = "vexor_examples.grid:GreedyController"
NODE_ENV = ("AGENT_JSON", "AGENT_PATH", "SKILL_TO_TRAIN", "VEXOR_SCALE_VIA_CLUSTER", "ENVIRONMENT_NAME", "NAMESPACE",
            "VEXOR_CONNECTION_DISCOVERY_TIMEOUT", "REDIS_URL", "VEXOR_SKILL_INPUT_TOPIC",
            "VEXOR_PERCEPTOR_OUTPUT_TOPIC", "VEXOR_SKILL_ACTIONS_TOPIC", "VEXOR_CONSUMER_GROUP",
            "VEXOR_MAX_IN_FLIGHT_MESSAGES")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in NODE_ENV:
        monkeypatch.delenv(name, raising=False)


def learned(name, remote=False):
    return {"name": name, "kind": "learned", "teacher": TEACHER, "action_space": {"type": "Discrete", "n": 4},
            "remote": remote}


def controller(name, remote=False):
    return {"name": name, "kind": "controller", "controller": CONTROLLER, "remote": remote}


def selector(name, children):
    return {"name": name, "teacher": TEACHER, "config": {"config": {"children": children}}}


# S selects A or B; B selects C. X, Y, Z form two groups; Y selects W.
TREE = {
    "name": "tree",
    "skills": [learned(n) for n in ("A", "C", "X", "Z", "W", "lonely")],
    "skill_selectors": [selector("S", ["A", {"name": "B"}]), selector("B", ["C"]), selector("Y", ["W"])],
    "skills_coordinated": [{"name": "team", "kind": "set", "coach": "vexor_examples.grid:TeamCoach",
                            "skills": ["A", "C"]}],
    "skill_groups": [[{"name": "X"}, {"name": "Y"}], [{"name": "Y"}, {"name": "Z"}]],
}


def names(data, key):
    return [entry["name"] for entry in data[key]]


# --------------------------------------------------------------- loading ---

def test_agent_sources(monkeypatch, tmp_path):
    text = json.dumps(TREE)
    monkeypatch.setenv("AGENT_JSON", f"\n  {text}\n ")
    monkeypatch.setenv("AGENT_PATH", str(tmp_path / "never-read.json"))
    assert node._load_agent().get_name() == "tree"
    assert node._load_agent(json.dumps({"name": "given"})).get_name() == "given"  # the argument wins
    # A blank argument counts as given: AGENT_JSON is not read, the path is.
    (tmp_path / "agent.json").write_text((EXAMPLES / "grid_agent.json").read_text())
    monkeypatch.setenv("AGENT_PATH", f" {tmp_path / 'agent.json'} ")
    assert node._load_agent("   ").get_name() == "grid_agent"
    monkeypatch.setenv("AGENT_JSON", "")
    assert node._load_agent().get_name() == "grid_agent"


@pytest.mark.parametrize("agent_json, agent_path, error, message", [
    ("[]", None, ValueError, "AGENT_JSON must be a JSON object"),
    ("null", None, ValueError, "AGENT_JSON must be a JSON object"),
    ("{broken", "grid", json.JSONDecodeError, "Expecting property name"),  # no fall-back to the path
    (None, "missing", ValueError, "AGENT_JSON or AGENT_PATH must be set to load the agent"),
    (None, None, ValueError, "AGENT_JSON or AGENT_PATH must be set to load the agent"),
    ('{"skills": [{"name": "a", "kind": "learnt"}]}', None, ValueError, r"skills\[0\]\.kind: unknown skill kind"),
])
def test_agent_source_errors(monkeypatch, tmp_path, agent_json, agent_path, error, message):
    if agent_json is not None:
        monkeypatch.setenv("AGENT_JSON", agent_json)
    if agent_path == "grid":
        monkeypatch.setenv("AGENT_PATH", str(EXAMPLES / "grid_agent.json"))
    elif agent_path == "missing":
        monkeypatch.setenv("AGENT_PATH", str(tmp_path / "nothing.json"))
    with pytest.raises(error, match=message):
        node._load_agent()


def test_initialisation_happens_once():
    class Counting:
        def __init__(self, flag=None):
            if flag is not None:
                self._is_initialized = flag
            self.calls = 0

        async def init(self):
            self.calls += 1
            self._is_initialized = True

    for agent, calls in [(Counting(), 1), (Counting(False), 1), (Counting(True), 0)]:
        asyncio.run(node._ensure_agent_initialized(agent))
        asyncio.run(node._ensure_agent_initialized(agent))
        assert agent.calls == calls


class Queries:
    """An agent answering the three name queries, each a list or an error."""

    def __init__(self, order=(), nodes=(), all_names=()):
        self.answers = {"order": order, "nodes": nodes, "all": all_names}

    def _answer(self, key):
        value = self.answers[key]
        if isinstance(value, Exception):
            raise value
        return list(value)

    def get_training_order(self):
        return self._answer("order")

    def build_graph(self):
        self.graph = type("Graph", (), {"nodes": self._answer("nodes")})()

    def get_all_skills_names(self):
        return self._answer("all")


@pytest.mark.parametrize("agent, explicit, env, expected", [
    (Queries(order=[["a", "b"], ["c"]], nodes=["n"]), None, None, "a"),
    (Queries(order=[[], ["c"]], nodes=["n"], all_names=["z"]), None, None, "n"),
    (Queries(order=RuntimeError("no order"), nodes=["n"]), None, None, "n"),
    (Queries(order=[], nodes=RuntimeError("no graph"), all_names=["z"]), None, None, "z"),
    (Queries(order=[["a"]]), "  named  ", "from-env", "named"),  # stripped, not checked against the agent
    (Queries(order=[["a"]]), None, " from-env ", "from-env"),
    (Queries(order=[["a"]]), "   ", "from-env", "a"),  # a blank argument is given: the variable is not read
    (Queries(order=[[" spaced "]]), None, None, " spaced "),  # found names are not stripped
])
def test_served_skill_choice(monkeypatch, agent, explicit, env, expected):
    if env is not None:
        monkeypatch.setenv("SKILL_TO_TRAIN", env)
    assert node._resolve_skill_to_train(agent, explicit) == expected


def test_an_agent_without_skills_is_refused():
    with pytest.raises(ValueError, match="^Agent has no skills$"):
        node._resolve_skill_to_train(Queries(order=RuntimeError(), nodes=[], all_names=RuntimeError()))


# --------------------------------------------------------------- slicing ---

@pytest.mark.parametrize("served, included", [
    ("S", {"S", "A", "B", "C"}),  # descendants through selectors, object children too
    ("A", {"A"}),  # parents (S, team) are never brought in
    ("X", {"X", "Y", "Z"}),  # groups to a fixed point; Y's child W is not reachable and stays out
    ("team", {"team", "A", "C"}),
])
def test_slice_holds_the_skill_its_descendants_and_its_groups(served, included):
    agent = Agent.from_json(TREE)
    cut = node.cut_agent_by_skill(agent, served)
    assert set(cut.get_all_skills_names()) == included
    assert cut is not agent and cut.is_initialized is False
    assert set(agent.get_all_skills_names()) > included  # the full agent is left whole
    if served == "X":
        assert cut.get_node_by_name("Y").get_children() == []
        assert [[s.get_name() for s in g.get_skills()] for g in cut.skill_groups] == [["X", "Y"], ["Y", "Z"]]
    if served == "S":
        assert cut.get_node_by_name("S").get_children() == ["A", "B"]
        assert cut.skill_groups == []


def test_slice_of_the_serialised_form(monkeypatch):
    """Selectors' children lists, groups, missing sections and other keys."""
    agent = Agent.from_json(TREE)
    odd = selector("S", ["A", {"name": "B"}, {"name": "Q"}, {}, 7])
    serialised = {
        "name": "tree", "extra": {"kept": True},
        "skill_selectors": [
            odd, selector("B", ["C"]),
            {"name": "A", "teacher": TEACHER},  # no config at all (a stand-in for a kept selector)
            {"name": "C", "teacher": TEACHER, "config": {"other": 1}},  # no inner config
            {"name": "Y", "config": {"config": {"children": "W"}}},  # children that are not a list
        ],
        "skill_groups": [[{"name": "S"}], [{"name": "X"}, "S"], "S", [{"name": "lonely"}, {"name": "A"}, 3]],
    }
    monkeypatch.setattr(agent, "to_json", lambda: serialised)
    captured = []
    monkeypatch.setattr(Agent, "from_json", classmethod(lambda cls, data: captured.append(data) or "sliced"))
    assert node.cut_agent_by_skill(agent, "S") == "sliced"
    data = captured[0]
    assert data["skills"] == [] and data["skills_coordinated"] == [] and data["extra"] == {"kept": True}
    assert names(data, "skill_selectors") == ["S", "B", "A", "C"]
    s, b, a, c = data["skill_selectors"]
    assert s["config"]["config"]["children"] == ["A", "B"]
    assert odd["config"]["config"]["children"] == ["A", {"name": "B"}, {"name": "Q"}, {}, 7]  # the copy was cut
    assert b == selector("B", ["C"]) and a == {"name": "A", "teacher": TEACHER}
    assert c == {"name": "C", "teacher": TEACHER, "config": {"other": 1}}
    # single-member groups, groups that are not lists and groups touching nothing go; kept groups stay whole
    assert data["skill_groups"] == [[{"name": "lonely"}, {"name": "A"}, 3]]


@pytest.mark.parametrize("name", ["nope", " A"])
def test_slicing_an_unknown_skill(name):
    with pytest.raises(ValueError, match=f"^Skill '{name}' not found in agent$"):
        node.cut_agent_by_skill(Agent.from_json(TREE), name)


# ----------------------------------------------------- cluster endpoints ---

@pytest.mark.parametrize("value, endpoints", [
    (None, []), ("", []), (0, []), ({}, []), ("e1", ["e1"]), (7, []), (True, []), (("e1",), []),
    ([["e1"], ["e2", {"k": "e3"}], 7], ["e1", "e2", "e3"]),
    ({"a": "e2", "b": ["e4", None, 3]}, ["e2", "e4"]),
])
def test_flatten_endpoints(value, endpoints):
    assert node._flatten_endpoints(value) == endpoints


def test_dedupe_keeps_first_occurrences():
    items = ["b", "a", "b", "c", "a"]
    assert node._dedupe_preserve_order(items) == ["b", "a", "c"] and items == ["b", "a", "b", "c", "a"]


@pytest.mark.parametrize("names_, by_name, pool, expected", [
    (["A", "B"], {"B": "e9"}, ["e1", "e2"], {"B": "e9", "A": "e1"}),
    (["A", "B"], {"B": "e1"}, ["e1", "e2"], {"B": "e1", "A": "e2"}),  # an explicit endpoint is withheld
    (["A", "B"], {"A": "", "B": 3, "Z": "e7"}, ["e1", "e2"], {"A": "e1", "B": "e2"}),
    (["A"], "", ["e1"], {"A": "e1"}),
    (["A"], [], ["e1"], {"A": "e1"}),
    (["A"], None, ["e1", "e2"], {"A": "e1"}),
])
def test_assign_by_name(names_, by_name, pool, expected):
    assigned = node._assign_by_name(names_, by_name, pool, label="remote_teacher")
    assert assigned == expected and list(assigned) == list(expected)


@pytest.mark.parametrize("names_, by_name, pool, message", [
    (["A"], "e1", ["e1"], "^remote_teacher_by_name must be an object when provided$"),
    (["A"], ["e1"], ["e1"], "^remote_teacher_by_name must be an object when provided$"),
    (["A", "B"], None, ["e1"],
     "^scale_via_cluster=True requires one remote_teacher endpoint per remote skill: needed=2 assigned=1$"),
    (["A", "A"], None, ["e1", "e2"], "needed=2 assigned=1"),
    (["A", "B"], {"A": "e1", "B": "e1"}, ["e2"],
     "^scale_via_cluster=True requires distinct remote_teacher resources per remote skill$"),
])
def test_assign_by_name_errors(names_, by_name, pool, message):
    with pytest.raises(ValueError, match=message):
        node._assign_by_name(names_, by_name, pool, label="remote_teacher")


REMOTE = {
    "name": "remote",
    "skills": [learned("A", remote=True), controller("K", remote=True), learned("B", remote=True), learned("L")],
    "skill_selectors": [selector("S", ["A", "K", "B", "L"])],
}


def test_remote_skills_by_role():
    agent = Agent.from_json(REMOTE)
    assert node._collect_remote_skill_nodes(agent) == (["A", "B"], ["K"])

    class Bare:  # a remote node kind without is_controller counts as a teacher
        def is_remote(self):
            return True

    class NoGraph:
        graph = None  # graph.nodes fails: the skill names are used

        def get_all_skills_names(self):
            return ["bare", "plain", "gone"]

        def get_node_by_name(self, name):
            return {"bare": Bare(), "plain": object()}.get(name)

    assert node._collect_remote_skill_nodes(NoGraph()) == (["bare"], [])


class GraphOf:
    """An agent whose graph's nodes come in a given form; every node is a remote teacher."""

    def __init__(self, nodes):
        self.graph = SimpleNamespace(nodes=nodes)

    def build_graph(self):
        pass

    def get_training_order(self):
        return []

    def get_node_by_name(self, name):
        return SimpleNamespace(is_remote=lambda: True, is_controller=lambda: False)


@pytest.mark.parametrize("nodes", [("a", "b"), iter(["a", "b"]), (n for n in "ab"), {"a": 1, "b": 2}],
                         ids=["tuple", "iterator", "generator", "dict"])
def test_graph_nodes_are_taken_as_python_takes_a_list(nodes):
    assert node._collect_remote_skill_nodes(GraphOf(nodes)) == (["a", "b"], [])


@pytest.mark.parametrize("make", [lambda: ("g", "h"), lambda: iter(["g", "h"])], ids=["tuple", "iterator"])
def test_the_graph_rule_takes_any_iterable_of_nodes(make):
    assert node._resolve_skill_to_train(GraphOf(make())) == "g"


DISCOVERED = {"sim": "sim.svc", "remote_perceptor": None, "remote_teacher": "t1.svc", "remote_controller": None}


@pytest.mark.parametrize("agent_def, urls, expected", [
    # one teacher endpoint for the one remote teacher; the remote controller finds none
    ({"skills": [learned("A", remote=True)]}, DISCOVERED,
     dict(DISCOVERED, remote_teacher_by_name={"A": "t1.svc"})),
    # no remote skill: the discovery comes back as it is
    ({"skills": [learned("A")]}, DISCOVERED, DISCOVERED),
    # no hints at all: nothing is assigned
    (REMOTE, {}, {}),
    # a by-name map from an earlier assignment is the explicit map; the new map names the current skills
    ({"skills": [learned("A", remote=True), learned("B", remote=True)]},
     {"remote_teachers": ["e1", "e2"], "remote_teacher_by_name": {"B": "e9", "gone": "e1"}},
     {"remote_teachers": ["e1", "e2"], "remote_teacher_by_name": {"B": "e9", "A": "e1"}, "remote_teacher": "e1"}),
    # both roles; the same endpoint may serve a teacher and a controller
    ({"skills": [learned("A", remote=True), controller("K", remote=True)]},
     {"remote_teacher_resources": {"x": "e1"}, "remote_controllers": "e1"},
     {"remote_teacher_resources": {"x": "e1"}, "remote_controllers": "e1", "remote_teacher_by_name": {"A": "e1"},
      "remote_teacher": "e1", "remote_controller_by_name": {"K": "e1"}, "remote_controller": "e1"}),
])
def test_cluster_endpoint_assignment(agent_def, urls, expected):
    agent = Agent.from_json({"name": "a", **agent_def})
    before = json.loads(json.dumps(urls))
    result = node._assign_cluster_skill_endpoints(agent, urls, scale_via_cluster=True)
    assert result == expected and list(result) == list(expected)
    assert urls == before and result is not urls


def test_cluster_endpoint_assignment_errors_and_cluster_off():
    agent = Agent.from_json({"name": "a", **REMOTE})
    urls = {"remote_teacher": "t1", "remote_controller": None}
    with pytest.raises(ValueError, match="remote_teacher endpoint per remote skill: needed=2 assigned=1"):
        node._assign_cluster_skill_endpoints(agent, urls, scale_via_cluster=True)
    assert urls == {"remote_teacher": "t1", "remote_controller": None}
    urls = {"remote_teachers": ["t1", "t2"], "remote_controller": ""}
    with pytest.raises(ValueError, match="remote_controller endpoint per remote skill: needed=1 assigned=0"):
        node._assign_cluster_skill_endpoints(agent, urls, scale_via_cluster=True)

    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError(f"the agent was asked for {name}")

    off = node._assign_cluster_skill_endpoints(Untouchable(), urls, scale_via_cluster=False)
    assert off == urls and off is not urls


class Grower:
    made = []

    def __init__(self, environment_name, namespace=None):
        self.args = (environment_name, namespace)
        Grower.made.append(self)

    async def discover_connection_urls(self, timeout_s=60.0, poll_s=2.0):
        self.timeout = timeout_s
        return {"sim": "found"}


@pytest.fixture
def grower(monkeypatch):
    import vexor_train.v2.training_environment_grower as module

    Grower.made = []
    monkeypatch.setattr(module, "TrainingEnvironmentGrower", Grower)
    return Grower


def test_connection_url_discovery(grower, monkeypatch):
    assert asyncio.run(node._resolve_connection_urls(scale_via_cluster=False)) == {}
    with pytest.raises(ValueError, match=r"^scale_via_cluster=True requires ENVIRONMENT_NAME$"):
        asyncio.run(node._resolve_connection_urls(scale_via_cluster=True))
    monkeypatch.setenv("ENVIRONMENT_NAME", "")
    with pytest.raises(ValueError, match="requires ENVIRONMENT_NAME"):
        asyncio.run(node._resolve_connection_urls(scale_via_cluster=True, environment_name=""))
    assert grower.made == []
    monkeypatch.setenv("ENVIRONMENT_NAME", "env-a")
    assert asyncio.run(node._resolve_connection_urls(scale_via_cluster=True, environment_name="",
                                                     discovery_timeout_s=2.5)) == {"sim": "found"}
    monkeypatch.setenv("NAMESPACE", "ns-env")
    asyncio.run(node._resolve_connection_urls(scale_via_cluster=True, environment_name="env-b",
                                              environment_namespace="ns-arg"))
    assert [(g.args, g.timeout) for g in grower.made] == [(("env-a", None), 2.5), (("env-b", "ns-arg"), 60.0)]


def test_connection_urls_from_a_training_environment(kube_api):
    """The real grower reading a training environment from the Kubernetes API."""
    from vexor_train.v2 import training_environment_grower as teg

    kube_api.put(teg.GROUP, teg.VERSION, "train", teg.PLURAL, "env-a",
                 {"apiVersion": f"{teg.GROUP}/{teg.VERSION}", "kind": "TrainingEnvironment", "spec": {"groups": 1},
                  "status": {"skill": {"dns": "teacher-0.example"}}})
    urls = asyncio.run(node._resolve_connection_urls(scale_via_cluster=True, environment_name="env-a",
                                                     environment_namespace="train", discovery_timeout_s=5))
    agent = Agent.from_json({"name": "a", "skills": [learned("A", remote=True)]})
    result = node._assign_cluster_skill_endpoints(agent, urls, scale_via_cluster=True)
    endpoint = "teacher-0.example"
    assert result["remote_teacher_by_name"] == {"A": endpoint} and result["remote_teacher"] == endpoint


# --------------------------------------------------------------- program ---

@pytest.mark.parametrize("text, truth", [
    ("1", True), ("true", True), (" YES ", True), ("y", True), ("Y\n", True), ("True", True),
    ("0", False), ("on", False), ("2", False), ("", False), ("no", False), (1, True), (None, False),
])
def test_to_bool(text, truth):
    assert node._to_bool(text) is truth


class Unit:
    pass


Processor = recording_processor()


@pytest.fixture
def program(monkeypatch):
    """Runs the node's main with a command line; the processor records."""
    import vexor_core.networking.remote_skill.v2.event_skill_runner as module

    Processor.made.clear()
    monkeypatch.setattr(module, "EventSkillRunner", Processor)
    monkeypatch.setattr(vexor_train.v2, "SkillRunnerUnit", Unit, raising=False)
    monkeypatch.setenv("AGENT_JSON", json.dumps(TREE))

    def run(*argv):
        monkeypatch.setattr(sys, "argv", ["vexor-skill-node", *argv])
        node.main()
        return Processor.made[-1]

    return run


def test_the_processor_gets_the_slice_and_the_default_settings(program):
    processor = program("--skill-to-train", "S")
    kwargs = processor.kwargs
    context = kwargs.pop("context")
    assert kwargs == {"skill_runner_unit_cls": Unit, "redis_url": "redis://localhost:6379",
                      "input_topic": "vexor.perceptor.output", "output_topic": "vexor.skill.actions",
                      "consumer_group": "vexor-training-group-skill", "max_in_flight_messages": 256}
    assert processor.calls == ["init", "connect", "start"]
    assert set(context.agent.get_all_skills_names()) == {"S", "A", "B", "C"} and context.agent.is_initialized
    assert context.skill is context.agent.get_node_by_name("S")
    assert context.connection_urls == {} and context.scale_via_cluster is False
    assert context.is_training is False and context.network_mgr is None


@pytest.mark.parametrize("env, expected", [
    ({"VEXOR_SKILL_INPUT_TOPIC": "  mine  "}, {"input_topic": "mine"}),
    ({"VEXOR_SKILL_INPUT_TOPIC": "   ", "VEXOR_PERCEPTOR_OUTPUT_TOPIC": " theirs "}, {"input_topic": " theirs "}),
    ({"VEXOR_PERCEPTOR_OUTPUT_TOPIC": ""}, {"input_topic": ""}),
    ({"VEXOR_CONSUMER_GROUP": "grp", "VEXOR_SKILL_ACTIONS_TOPIC": "acts", "REDIS_URL": ""},
     {"consumer_group": "grp-skill", "output_topic": "acts", "redis_url": ""}),
    ({"VEXOR_MAX_IN_FLIGHT_MESSAGES": " 7 "}, {"max_in_flight_messages": 7}),
])
def test_stream_settings_from_the_environment(program, monkeypatch, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    kwargs = program().kwargs
    assert {key: kwargs[key] for key in expected} == expected


@pytest.mark.parametrize("env, argv, cluster, timeout", [
    ({}, [], False, 60.0),
    ({"VEXOR_SCALE_VIA_CLUSTER": " Yes "}, [], True, 60.0),
    ({"VEXOR_SCALE_VIA_CLUSTER": "on"}, ["--scale-via-cluster"], True, 60.0),
    ({"VEXOR_CONNECTION_DISCOVERY_TIMEOUT": "9"}, ["--connection-discovery-timeout", "2.5"], False, 2.5),
    ({"VEXOR_CONNECTION_DISCOVERY_TIMEOUT": " 1e1 "}, [], False, 10.0),
])
def test_cluster_settings_reach_the_endpoint_steps(program, monkeypatch, env, argv, cluster, timeout):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    seen = {}

    async def resolve(**kwargs):
        seen.update(kwargs)
        return {"remote_teacher": "t1"}

    monkeypatch.setattr(node, "_resolve_connection_urls", resolve)
    monkeypatch.setenv("ENVIRONMENT_NAME", "env-x")
    context = program("--environment-namespace", "ns", *argv).kwargs["context"]
    assert seen == {"scale_via_cluster": cluster, "environment_name": "env-x", "environment_namespace": "ns",
                    "discovery_timeout_s": timeout}
    assert type(seen["discovery_timeout_s"]) is float
    assert context.scale_via_cluster is cluster
    # the slice has no remote skill: the discovered dictionary passes unchanged, as a copy
    assert context.connection_urls == {"remote_teacher": "t1"}


@pytest.mark.parametrize("env, argv, message", [
    ({"VEXOR_MAX_IN_FLIGHT_MESSAGES": "0"}, [], "^VEXOR_MAX_IN_FLIGHT_MESSAGES must be at least 1, got 0$"),
    ({"VEXOR_MAX_IN_FLIGHT_MESSAGES": "-3"}, [], "at least 1, got -3"),
    ({"VEXOR_MAX_IN_FLIGHT_MESSAGES": "2.5"}, [], "VEXOR_MAX_IN_FLIGHT_MESSAGES must be a whole number, got '2.5'"),
    ({"VEXOR_MAX_IN_FLIGHT_MESSAGES": ""}, [], "must be a whole number, got ''"),
    ({"VEXOR_CONNECTION_DISCOVERY_TIMEOUT": "soon"}, ["--connection-discovery-timeout", "5"],
     "VEXOR_CONNECTION_DISCOVERY_TIMEOUT must be a number, got 'soon'"),
    # the text stays; the note (on the console line) lists the skills and names the option
    ({}, ["--skill-to-train", "nope"], "^Skill 'nope' not found in agent\nthe name came from --skill-to-train; "
     "the agent's skills: 'A', 'C', .*, 'team'; choose one with --skill-to-train$"),
])
def test_bad_settings_end_the_node_before_the_processor(program, monkeypatch, env, argv, message):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=message):
        program(*argv)
    assert Processor.made == []


def test_a_skill_lost_by_slicing_ends_the_run_before_endpoints(program, monkeypatch):
    monkeypatch.setattr(node, "cut_agent_by_skill", lambda agent, name: Agent.from_json({"name": "empty"}))
    monkeypatch.setattr(node, "_resolve_connection_urls", lambda **kwargs: pytest.fail("endpoints resolved"))
    with pytest.raises(ValueError, match="^Skill 'A' not found after agent slicing$"):
        program("--skill-to-train", "A")
    assert Processor.made == []


def node_command(*args, env=None):
    exe = pathlib.Path(sys.executable).parent / "vexor-skill-node"
    return subprocess.run([str(exe), *args], capture_output=True, text=True, timeout=60,
                          env={"PATH": "/usr/bin:/bin", **(env or {})})


GRID = str(EXAMPLES / "grid_agent.json")


@pytest.mark.parametrize("args, env, line", [
    ((), {"AGENT_PATH": GRID, "REDIS_URL": "redis://127.0.0.1:1"},
     "redis.exceptions.ConnectionError: Error 111 connecting to 127.0.0.1:1. Connect call failed ('127.0.0.1', 1). "
     "(connecting to Redis at redis://127.0.0.1:1 from REDIS_URL)"),
    (("--agent-json", "{not json"), {},
     "json.decoder.JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1) "
     "(reading the agent JSON of --agent-json or AGENT_JSON)"),
    ((), {}, "ValueError: AGENT_JSON or AGENT_PATH must be set to load the agent"),
    (("--skill-to-train", "ghost"), {"AGENT_PATH": GRID},
     "ValueError: Skill 'ghost' not found in agent (the name came from --skill-to-train; the agent's skills: "
     "'reach_target'; choose one with --skill-to-train)"),
    ((), {"AGENT_JSON": json.dumps({"skills": [{"name": "a", "kind": "learnt"}]})},
     "ValueError: skills[0].kind: unknown skill kind 'learnt' (expected 'learned' or 'controller')"),
    ((), {"VEXOR_MAX_IN_FLIGHT_MESSAGES": "0", "AGENT_PATH": GRID},
     "ValueError: VEXOR_MAX_IN_FLIGHT_MESSAGES must be at least 1, got 0"),
    ((), {"VEXOR_CONNECTION_DISCOVERY_TIMEOUT": "soon"},
     "ValueError: VEXOR_CONNECTION_DISCOVERY_TIMEOUT must be a number, got 'soon' (could not convert string to "
     "float: 'soon')"),
], ids=["no-redis", "bad-json", "no-agent", "unknown-skill", "bad-agent", "no-messages-in-flight", "bad-timeout"])
def test_an_error_that_ends_the_console_command_is_one_line(args, env, line):
    ended = node_command(*args, env=env)
    assert (ended.returncode, ended.stderr.splitlines(), ended.stdout) == (1, [line], "")


def test_the_console_command_help_and_usage():
    shown = node_command("--help")
    assert shown.returncode == 0 and "Run V2 skill node" in shown.stdout
    help_text = " ".join(shown.stdout.split())
    for option, fallback in [
        ("--agent-json AGENT_JSON", "Serialized full agent JSON object [env AGENT_JSON; default: none]"),
        ("--skill-to-train SKILL_TO_TRAIN", "from the full agent [env SKILL_TO_TRAIN; default: none]"),
        ("--scale-via-cluster", "[env VEXOR_SCALE_VIA_CLUSTER, on for 1, true, yes or y; default: 0]"),
        ("--environment-name ENVIRONMENT_NAME", "discovery [env ENVIRONMENT_NAME; default: none]"),
        ("--environment-namespace ENVIRONMENT_NAMESPACE", "discovery [env NAMESPACE; default: none]"),
        ("--connection-discovery-timeout CONNECTION_DISCOVERY_TIMEOUT",
         "timeout in seconds [env VEXOR_CONNECTION_DISCOVERY_TIMEOUT; default: 60]"),
        ("--torch-threads N", "PyTorch threads of this process (a whole number of at least 1) [default: 1]"),
    ]:
        assert option in help_text and fallback in help_text
    # -h, the six options of the table and the thread count: nothing else
    assert help_text.count(" --") == 8
    usage = node_command("--bogus")
    assert usage.returncode == 2 and "unrecognized arguments: --bogus" in usage.stderr


def test_perceptor_and_skill_nodes_chain_on_real_redis(redis_url, tmp_path):
    """With default stream names the perceptor node feeds the skill node, whose
    runner unit answers each observation on the skill-action stream."""
    import os
    import time

    import redis

    env = {"PATH": os.environ["PATH"], "REDIS_URL": redis_url, "AGENT_PATH": str(EXAMPLES / "grid_agent.json")}
    bindir = pathlib.Path(sys.executable).parent
    logs = {name: open(tmp_path / f"{name}.log", "w") for name in ("perceptor", "skill")}
    procs = [subprocess.Popen([str(bindir / f"vexor-{name}-node")], env=env, stdout=log, stderr=log)
             for name, log in logs.items()]
    client = redis.Redis.from_url(redis_url)
    try:
        observation = {"type": "observation", "sim_id": "s1", "episode_id": "e1", "episode_step": 0,
                       "sensors": {"position": [1, 2], "target": [4, 0]}, "info": {"action_mask": [1, 1, 0, 1]}}
        client.xadd("vexor.sim.observations", {"data": json.dumps(observation)})
        entries, deadline = [], time.time() + 60
        while not entries and time.time() < deadline and all(p.poll() is None for p in procs):
            entries = client.xrange("vexor.skill.actions")
            time.sleep(0.1)
        assert entries, [(tmp_path / f"{name}.log").read_text() for name in logs]
        step = json.loads(entries[0][1][b"data"])
        assert (step["type"], step["sim_id"], step["episode_id"], step["episode_step"]) == ("step", "s1", "e1", 0)
        assert step["result"]["action"] is None  # no model yet: the unit only reports the observation
        assert step["result"]["vexor_obs"]["target_delta"] == [3.0, -2.0]
        groups = {g["name"] for g in client.xinfo_groups("vexor.perceptor.output")}
        assert groups == {b"vexor-training-group-skill"}
    finally:
        for proc in procs:
            proc.terminate()
        for proc in procs:
            proc.wait(timeout=30)
        client.close()
        for log in logs.values():
            log.close()


@pytest.fixture
def torch_threads():
    import torch

    before = torch.get_num_threads()
    yield torch.get_num_threads
    torch.set_num_threads(before)


@pytest.mark.parametrize("argv, threads", [([], 1), (["--torch-threads", "3"], 3), (["--torch-threads=2"], 2)])
def test_the_node_runs_torch_with_the_threads_it_is_given(program, torch_threads, argv, threads):
    import torch

    torch.set_num_threads(5)
    program("--skill-to-train", "S", *argv)
    assert torch_threads() == threads
