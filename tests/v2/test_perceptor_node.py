"""The perceptor node: its definitions (configuration file or agent file),
its stream settings, and a run of the console command on real Redis."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from harness.recording_processor import recording_processor

from vexor_core.agent.perceptor import PerceptorSchema
from vexor_train.v2.nodes import perceptor as node

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "agents"
GRID_AGENT = str(EXAMPLES / "grid_agent.json")
DELTA = {"name": "target_delta", "impl": "vexor_examples.grid:TargetDelta"}
POSITION = {"name": "position", "space": {"type": "Box", "low": 0, "high": 4, "shape": [2], "dtype": "float32"},
            "scale": 4.0}
NODE_ENV = ("PERCEPTOR_CONFIG_PATH", "AGENT_PATH", "REDIS_URL", "VEXOR_PERCEPTOR_INPUT_TOPIC",
            "VEXOR_SIM_OBSERVATIONS_TOPIC", "VEXOR_PERCEPTOR_OUTPUT_TOPIC", "VEXOR_CONSUMER_GROUP")
NO_PERCEPTORS = "No perceptors found in config. Perceptor node requires at least one perceptor."
NO_SOURCE = ("PERCEPTOR_CONFIG_PATH or AGENT_PATH environment variable must point to a valid config/agent file "
             "with perceptors")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in NODE_ENV:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def config(tmp_path, monkeypatch):
    """Writes a configuration file and points PERCEPTOR_CONFIG_PATH at it."""
    def write(doc):
        path = tmp_path / "perceptors.json"
        path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
        monkeypatch.setenv("PERCEPTOR_CONFIG_PATH", str(path))
        return path
    return write


def test_definitions_from_the_configuration_file(config, monkeypatch):
    odd_sensor = {"name": "anything", "unknown_key": [1, 2]}
    config({"sensors": [odd_sensor, json.dumps(POSITION)], "perceptors": [DELTA, "raw-entry", 3], "other": 1})
    monkeypatch.setenv("AGENT_PATH", GRID_AGENT)  # ignored while the configuration file is usable
    sensors, perceptors = node._load_sensors_and_perceptors()
    assert sensors[0] is not None and sensors[0] == odd_sensor  # objects are taken as written
    assert sensors[1]["name"] == "position" and sensors[1]["scale"] == 4.0  # text: the record's dictionary form
    assert isinstance(perceptors[0], PerceptorSchema) and perceptors[0].name == "target_delta"
    assert perceptors[1:] == ["raw-entry", 3]


def test_definitions_from_the_agent_file(monkeypatch, tmp_path):
    monkeypatch.setenv("PERCEPTOR_CONFIG_PATH", str(tmp_path / "absent.json"))
    monkeypatch.setenv("AGENT_PATH", GRID_AGENT)
    sensors, perceptors = node._load_sensors_and_perceptors()
    assert [s["name"] for s in sensors] == ["position", "target", "target_delta"]
    assert [p.name for p in perceptors] == ["target_delta"]
    assert perceptors[0].impl == "vexor_examples.grid:TargetDelta"


@pytest.mark.parametrize("doc, error, message", [
    ("{not json", json.JSONDecodeError, "Expecting property name"),
    ("[1]", TypeError, "must hold a JSON object, not list"),
    ({"perceptors": None}, TypeError, '"perceptors" must be an array, not NoneType'),
    ({"sensors": 3, "perceptors": [DELTA]}, TypeError, '"sensors" must be an array, not int'),
    ({"sensors": {"name": "x"}, "perceptors": [DELTA]}, TypeError, '"sensors" must be an array, not dict'),
    ({"perceptors": [{"impl": "no.name:Here"}]}, Exception, "name"),  # a record that fails validation
])
def test_bad_configuration_files(config, monkeypatch, doc, error, message):
    config(doc)
    monkeypatch.setenv("AGENT_PATH", GRID_AGENT)  # never a fall-back
    with pytest.raises(error, match=message):
        node._load_sensors_and_perceptors()


def test_no_usable_source(monkeypatch, tmp_path):
    monkeypatch.setenv("PERCEPTOR_CONFIG_PATH", "")
    monkeypatch.setenv("AGENT_PATH", str(tmp_path / "absent.json"))
    with pytest.raises(ValueError) as raised:
        node._load_sensors_and_perceptors()
    assert str(raised.value) == NO_SOURCE  # the missing file is a note, for the console line
    monkeypatch.setenv("PERCEPTOR_CONFIG_PATH", str(tmp_path))  # a directory exists but cannot be read
    with pytest.raises(IsADirectoryError):
        node._load_sensors_and_perceptors()


Processor = recording_processor()


@pytest.fixture
def program(monkeypatch):
    import vexor_core.networking.remote_perceptor.v2.event_perceptor_processor as module

    Processor.made.clear()
    monkeypatch.setattr(module, "EventPerceptorProcessor", Processor)

    def run():
        node.main()
        return Processor.made[-1]

    return run


def test_the_processor_gets_the_definitions_and_default_settings(program, monkeypatch):
    monkeypatch.setenv("AGENT_PATH", GRID_AGENT)
    processor = program()
    kwargs = processor.kwargs
    assert [s["name"] for s in kwargs.pop("sensors")] == ["position", "target", "target_delta"]
    assert [p.name for p in kwargs.pop("perceptor_impls")] == ["target_delta"]
    assert kwargs == {"redis_url": "redis://localhost:6379", "input_topic": "vexor.sim.observations",
                      "output_topic": "vexor.perceptor.output", "consumer_group": "vexor-training-group-perceptor"}
    assert processor.calls == ["init", "connect", "start"]


@pytest.mark.parametrize("env, expected", [
    ({"VEXOR_SIM_OBSERVATIONS_TOPIC": "sims"}, {"input_topic": "sims"}),
    ({"VEXOR_PERCEPTOR_INPUT_TOPIC": "", "VEXOR_SIM_OBSERVATIONS_TOPIC": "sims"}, {"input_topic": ""}),
    ({"VEXOR_PERCEPTOR_INPUT_TOPIC": " in ", "VEXOR_PERCEPTOR_OUTPUT_TOPIC": "out", "REDIS_URL": "redis://h:1"},
     {"input_topic": " in ", "output_topic": "out", "redis_url": "redis://h:1"}),
    ({"VEXOR_CONSUMER_GROUP": ""}, {"consumer_group": "-perceptor"}),
])
def test_stream_settings(program, monkeypatch, env, expected):
    monkeypatch.setenv("AGENT_PATH", GRID_AGENT)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    kwargs = program().kwargs
    assert {key: kwargs[key] for key in expected} == expected


def test_main_uses_the_loader_the_module_holds_now(program, monkeypatch):
    monkeypatch.setattr(node, "_load_sensors_and_perceptors", lambda: (["s"], ["p"]))
    kwargs = program().kwargs
    assert (kwargs["sensors"], kwargs["perceptor_impls"]) == (["s"], ["p"])


@pytest.mark.parametrize("source", ["config-without-perceptors", "config-empty", "agent-without-perceptors"])
def test_no_perceptors_ends_the_node_before_the_processor(program, config, monkeypatch, tmp_path, source):
    if source == "config-without-perceptors":
        config({"sensors": [POSITION]})
        monkeypatch.setenv("AGENT_PATH", GRID_AGENT)
    elif source == "config-empty":
        config({"perceptors": []})
    else:
        agent = json.loads(pathlib.Path(GRID_AGENT).read_text())
        agent["perceptors"] = []
        (tmp_path / "agent.json").write_text(json.dumps(agent))
        monkeypatch.setenv("AGENT_PATH", str(tmp_path / "agent.json"))
    with pytest.raises(ValueError, match=f"^{NO_PERCEPTORS}$"):
        program()
    assert Processor.made == []


def test_a_configuration_without_sensors_still_starts(program, config):
    config({"perceptors": [DELTA]})
    assert program().kwargs["sensors"] == []


def console(name):
    return str(pathlib.Path(sys.executable).parent / name)


def test_the_console_command_on_real_redis(redis_url, tmp_path):
    """The node serves observations until Ctrl-C stops it (status 130, quietly);
    a bad set-up ends it with the error as one line."""
    import redis

    env = {"PATH": os.environ["PATH"], "REDIS_URL": redis_url, "AGENT_PATH": GRID_AGENT,
           "VEXOR_SIM_OBSERVATIONS_TOPIC": "obs", "VEXOR_PERCEPTOR_OUTPUT_TOPIC": "perceived"}
    failed = subprocess.run([console("vexor-perceptor-node")], capture_output=True, text=True, timeout=60,
                            env={"PATH": os.environ["PATH"]})
    assert (failed.returncode, failed.stderr.splitlines()) == (1, [f"ValueError: {NO_SOURCE}"])

    log = open(tmp_path / "node.log", "w")
    proc = subprocess.Popen([console("vexor-perceptor-node"), "ignored-argument"], env=env, stdout=log, stderr=log)
    client = redis.Redis.from_url(redis_url)
    try:
        observation = {"type": "observation", "sim_id": "s1", "episode_id": "e1", "episode_step": 0,
                       "sensors": {"position": [1, 2], "target": [4, 0]}, "info": {"action_mask": [1, 1, 0, 1]}}
        client.xadd("obs", {"data": json.dumps(observation)})
        deadline = time.time() + 30
        entries = []
        while not entries and time.time() < deadline and proc.poll() is None:
            entries = client.xrange("perceived")
            time.sleep(0.1)
        assert entries, (tmp_path / "node.log").read_text()
        data = json.loads(entries[0][1][b"data"])
        assert data["episode_id"] == "e1" and data["info"] == {"action_mask": [1, 1, 0, 1]}
        assert data["sensors"]["target_delta"] == [3.0, -2.0]
        assert [g["name"] for g in client.xinfo_groups("obs")] == [b"vexor-training-group-perceptor"]
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 130
        log.flush()
        assert "Traceback" not in (tmp_path / "node.log").read_text()
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=30)
        client.close()
        log.close()


@pytest.mark.parametrize("argv, threads", [([], 1), (["--torch-threads", "3"], 3), (["other", "--torch-threads=2"], 2)])
def test_the_node_runs_torch_with_the_threads_it_is_given(program, monkeypatch, argv, threads):
    import torch

    before = torch.get_num_threads()
    monkeypatch.setenv("AGENT_PATH", GRID_AGENT)
    monkeypatch.setattr(sys, "argv", ["vexor-perceptor-node", *argv])
    try:
        torch.set_num_threads(5)
        program()
        assert torch.get_num_threads() == threads
    finally:
        torch.set_num_threads(before)
