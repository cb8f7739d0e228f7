"""Initialisation decorators of the platform.

Both guards live in the module ``vexor_core.decorators.ensure_is_initialized``.
That module is itself callable as the operation guard, so
``from vexor_core.decorators import ensure_is_initialized`` also gives a
usable decorator.
"""
from vexor_core.decorators.ensure_is_initialized import ensure_cls_is_initialized

__all__ = ["ensure_is_initialized", "ensure_cls_is_initialized"]
