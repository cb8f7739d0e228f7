"""Every public module, class and function of the package says what it is
for in a docstring, the text help() shows a user."""
import importlib
import importlib.util
import inspect
import pkgutil
from pathlib import Path

import pytest

import vexor_train


def package_modules():
    modules = [vexor_train]
    for info in pkgutil.walk_packages(vexor_train.__path__, "vexor_train."):
        if info.name.rsplit(".", 1)[-1] != "libnanobind":
            modules.append(importlib.import_module(info.name))
    return modules


def is_public(name):
    return not name.startswith("_")


def own_members(owner, module_name):
    """The public functions and classes that ``owner`` (a module or a class)
    defines itself, not those it imports or inherits."""
    for name, value in vars(owner).items():
        if not is_public(name):
            continue
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        elif isinstance(value, property):
            value = value.fget
        if not (inspect.isclass(value) or callable(value)):
            continue
        if getattr(value, "__module__", None) != module_name:
            continue
        yield name, value


def undocumented(modules=None):
    missing = []
    for module in package_modules() if modules is None else modules:
        if not (module.__doc__ or "").strip():
            missing.append(module.__name__)
        for name, value in own_members(module, module.__name__):
            if not (inspect.getdoc(value) or "").strip():
                missing.append(f"{module.__name__}.{name}")
            if inspect.isclass(value):
                for member, function in own_members(value, module.__name__):
                    if not (inspect.getdoc(function) or "").strip():
                        missing.append(f"{module.__name__}.{name}.{member}")
    return missing


def test_every_public_module_class_and_function_has_a_docstring():
    assert undocumented() == []


def example_module(name):
    """An example a user reads to write their own: a module of the
    installed examples, or a program of examples/ loaded by its file name."""
    if "." in name:
        return importlib.import_module(name)
    path = Path(__file__).resolve().parents[1] / "examples" / f"{name}.py"
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("name", ["vexor_examples.grid", "vexor_examples.grid_local", "vexor_examples.team_grid",
                                  "vexor_core.agent.skill.skill_teacher", "grid_sim"])
def test_every_public_class_and_method_of_the_examples_has_a_docstring(name):
    assert undocumented([example_module(name)]) == []
