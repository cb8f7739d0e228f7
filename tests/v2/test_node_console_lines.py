"""The worker nodes' console commands name what is wrong in their one line:
the option, variable or file a bad value came from, after the error's own
text (which stays as main()'s callers get it)."""
import json
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from vexor_train.v2.nodes import perceptor, skill

BIN = pathlib.Path(sys.executable).parent
AGENT = pathlib.Path(__file__).resolve().parents[2] / "examples" / "agents" / "grid_agent.json"
BROKEN = '{"sensors": [1,, 2]}'
DECODE = "json.decoder.JSONDecodeError: Expecting value: line 1 column 16 (char 15)"
SKILL_NOT_SET = "ValueError: AGENT_JSON or AGENT_PATH must be set to load the agent"
PERCEPTOR_NOT_SET = ("ValueError: PERCEPTOR_CONFIG_PATH or AGENT_PATH environment variable must point to a valid "
                     "config/agent file with perceptors")


@pytest.fixture
def files(tmp_path):
    (tmp_path / "broken.json").write_text(BROKEN)
    return tmp_path


@pytest.mark.parametrize("command, args, env, line", [
    ("vexor-skill-node", ["--agent-json", BROKEN], {},
     f"{DECODE} (reading the agent JSON of --agent-json or AGENT_JSON)"),
    ("vexor-skill-node", [], {"AGENT_JSON": BROKEN}, f"{DECODE} (reading the agent JSON of --agent-json or AGENT_JSON)"),
    ("vexor-skill-node", [], {"AGENT_PATH": "{tmp}/none.json"},
     f"{SKILL_NOT_SET} (AGENT_PATH is '{{tmp}}/none.json', which does not exist)"),
    ("vexor-skill-node", [], {"AGENT_PATH": "{tmp}/broken.json"},
     "ValueError: {tmp}/broken.json: not a JSON agent description: Expecting value: line 1 column 16 (char 15) "
     "(reading the agent file '{tmp}/broken.json' of AGENT_PATH)"),
    ("vexor-perceptor-node", [], {"PERCEPTOR_CONFIG_PATH": "{tmp}/broken.json"},
     f"{DECODE} (reading the perceptor configuration file '{{tmp}}/broken.json' of PERCEPTOR_CONFIG_PATH)"),
    ("vexor-perceptor-node", [], {"PERCEPTOR_CONFIG_PATH": "{tmp}/none.json", "AGENT_PATH": "{tmp}/gone.json"},
     f"{PERCEPTOR_NOT_SET} (PERCEPTOR_CONFIG_PATH is '{{tmp}}/none.json', which does not exist; AGENT_PATH is "
     "'{tmp}/gone.json', which does not exist)"),
    ("vexor-perceptor-node", [], {"AGENT_PATH": "{tmp}/broken.json"},
     "ValueError: {tmp}/broken.json: not a JSON agent description: Expecting value: line 1 column 16 (char 15) "
     "(reading the agent file '{tmp}/broken.json' of AGENT_PATH)"),
    # nothing set: the text alone says what to set
    ("vexor-perceptor-node", [], {}, PERCEPTOR_NOT_SET),
    ("vexor-skill-node", [], {}, SKILL_NOT_SET),
])
def test_the_console_line_names_the_source_of_a_bad_value(files, command, args, env, line):
    env = {name: value.replace("{tmp}", str(files)) for name, value in env.items()}
    ended = subprocess.run([str(BIN / command), *args], capture_output=True, text=True, timeout=60,
                           env={"PATH": "/usr/bin:/bin", **env})
    assert (ended.returncode, ended.stderr.splitlines(), ended.stdout) == (1, [line.replace("{tmp}", str(files))], "")


def test_main_raises_the_errors_as_before(files, monkeypatch):
    """The notes are for the console line: kind and text of the error stay."""
    monkeypatch.setenv("AGENT_PATH", str(files / "none.json"))
    with pytest.raises(ValueError) as raised:
        skill._load_agent(None)
    assert str(raised.value) == "AGENT_JSON or AGENT_PATH must be set to load the agent"
    monkeypatch.setenv("PERCEPTOR_CONFIG_PATH", str(files / "broken.json"))
    with pytest.raises(json.JSONDecodeError) as decoded:
        perceptor._load_sensors_and_perceptors()
    assert str(decoded.value) == "Expecting value: line 1 column 16 (char 15)"
    assert decoded.value.__notes__ == [
        f"reading the perceptor configuration file '{files}/broken.json' of PERCEPTOR_CONFIG_PATH"]
    monkeypatch.setenv("AGENT_PATH", str(AGENT))
    monkeypatch.delenv("PERCEPTOR_CONFIG_PATH")
    sensors, perceptors = perceptor._load_sensors_and_perceptors()
    assert sensors and perceptors  # a good file is read as before


# ------------------------------------------------------ what a node says ---

class RefusingProcessor:
    """A processor whose connection fails as redis-py's does without a server."""

    def __init__(self, **kwargs):
        pass

    async def init(self):
        pass

    async def connect(self):
        import redis

        raise redis.exceptions.ConnectionError("Error 111 connecting to localhost:6379. Connection refused.")


@pytest.mark.parametrize("node_name", ["skill", "perceptor"])
@pytest.mark.parametrize("redis_env, note", [
    (None, "connecting to Redis at redis://localhost:6379, the default address as REDIS_URL is not set"),
    ("redis://10.0.0.9:7000/2", "connecting to Redis at redis://10.0.0.9:7000/2 from REDIS_URL"),
    ("", "connecting to Redis at  from REDIS_URL"),  # handed on as it is, and said so
])
def test_a_failed_connection_names_the_address_and_where_it_came_from(monkeypatch, node_name, redis_env, note):
    import redis
    import vexor_core.networking.remote_perceptor.v2.event_perceptor_processor as perceptor_module
    import vexor_core.networking.remote_skill.v2.event_skill_runner as skill_module

    monkeypatch.setattr(skill_module, "EventSkillRunner", RefusingProcessor)
    monkeypatch.setattr(perceptor_module, "EventPerceptorProcessor", RefusingProcessor)
    monkeypatch.setattr(sys, "argv", [f"vexor-{node_name}-node"])
    monkeypatch.setenv("AGENT_PATH", str(AGENT))
    for name in ("REDIS_URL", "AGENT_JSON", "SKILL_TO_TRAIN", "PERCEPTOR_CONFIG_PATH"):
        monkeypatch.delenv(name, raising=False)
    if redis_env is not None:
        monkeypatch.setenv("REDIS_URL", redis_env)
    with pytest.raises(redis.exceptions.ConnectionError) as raised:
        {"skill": skill, "perceptor": perceptor}[node_name].main()
    assert str(raised.value) == "Error 111 connecting to localhost:6379. Connection refused."
    assert raised.value.__notes__ == [note]


@pytest.mark.parametrize("command", ["vexor-skill-node", "vexor-perceptor-node"])
@pytest.mark.parametrize("value, error", [("0", "must be at least 1, got 0"), ("-2", "must be at least 1, got -2"),
                                          ("1.5", "invalid int value: '1.5'"), ("", "invalid int value: ''")])
def test_a_bad_thread_count_is_a_usage_error(command, value, error):
    ended = subprocess.run([str(BIN / command), "--torch-threads", value], capture_output=True, text=True,
                           timeout=60, env={"PATH": "/usr/bin:/bin", "AGENT_PATH": str(AGENT)})
    assert ended.returncode == 2 and ended.stderr.splitlines()[-1].endswith(f"argument --torch-threads: {error}")


def start(command, args, env, log):
    return subprocess.Popen([str(BIN / command), *args], env={"PATH": "/usr/bin:/bin", **env}, stdout=log,
                            stderr=subprocess.STDOUT)


def lines_of(path, count, proc, timeout=90):
    """The first ``count`` lines the process wrote (fewer when it ends or the time is up)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        lines = path.read_text().splitlines()
        if len(lines) >= count:
            return lines[:count]
        time.sleep(0.1)
    return path.read_text().splitlines()


def stop(proc):
    proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait(timeout=30)


STREAMS = "reads vexor.perceptor.output in group vexor-training-group-skill, writes vexor.skill.actions"


@pytest.mark.parametrize("command, args, env, line", [
    ("vexor-skill-node", ["--skill-to-train", "reach_target"], {},
     f"vexor-skill-node: serving skill 'reach_target' (from --skill-to-train): {STREAMS}; Redis {{url}} from "
     "REDIS_URL"),
    ("vexor-skill-node", ["--torch-threads", "2"],
     {"SKILL_TO_TRAIN": " reach_target ", "VEXOR_SKILL_INPUT_TOPIC": "mine", "VEXOR_SKILL_ACTIONS_TOPIC": "acts",
      "VEXOR_CONSUMER_GROUP": "g"},
     "vexor-skill-node: serving skill 'reach_target' (from SKILL_TO_TRAIN): reads mine in group g-skill, writes "
     "acts; Redis {url} from REDIS_URL"),
    # no name given: the node still serves, and says which skill it chose
    ("vexor-skill-node", [], {},
     "vexor-skill-node: serving skill 'reach_target' (chosen from the agent: neither --skill-to-train nor "
     f"SKILL_TO_TRAIN is set): {STREAMS}; Redis {{url}} from REDIS_URL"),
    ("vexor-perceptor-node", [], {"VEXOR_SIM_OBSERVATIONS_TOPIC": "obs"},
     "vexor-perceptor-node: serving perceptor 'target_delta' (from the agent file '{agent}' of AGENT_PATH): reads "
     "obs in group vexor-training-group-perceptor, writes vexor.perceptor.output; Redis {url} from REDIS_URL"),
], ids=["option", "variable", "chosen", "perceptor"])
def test_a_node_says_what_it_serves_once_connected(redis_url, tmp_path, command, args, env, line):
    log = open(tmp_path / "node.log", "w")
    proc = start(command, args, {"AGENT_PATH": str(AGENT), "REDIS_URL": redis_url, **env}, log)
    try:
        lines = lines_of(tmp_path / "node.log", 1, proc)
    finally:
        status = stop(proc)
        log.close()
    assert lines == [line.format(url=redis_url, agent=AGENT)]
    assert status == 130 and (tmp_path / "node.log").read_text().splitlines() == lines


def test_a_node_without_its_server_says_so_once_and_again_when_it_answers():
    """A server gone for good would otherwise be a line a second, for as long
    as the node runs; the node keeps serving and goes on when it answers."""
    from harness.redis_server import RedisServer

    server = RedisServer().start()
    log_path = pathlib.Path(server.workdir) / "node.log"
    log = open(log_path, "w")
    proc = start("vexor-perceptor-node", [], {"AGENT_PATH": str(AGENT), "REDIS_URL": server.url}, log)
    prefix = f"EventPerceptorProcessor: the Redis server at {server.url}"
    try:
        assert len(lines_of(log_path, 1, proc)) == 1
        server.kill()
        time.sleep(8)
        gone = log_path.read_text().splitlines()[1:]
        server.start()
        deadline = time.monotonic() + 30
        while "answers again" not in log_path.read_text() and time.monotonic() < deadline:
            time.sleep(0.1)
        back = log_path.read_text().splitlines()[1 + len(gone):]
    finally:
        status = stop(proc)
        log.close()
        server.close()
    assert len(gone) == 1 and gone[0].startswith(f"{prefix} cannot be reached (ConnectionError: ")
    assert gone[0].endswith("retrying, with a line every 60 s while it stays so")
    # the restarted server lost the group, which the node makes again; then its reads go through
    assert "creating it again" in back[0] and back[1].startswith(f"{prefix} answers again after ")
    assert status == 130
