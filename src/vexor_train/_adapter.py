"""Real Python functions around C++ callables.

Classes of vexor_train are built from C++ on Python bases (RLlib, Pydantic,
gymnasium, the platform). Their methods are C++ callables; this module wraps
each in a genuine ``def`` or ``async def`` so that everything that inspects
functions sees ordinary ones: Ray (actor methods, ``__init__``), ``inspect``
(``signature``, ``iscoroutinefunction``), pickling by reference and the
descriptor protocol (binding to instances).
"""
import asyncio
import importlib
import inspect

_KINDS = {
    "pos": inspect.Parameter.POSITIONAL_ONLY,
    "arg": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "varargs": inspect.Parameter.VAR_POSITIONAL,
    "kw": inspect.Parameter.KEYWORD_ONLY,
    "varkw": inspect.Parameter.VAR_KEYWORD,
}

#: Marks a parameter without default in a parameter description.
EMPTY = inspect.Parameter.empty


def _signature(params):
    return inspect.Signature(
        [inspect.Parameter(name, _KINDS[kind], default=default) for name, kind, default in params])


def _finish(fn, impl, name, qualname, module, doc, params):
    fn.__name__ = name
    fn.__qualname__ = qualname
    fn.__module__ = module
    fn.__doc__ = doc
    # The C++ callable stays in the closure only: wrappers made with
    # functools.wraps (Ray's actor tracing) copy the function's __dict__, and
    # cloudpickle would then try to pickle the C++ callable by value.
    if params is not None:
        fn.__signature__ = _signature(params)
    return fn


def function(impl, name, qualname, module, doc=None, params=None):
    """A plain ``def`` that calls ``impl`` with its arguments unchanged."""

    def fn(*args, **kwargs):
        return impl(*args, **kwargs)

    return _finish(fn, impl, name, qualname, module, doc, params)


def async_function(impl, name, qualname, module, doc=None, params=None):
    """An ``async def`` that awaits what ``impl`` returns.

    Nothing of ``impl`` runs before the coroutine is awaited.
    """

    async def fn(*args, **kwargs):
        return await impl(*args, **kwargs)

    return _finish(fn, impl, name, qualname, module, doc, params)


def sync_body_async_function(impl, name, qualname, module, doc=None, params=None):
    """An ``async def`` whose body calls ``impl`` directly and returns its result.

    Awaiting it runs ``impl`` to its end without ever suspending. As with a
    coroutine function written in Python, the arguments are checked against
    ``params`` when it is called, so a wrong call raises ``TypeError`` before
    any coroutine exists. ``asyncio.iscoroutinefunction`` recognises it.
    """
    sig = _signature(params or [])

    async def body(*args, **kwargs):
        return impl(*args, **kwargs)

    def fn(*args, **kwargs):
        sig.bind(*args, **kwargs)
        return body(*args, **kwargs)

    _finish(body, impl, name, qualname, module, doc, params)
    fn = _finish(fn, impl, name, qualname, module, doc, params)
    fn._is_coroutine = asyncio.coroutines._is_coroutine
    return fn


def load_by_name(module, qualname):
    """The object named ``qualname`` in ``module``: how pickled functions of
    the extension modules are found again."""
    obj = importlib.import_module(module)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj
