"""Marks the coroutine functions of generated type stubs as `async def`.

nanobind's stubgen writes every function as a plain `def` without a return
type, and a method bound as the toolkit's coroutine method descriptor as an
attribute of that descriptor's type, so a type checker cannot tell that
awaiting `steward.start()` is right and calling it bare is a mistake. This
pass imports each module, finds every function and attribute of its stub
(module level and in classes, nested ones included) whose live object is a
coroutine function, and writes it as an `async def` with the live
signature; the rest of the stub is left as it is.

Usage: python stub_async.py STAGE_DIR MODULE [MODULE ...]
(run with the staged package first on the import path, as stubgen was).
"""
import ast
import asyncio
import importlib
import inspect
import pathlib
import sys


def stub_file(stage: pathlib.Path, module) -> pathlib.Path:
    parts = module.__name__.split(".")
    package = stage.joinpath(*parts)
    if hasattr(module, "__path__"):
        return package / "__init__.pyi"
    return stage.joinpath(*parts[:-1], parts[-1] + ".pyi")


def is_coroutine_function(obj) -> bool:
    if isinstance(obj, (staticmethod, classmethod)):
        obj = obj.__func__
    return asyncio.iscoroutinefunction(obj)


class _Dots:
    """A default with no literal form, written as `...`."""

    def __repr__(self):
        return "..."


def stub_signature(live) -> str:
    """The live signature without annotations; defaults that are no literal
    become `...`."""
    try:
        sig = inspect.signature(live)
    except (TypeError, ValueError):
        return "(*args, **kwargs)"
    params = []
    for p in sig.parameters.values():
        default = p.default
        if default is not inspect.Parameter.empty:
            try:
                ok = bool(ast.literal_eval(repr(default)) == default)
            except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
                ok = False
            if not ok:
                default = _Dots()
        params.append(p.replace(annotation=inspect.Parameter.empty, default=default))
    return str(sig.replace(parameters=params, return_annotation=inspect.Signature.empty))


def async_def(indent: str, name: str, live) -> list:
    """An `async def` stub of `live`, with its docstring."""
    head = f"{indent}async def {name}{stub_signature(live)}:"
    doc = inspect.getdoc(live)
    if not doc:
        return [head + " ...\n"]
    doc = doc.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    body = "\n".join(indent + "    " + line if line else "" for line in doc.splitlines())
    return [head + "\n", f'{indent}    """\n{body}\n{indent}    """\n']


def rewrites(tree: ast.Module, module) -> list:
    """(first line, last line, live object, name, is a def) of each stub entry to rewrite
    (lines 1-based): plain `def`s and annotated attributes whose live object
    is a coroutine function."""
    found = []

    def visit(body, owner):
        for node in body:
            if isinstance(node, ast.ClassDef):
                inner = inspect.getattr_static(owner, node.name, None) if owner is not None else None
                visit(node.body, inner if inspect.isclass(inner) else None)
                continue
            if owner is None:
                continue
            if isinstance(node, ast.FunctionDef):
                name = node.name
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                name = node.target.id
            else:
                continue
            live = inspect.getattr_static(owner, name, None)
            if live is not None and is_coroutine_function(live):
                if isinstance(live, (staticmethod, classmethod)):
                    live = live.__func__
                found.append((node.lineno, node.end_lineno, live, name, isinstance(node, ast.FunctionDef)))

    visit(tree.body, module)
    return found


def mark(stage: pathlib.Path, name: str) -> int:
    module = importlib.import_module(name)
    path = stub_file(stage, module)
    if not path.is_file():
        return 0
    text = path.read_text()
    targets = rewrites(ast.parse(text, filename=str(path)), module)
    if not targets:
        return 0
    lines = text.splitlines(keepends=True)
    # From the end, so that earlier line numbers stay right.
    for first, last, live, name, is_def in sorted(targets, key=lambda t: t[0], reverse=True):
        line = lines[first - 1]
        indent = line[: len(line) - len(line.lstrip())]
        if is_def:
            if not line.lstrip().startswith("def "):
                raise SystemExit(f"{path}:{first}: expected a def, found {line.strip()!r}")
            lines[first - 1] = indent + "async " + line.lstrip()
        else:
            lines[first - 1 : last] = async_def(indent, name, live)
    path.write_text("".join(lines))
    return len(targets)


def main(argv) -> int:
    if len(argv) < 2:
        print("usage: stub_async.py STAGE_DIR MODULE [MODULE ...]", file=sys.stderr)
        return 2
    stage = pathlib.Path(argv[0])
    for name in argv[1:]:
        mark(stage, name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
