"""Initialisation decorators of the platform.

Both live in the module ``vexor_core.decorators.ensure_is_initialized``;
``ensure_is_initialized`` and ``ensure_cls_is_initialized`` are also
importable from this package.
"""
from vexor_core.decorators.ensure_is_initialized import ensure_cls_is_initialized, ensure_is_initialized

__all__ = ["ensure_is_initialized", "ensure_cls_is_initialized"]
