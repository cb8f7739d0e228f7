"""Guards that initialise an object before an operation needs it.

An object counts as not initialised when its ``_is_initialized`` (or, for
older objects, ``is_initialized``) attribute is False. A guarded coroutine
then awaits ``self.init()`` first; a guarded plain operation calls
``self.init()`` first only when ``init`` is a plain function (it cannot wait
for a coroutine) and otherwise runs as is. Arguments and results pass
through unchanged.
"""
import functools
import sys
import types
import inspect

_GUARDED = "__vexor_guarded__"


def _needs_init(obj):
    flag = getattr(obj, "_is_initialized", None)
    if flag is None:
        flag = getattr(obj, "is_initialized", True)
    return flag is False and hasattr(obj, "init")


def ensure_is_initialized(fn):
    """Guard one operation (plain or coroutine)."""
    if getattr(fn, _GUARDED, False):
        return fn
    if inspect.iscoroutinefunction(fn):

        @functools.wraps(fn)
        async def async_wrapper(self, *args, **kwargs):
            if _needs_init(self):
                res = self.init()
                if inspect.isawaitable(res):
                    await res
            return await fn(self, *args, **kwargs)

        setattr(async_wrapper, _GUARDED, True)
        return async_wrapper

    @functools.wraps(fn)
    def wrapper(self, *args, **kwargs):
        if _needs_init(self) and not inspect.iscoroutinefunction(type(self).init):
            self.init()
        return fn(self, *args, **kwargs)

    setattr(wrapper, _GUARDED, True)
    return wrapper


def ensure_cls_is_initialized(cls):
    """Guard every public operation the class defines itself (and
    ``_execute``); ``init`` and the constructor stay as they are. Returns the
    class itself."""
    for name, member in list(vars(cls).items()):
        if name == "init" or (name.startswith("_") and name != "_execute"):
            continue
        if inspect.isfunction(member):
            setattr(cls, name, ensure_is_initialized(member))
    return cls


class _GuardModule(types.ModuleType):
    """This module, callable as ``ensure_is_initialized``."""

    def __call__(self, fn):
        return ensure_is_initialized(fn)


sys.modules[__name__].__class__ = _GuardModule
