"""The package's type stubs: one per module beside it, shipped with py.typed,
valid Python, and the typed entries in step with the live signatures."""
import ast
import importlib
import inspect
import pathlib
import pkgutil
import re
import subprocess
import sys
import textwrap

import pytest

import vexor_train
import vexor_train.bundle_agent

ROOT = pathlib.Path(__file__).resolve().parents[1]
PATTERNS = ROOT / "scripts" / "stub_types.nbpat"
ALLOWLIST = ROOT / "scripts" / "stubtest_allowlist.txt"
# What a user's mypy sees of the package (the stubtest run uses it too).
USER_MYPY = ROOT / "tests" / "typing" / "mypy.ini"
# The installed package: C++ modules and the stubs of every module (in an
# editable install the Python sources stay in src/).
INSTALLED = pathlib.Path(vexor_train.bundle_agent.__file__).parent


def package_modules():
    names = []
    for info in pkgutil.walk_packages(vexor_train.__path__, "vexor_train."):
        if info.name.rsplit(".", 1)[-1] != "libnanobind":
            names.append(info.name)
    return names


def stub_path(name):
    parts = name.split(".")[1:]
    package = INSTALLED.joinpath(*parts)
    return package / "__init__.pyi" if package.is_dir() else INSTALLED.joinpath(*parts[:-1], parts[-1] + ".pyi")


def test_every_module_has_a_valid_stub_and_the_package_is_marked_typed():
    assert (INSTALLED / "py.typed").is_file()
    assert (INSTALLED / "__init__.pyi").is_file()
    names = package_modules()
    assert "vexor_train.utils.space_kit" in names and "vexor_train.v2.episode_steward" in names
    missing = [name for name in names if not stub_path(name).is_file()]
    assert missing == []
    for name in names:
        text = stub_path(name).read_text()
        ast.parse(text, filename=str(stub_path(name)))
        # an object's repr in a stub is no type
        assert not re.search(r"<(function|class|bound method) ", text), name


def typed_entries():
    """(member's dotted name, the stub's def) for each pattern that types a function."""
    entries, query, lines = [], None, []
    for line in PATTERNS.read_text().splitlines() + ["end:"]:
        if line.startswith("#"):
            continue
        if line and not line[0].isspace():
            body = [ln for ln in textwrap.dedent("\n".join(lines)).splitlines()
                    if ln.strip() and not ln.lstrip().startswith(("\\", "@"))]
            plain_name = query and re.fullmatch(r"[\w.]+", query) and not query.endswith(("__prefix__", "__suffix__"))
            if plain_name and body and re.match(r"(async )?def ", body[0]):
                head = re.sub(r"\s+#.*$", "", body[0])  # a type: ignore comment
                entries.append((query, head.rstrip(":") + ": ..." if head.endswith(":") else head))
            query, lines = line[:-1].replace("\\", "").rstrip("$"), []
        else:
            lines.append(line)
    return entries


def live_object(dotted):
    parts = dotted.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            continue
        for attr in parts[cut:]:
            obj = inspect.getattr_static(obj, attr)
        return obj.__func__ if isinstance(obj, staticmethod) else obj
    raise LookupError(dotted)


TYPED = typed_entries()


@pytest.mark.parametrize("dotted, stub", TYPED, ids=[dotted for dotted, _ in TYPED])
def test_typed_entries_keep_the_live_parameters(dotted, stub):
    func = ast.parse(stub).body[0]
    args = func.args
    stubbed = [a.arg for a in args.posonlyargs + args.args]
    defaults = [ast.literal_eval(d) for d in args.defaults]
    live = inspect.signature(live_object(dotted))
    assert stubbed == list(live.parameters)
    live_defaults = [p.default for p in live.parameters.values() if p.default is not inspect.Parameter.empty]
    assert defaults == live_defaults
    assert isinstance(func, ast.AsyncFunctionDef) == inspect.iscoroutinefunction(live_object(dotted))


def test_coroutine_functions_are_async_in_the_stubs():
    # stubgen writes them as plain defs, or as attributes of the toolkit's
    # method descriptor type: a type checker would not know to await them.
    import asyncio

    plain = []
    for name in package_modules():
        module = importlib.import_module(name)
        text = stub_path(name).read_text()
        assert "async_method" not in text, name

        def visit(body, owner, where):
            for node in body:
                if isinstance(node, ast.ClassDef):
                    inner = inspect.getattr_static(owner, node.name, None)
                    if inspect.isclass(inner):
                        visit(node.body, inner, f"{where}.{node.name}")
                elif isinstance(node, ast.FunctionDef):
                    live = inspect.getattr_static(owner, node.name, None)
                    live = live.__func__ if isinstance(live, (staticmethod, classmethod)) else live
                    if live is not None and asyncio.iscoroutinefunction(live):
                        plain.append(f"{where}.{node.name}")

        visit(ast.parse(text).body, module, name)
    assert plain == []
    steward = stub_path("vexor_train.v2.episode_steward").read_text()
    assert "    async def start(self):" in steward


def public_callables():
    """(dotted name, object) of every public function, class and method of
    the package's modules, static and class methods unwrapped."""
    found = []
    for name in package_modules():
        module = importlib.import_module(name)
        for key, value in vars(module).items():
            if key.startswith("_") or getattr(value, "__module__", None) != name:
                continue
            if inspect.isclass(value):
                found.append((f"{name}.{key}", value))
                for attr, member in vars(value).items():
                    if isinstance(member, (staticmethod, classmethod)):
                        member = member.__func__
                    if not attr.startswith("_") and callable(member) and not inspect.isclass(member):
                        found.append((f"{name}.{key}.{attr}", member))
            elif callable(value):
                found.append((f"{name}.{key}", value))
    return found


def test_every_public_function_and_method_has_a_signature():
    # IDEs, Ray and Pydantic read signatures; a plain nanobind function has
    # none that inspect can read.
    import vexor_train.networking.episode_ledger as ledger
    import vexor_train.utils.space_kit as space_kit

    found = public_callables()
    assert len(found) > 200
    unreadable = []
    for dotted, obj in found:
        try:
            inspect.signature(obj)
        except (TypeError, ValueError):
            unreadable.append(dotted)
    assert unreadable == []
    # module-level functions and native classes' methods, with their
    # parameters and defaults
    import torch
    assert str(inspect.signature(space_kit.make_tensor)) == f"(x, dtype={torch.float32!r})"
    assert list(inspect.signature(ledger.EpisodeLedger.mark_complete).parameters)[0] == "self"
    assert "episode_id" in inspect.signature(ledger.EpisodeLedger).parameters


def test_the_functions_made_from_native_ones_behave_as_the_native_ones():
    import numpy as np
    import torch
    import vexor_train.utils.space_kit as space_kit

    made = space_kit.make_tensor({"a": np.zeros(2)}, dtype=torch.float64)
    assert made["a"].dtype == torch.float64 and space_kit.make_tensor.__module__ == space_kit.__name__
    assert inspect.isfunction(space_kit.make_tensor)
    with pytest.raises(TypeError, match="unexpected keyword argument 'dtpye'"):
        space_kit.make_tensor(1, dtpye=torch.float32)


def test_every_stubtest_allowance_says_why():
    blocks = [block.strip().splitlines() for block in ALLOWLIST.read_text().split("\n\n") if block.strip()]
    entries = [line for block in blocks for line in block if not line.startswith("#")]
    assert entries
    for block in blocks[1:]:
        assert block[0].startswith("#") and any(not line.startswith("#") for line in block), block
        for line in block:
            if not line.startswith("#"):
                re.compile(line)


# A user's mistakes that the stubs let a type checker catch: (code, a part
# of mypy's message on that line).
MISTAKES = [
    ("make_skill_tutor(agent, skill, TrainerConfig()).trian()", 'has no attribute "trian"'),
    ("VexorPPOConfig().trainnig(lr=1e-3)", '"VexorPPOConfig" has no attribute "trainnig"'),
    ('make_skill_tutor(agent, skill, {"env": {}})', 'expected "TrainerConfig"'),
    ("SkillTutor(agent, skill, TrainerConfig()).exprot()", '"SkillTutor" has no attribute "exprot"'),
    ("make_skill_tutor(agent, skill, TrainerConfig()).episode_reward_mean", 'no attribute "episode_reward_mean"'),
    ("steward.total_step_collected", 'no attribute "total_step_collected"'),
    ("steward.start()", "must be used"),
    ("space_kit.make_tensr(1)", 'Module has no attribute "make_tensr"'),
    ("TrainerConfig(max_sims='many')", 'incompatible type "str"'),
    ('Agent.from_json({"name": "a"}).get_top_skill().set_checkpoint_url("out")',
     '"Skill" has no attribute "set_checkpoint_url"'),
    ('agent.get_top_skill().skill_config.learning.training_cycles = "3"',
     'Incompatible types in assignment (expression has type "str", variable has type "int | None")'),
    ("Agent.load(1.5)", 'incompatible type "float"'),
    ("make_skill_tutor(agent, skill, TrainerConfig()).train(training_cycles=2)", None),
    ('Agent.load("agent.json").get_top_skill().set_checkpoint_uri("out")', None),
    ("agent.get_top_skill().skill_config.learning.training_cycles = 3", None),
    ("VexorPPOConfig().training(lr=1e-3, train_batch_size=64)", None),
]

SNIPPET_HEAD = """
from vexor_core.agent.agent import Agent
from vexor_core.agent.skill.skill import Skill
from vexor_core.config.trainer_config import TrainerConfig
from vexor_train.trainer.algorithm_setup import VexorPPOConfig
from vexor_train.trainer.make_skill_tutor import make_skill_tutor
from vexor_train.trainer.skill_tutor import SkillTutor
from vexor_train.utils import space_kit
from vexor_train.v2.episode_steward import EpisodeStewardEventBase


def use(agent: Agent, skill: Skill, steward: EpisodeStewardEventBase) -> None:
"""


@pytest.fixture(scope="module")
def mypy_of_mistakes(tmp_path_factory):
    """mypy's report on a script holding every case of MISTAKES, one a line,
    checked as a user's mypy sees the package: {line: messages}."""
    script = tmp_path_factory.mktemp("typing") / "mistakes.py"
    head = SNIPPET_HEAD.lstrip("\n")
    first = head.count("\n") + 1
    script.write_text(head + "".join(f"    {code}\n" for code, _ in MISTAKES))
    run = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(USER_MYPY), str(script)],
                         cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert run.returncode in (0, 1), run.stdout + run.stderr
    report = {}
    for line in run.stdout.splitlines():
        # by file name: mypy's cache may name where it first read the same text
        found = re.match(r".*\bmistakes\.py:(\d+): error: (.*)", line)
        if found:
            report.setdefault(int(found.group(1)) - first, []).append(found.group(2))
    return report


@pytest.mark.parametrize("index", range(len(MISTAKES)), ids=[code for code, _ in MISTAKES])
def test_a_type_checker_catches_a_users_mistake(mypy_of_mistakes, index):
    code, message = MISTAKES[index]
    errors = mypy_of_mistakes.get(index, [])
    if message is None:
        assert errors == []
    else:
        assert any(message in error for error in errors), errors
