"""The package's type stubs: one per module beside it, shipped with py.typed,
valid Python, and the typed entries in step with the live signatures."""
import ast
import importlib
import inspect
import pathlib
import pkgutil
import re
import textwrap

import pytest

import vexor_train
import vexor_train.bundle_agent

ROOT = pathlib.Path(__file__).resolve().parents[1]
PATTERNS = ROOT / "scripts" / "stub_types.nbpat"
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
                entries.append((query, body[0].rstrip(":") + ": ..." if body[0].endswith(":") else body[0]))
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
