"""Completes the classes of generated type stubs where stubgen cannot see them.

* Records (dataclasses and Pydantic models) get their fields declared with
  their types: stubgen writes a field only when the class holds a default,
  typed as that default (`endpoint: None = None`), and a Pydantic model's
  fields not at all, so a type checker would refuse every read of a field.
* A class whose base is generic (gymnasium's `Env`) inherits that base's
  `__orig_bases__`, which stubgen takes for the class's own bases: the stub
  would derive from `Generic[ObsType, ActType]` with undefined names. Such a
  class gets its real bases.
* An abstract class (RLlib's RL module bases) is marked with its metaclass,
  as a type checker wants a class with abstract members to say so.

Usage: python stub_classes.py STAGE_DIR MODULE [MODULE ...]
(run with the staged package first on the import path, as stubgen was).
"""
import ast
import dataclasses
import importlib
import inspect
import pathlib
import sys
import types
import typing

from stub_async import stub_file

_BUILTIN = (str, int, float, bool, bytes, dict, list, tuple, set, frozenset)


def type_text(tp) -> str:
    """A stub's text of a field's type; Any where it has no plain form."""
    if tp is None or tp is type(None):
        return "None"
    if tp in _BUILTIN:
        return tp.__name__
    origin = typing.get_origin(tp)
    args = typing.get_args(tp)
    if origin in (typing.Union, types.UnionType):
        return " | ".join(type_text(a) for a in args)
    if origin in _BUILTIN and args:
        return f"{origin.__name__}[{', '.join(type_text(a) for a in args)}]"
    return "Any"


def record_fields(cls) -> dict:
    """Field name -> type of a dataclass or a Pydantic model; {} otherwise."""
    if dataclasses.is_dataclass(cls):
        hints = typing.get_type_hints(cls)
        return {f.name: hints.get(f.name, typing.Any) for f in dataclasses.fields(cls)}
    fields = getattr(cls, "model_fields", None)
    if isinstance(fields, dict):
        return {name: info.annotation for name, info in fields.items()}
    return {}


def own_fields(cls) -> dict:
    """The fields a class declares itself (a subclass repeats none of its base's)."""
    fields = record_fields(cls)
    for base in cls.__mro__[1:]:
        for name in record_fields(base):
            if name in fields and name not in cls.__dict__.get("__annotations__", {}):
                del fields[name]
    return fields


def base_text(base) -> str:
    return f"{base.__module__}.{base.__qualname__}"


def rewrite_class(node: ast.ClassDef, cls, lines: list, imports: set) -> None:
    """Edit `lines` (0-based list of the stub's lines) in place for one class."""
    body_indent = " " * (node.col_offset + 4)
    fields = own_fields(cls)
    if fields:
        # Drop stubgen's declarations of the fields, then declare each with its type.
        for item in reversed(node.body):
            target = item.target if isinstance(item, ast.AnnAssign) else (
                item.targets[0] if isinstance(item, ast.Assign) and len(item.targets) == 1 else None)
            if isinstance(target, ast.Name) and target.id in fields:
                del lines[item.lineno - 1: item.end_lineno]
        first = node.body[0]
        has_doc = isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) and isinstance(
            first.value.value, str)
        at = first.end_lineno if has_doc else first.lineno - 1
        declared = [f"{body_indent}{name}: {type_text(tp)}\n" for name, tp in fields.items()]
        lines[at:at] = ["\n"] + declared + (["\n"] if not has_doc else [])
        imports.add("from typing import Any")
    if "__orig_bases__" not in cls.__dict__ and getattr(cls, "__orig_bases__", None) is not None:
        bases = [b for b in cls.__bases__ if b is not typing.Generic]
        header = lines[node.lineno - 1]
        start = header.index("(")
        end = header.rindex(")")
        lines[node.lineno - 1] = header[:start + 1] + ", ".join(base_text(b) for b in bases) + header[end:]
        imports.update(f"import {b.__module__}" for b in bases)
    header = lines[node.lineno - 1]
    if inspect.isabstract(cls) and "metaclass=" not in header and header.rstrip().endswith("):"):
        end = header.rindex(")")
        lines[node.lineno - 1] = header[:end] + ", metaclass=abc.ABCMeta" + header[end:]
        imports.add("import abc")


def complete(stage: pathlib.Path, name: str) -> None:
    module = importlib.import_module(name)
    path = stub_file(stage, module)
    if not path.is_file():
        return
    text = path.read_text()
    tree = ast.parse(text, filename=str(path))
    lines = text.splitlines(keepends=True)
    imports: set = set()
    classes = []

    def visit(body, owner):
        for node in body:
            if isinstance(node, ast.ClassDef):
                live = inspect.getattr_static(owner, node.name, None)
                if inspect.isclass(live) and live.__module__ == module.__name__:
                    classes.append((node, live))
                    visit(node.body, live)

    visit(tree.body, module)
    if not classes:
        return
    # From the end, so that earlier line numbers stay right.
    for node, live in sorted(classes, key=lambda c: c[0].lineno, reverse=True):
        rewrite_class(node, live, lines, imports)
    missing = [line + "\n" for line in sorted(imports) if line + "\n" not in lines]
    if missing:
        # After the module's docstring, before everything else.
        first = tree.body[0] if tree.body else None
        doc = isinstance(first, ast.Expr) and isinstance(getattr(first, "value", None), ast.Constant)
        at = first.end_lineno if doc else 0
        lines[at:at] = ["\n"] + missing
    path.write_text("".join(lines))


def main(argv) -> int:
    if len(argv) < 2:
        print("usage: stub_classes.py STAGE_DIR MODULE [MODULE ...]", file=sys.stderr)
        return 2
    stage = pathlib.Path(argv[0])
    for name in argv[1:]:
        complete(stage, name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
