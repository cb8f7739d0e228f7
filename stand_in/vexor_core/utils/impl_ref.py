"""Implementation references: a class named by its import path.

A reference is "package.module:Class" or "package.module.Class", or the class
itself. Only importable modules are resolved; nothing is downloaded here.
"""
import importlib


def impl_ref_text(ref):
    """The reference as text (a class gives its import path)."""
    if ref is None or isinstance(ref, str):
        return ref
    return f"{ref.__module__}:{ref.__qualname__}"


def resolve_impl(ref, where="impl"):
    """The class a reference names; ``where`` names the field in errors."""
    if ref is None:
        raise ValueError(f"{where}: no implementation class is named")
    if not isinstance(ref, str):
        return ref
    text = ref.strip()
    if ":" in text:
        module_name, _, attr = text.partition(":")
    else:
        module_name, _, attr = text.rpartition(".")
    if not module_name or not attr:
        raise ValueError(f"{where}: {ref!r} is not an import path of the form 'package.module:Class'")
    try:
        module = importlib.import_module(module_name)
    except ImportError as exc:
        raise ValueError(f"{where}: cannot import module {module_name!r} of {ref!r}: {exc}") from exc
    obj = module
    for part in attr.split("."):
        try:
            obj = getattr(obj, part)
        except AttributeError:
            raise ValueError(f"{where}: module {module_name!r} has no {attr!r}") from None
    return obj
