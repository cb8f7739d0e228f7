"""Initialisation guards of the platform.

The classes and operations of the training library are handed to these
guards when their modules load, and rely only on getting back something that
takes the same arguments and gives the same results. Several of those
classes fix what an operation called before ``init`` does (a controller unit
fails with "Controller not initialized" and logs nothing; its ``reset`` does
nothing), so the stand-in's guards add no behaviour of their own: they never
initialise an object on its own and never refuse a call.
"""
import sys
import types


def ensure_is_initialized(fn):
    """Guard one operation (plain or coroutine); it is given back as it is."""
    return fn


def ensure_cls_is_initialized(cls):
    """Guard a whole class; the class is given back as it is."""
    return cls


class _GuardModule(types.ModuleType):
    """This module, callable as ``ensure_is_initialized``."""

    def __call__(self, fn):
        return ensure_is_initialized(fn)


sys.modules[__name__].__class__ = _GuardModule
