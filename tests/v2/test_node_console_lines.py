"""The worker nodes' console commands name what is wrong in their one line:
the option, variable or file a bad value came from, after the error's own
text (which stays as main()'s callers get it)."""
import json
import pathlib
import subprocess
import sys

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
