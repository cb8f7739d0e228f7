"""Real Python functions around C++ callables.

Classes of vexor_train are built from C++ on Python bases (RLlib, Pydantic,
gymnasium, the platform). Their methods are C++ callables; this module wraps
each in a genuine ``def`` or ``async def`` so that everything that inspects
functions sees ordinary ones: Ray (actor methods, ``__init__``), ``inspect``
(``signature``, ``iscoroutinefunction``), pickling by reference and the
descriptor protocol (binding to instances).

A wrapper with a known parameter list is a function with exactly that
parameter list, made from a syntax tree (never from source text), so Python
binds the arguments at the call: a wrong call raises Python's own
``TypeError`` before any coroutine exists, and defaults are the function's
own. Its body passes every argument straight to the C++ callable: named
parameters by position (keyword-only ones by name when ``kw_by_name``),
then ``*args`` and ``**kwargs``.
"""
import ast
import asyncio
import builtins
import functools
import importlib
import inspect
import re
import types

_KINDS = {
    "pos": inspect.Parameter.POSITIONAL_ONLY,
    "arg": inspect.Parameter.POSITIONAL_OR_KEYWORD,
    "varargs": inspect.Parameter.VAR_POSITIONAL,
    "kw": inspect.Parameter.KEYWORD_ONLY,
    "varkw": inspect.Parameter.VAR_KEYWORD,
}

#: Marks a parameter without default in a parameter description.
EMPTY = inspect.Parameter.empty

_IMPL = "_vexor_impl_"

# What the body does with the C++ callable's result.
_RETURN = "return"          # def:       return impl(...)
_AWAIT = "await"            # async def: return await impl(...)
_SYNC_BODY = "sync_body"    # async def: return impl(...)


def _signature(params):
    return inspect.Signature(
        [inspect.Parameter(name, _KINDS[kind], default=default) for name, kind, default in params])


@functools.lru_cache(maxsize=None)
def _code(shape, body, kw_by_name):
    """The code object of a wrapper: ``shape`` is ((name, kind), ...)."""
    def arg(name):
        return ast.arg(arg=name)

    def load(name):
        return ast.Name(id=name, ctx=ast.Load())

    posonly, plain, kwonly, vararg, kwarg = [], [], [], None, None
    call_args, call_kw = [], []
    for name, kind in shape:
        if kind == "pos":
            posonly.append(arg(name))
            call_args.append(load(name))
        elif kind == "arg":
            plain.append(arg(name))
            call_args.append(load(name))
        elif kind == "kw":
            kwonly.append(arg(name))
            if kw_by_name:
                call_kw.append(ast.keyword(arg=name, value=load(name)))
            else:
                call_args.append(load(name))
        elif kind == "varargs":
            vararg = arg(name)
        else:
            kwarg = arg(name)
    if vararg is not None:
        call_args.append(ast.Starred(value=load(vararg.arg), ctx=ast.Load()))
    if kwarg is not None:
        call_kw.append(ast.keyword(arg=None, value=load(kwarg.arg)))
    call = ast.Call(func=load(_IMPL), args=call_args, keywords=call_kw)
    value = ast.Await(value=call) if body == _AWAIT else call
    inner_kind = ast.FunctionDef if body == _RETURN else ast.AsyncFunctionDef
    inner = inner_kind(
        name="wrapper",
        args=ast.arguments(posonlyargs=posonly, args=plain, vararg=vararg, kwonlyargs=kwonly,
                           kw_defaults=[None] * len(kwonly), kwarg=kwarg, defaults=[]),
        body=[ast.Return(value=value)], decorator_list=[], returns=None, type_comment=None)
    # The callable reaches the wrapper as a closure cell.
    outer = ast.FunctionDef(
        name="outer",
        args=ast.arguments(posonlyargs=[], args=[arg(_IMPL)], vararg=None, kwonlyargs=[], kw_defaults=[],
                           kwarg=None, defaults=[]),
        body=[inner, ast.Return(value=load("wrapper"))], decorator_list=[], returns=None, type_comment=None)
    module = ast.fix_missing_locations(ast.Module(body=[outer], type_ignores=[]))
    compiled = compile(module, "<wrapper>", "exec")
    outer_code = next(c for c in compiled.co_consts if isinstance(c, types.CodeType))
    return next(c for c in outer_code.co_consts if isinstance(c, types.CodeType))


def _make(impl, name, qualname, module, doc, params, body, kw_by_name):
    if params is None:
        # No parameter list is known: a generic wrapper, checked by the callable.
        params = [("args", "varargs", EMPTY), ("kwargs", "varkw", EMPTY)]
    _signature(params)  # refuses what Python refuses (order, duplicates)
    shape = tuple((n, k) for n, k, _ in params)
    # Tracebacks name the C++ module the callable comes from.
    code = _code(shape, body, kw_by_name).replace(co_name=name, co_qualname=qualname,
                                                  co_filename=f"<C++ {module}>")
    defaults = tuple(d for n, k, d in params if k in ("pos", "arg") and d is not EMPTY)
    kwdefaults = {n: d for n, k, d in params if k == "kw" and d is not EMPTY}
    fn = types.FunctionType(code, {"__builtins__": builtins, "__name__": module}, name,
                            defaults or None, (types.CellType(impl),))
    fn.__kwdefaults__ = kwdefaults or None
    fn.__qualname__ = qualname
    fn.__module__ = module
    fn.__doc__ = doc
    # The C++ callable stays in the closure only: wrappers made with
    # functools.wraps (Ray's actor tracing) copy the function's __dict__, and
    # cloudpickle would then try to pickle the C++ callable by value.
    return fn


def function(impl, name, qualname, module, doc=None, params=None, kw_by_name=True):
    """A plain ``def`` that calls ``impl`` with its arguments."""
    return _make(impl, name, qualname, module, doc, params, _RETURN, kw_by_name)


def async_function(impl, name, qualname, module, doc=None, params=None, kw_by_name=True):
    """An ``async def`` that awaits what ``impl`` returns.

    Nothing of ``impl`` runs before the coroutine is awaited.
    """
    return _make(impl, name, qualname, module, doc, params, _AWAIT, kw_by_name)


def sync_body_async_function(impl, name, qualname, module, doc=None, params=None, kw_by_name=True):
    """An ``async def`` whose body calls ``impl`` directly and returns its result.

    Awaiting it runs ``impl`` to its end without ever suspending.
    """
    return _make(impl, name, qualname, module, doc, params, _SYNC_BODY, kw_by_name)


def coroutine_function(impl, name, qualname, module, doc=None, params=None, kw_by_name=True):
    """A plain ``def`` whose result is the coroutine ``impl`` returns.

    For operations that check their arguments when called, before any
    coroutine exists (an ``async def`` could only check them once awaited).
    ``asyncio.iscoroutinefunction`` recognises it; ``inspect`` sees a plain
    function, which it is.
    """
    fn = _make(impl, name, qualname, module, doc, params, _RETURN, kw_by_name)
    fn._is_coroutine = asyncio.coroutines._is_coroutine
    return fn


def task_function(impl, name, qualname, module, doc=None, params=None, kw_by_name=True):
    """A coroutine function whose call is ``impl``'s call: ``impl`` makes a
    C++ coroutine object (a Task, which implements the whole coroutine
    protocol) and runs nothing of its body before it is awaited.

    It is a plain ``def`` carrying the coroutine flag, so ``inspect`` and
    ``asyncio`` see a coroutine function (Ray then hosts its class as an async
    actor) while every send, throw and close goes straight to the Task
    instead of through a Python coroutine around it.
    """
    fn = _make(impl, name, qualname, module, doc, params, _RETURN, kw_by_name)
    fn.__code__ = fn.__code__.replace(co_flags=fn.__code__.co_flags | inspect.CO_COROUTINE)
    return fn


def _native_params(text, defaults):
    """The parameter description of a nanobind signature text such as
    ``def f(x: object | None, n: int = \\0) -> object``, whose ``\\N`` marks
    stand for ``defaults[N]``; None when the text is no Python signature."""
    source = re.sub(r"\\(\d+)", r"_default_\1", text)
    try:
        func = ast.parse(source + ": pass").body[0]
    except SyntaxError:
        return None
    if not isinstance(func, ast.FunctionDef):
        return None

    def value(node):
        if isinstance(node, ast.Name) and node.id.startswith("_default_"):
            return defaults[int(node.id[len("_default_"):])]
        return ast.literal_eval(node)

    a = func.args
    try:
        positional = [(x.arg, kind) for kind, xs in (("pos", a.posonlyargs), ("arg", a.args)) for x in xs]
        firsts = len(positional) - len(a.defaults)
        params = [(name, kind, value(a.defaults[i - firsts]) if i >= firsts else EMPTY)
                  for i, (name, kind) in enumerate(positional)]
        if a.vararg is not None:
            params.append((a.vararg.arg, "varargs", EMPTY))
        params += [(x.arg, "kw", EMPTY if d is None else value(d)) for x, d in zip(a.kwonlyargs, a.kw_defaults)]
        if a.kwarg is not None:
            params.append((a.kwarg.arg, "varkw", EMPTY))
    except (ValueError, IndexError, TypeError):
        return None
    return params


def _is_native(obj, kind):
    """Whether ``obj`` is a nanobind function (``nb_func``: module level or
    static) or method (``nb_method``)."""
    tp = type(obj)
    return tp.__module__ == "nanobind" and tp.__name__ == kind


def native_function(impl, module, qualname=None):
    """A plain ``def`` around the nanobind function or method ``impl`` of
    ``module``, with its parameter list and docstring (``(*args, **kwargs)``
    for an overloaded one, whose overloads its own dispatch chooses)."""
    name = impl.__name__
    overloads = impl.__nb_signature__
    params, doc = None, impl.__doc__
    if len(overloads) == 1:
        text, doc, defaults = overloads[0]
        params = _native_params(text, defaults or ())
    return function(impl, name, qualname or name, module, doc, params)


def finish_module(module):
    """Turns the nanobind functions that ``module`` defined into genuine
    functions, so that ``inspect.signature`` reads every one: those at module
    level, and the public methods, static and class methods of its classes
    (the constructor of a native class stays native; the class then carries
    its ``__signature__``). Dunder methods stay native, as Python reaches
    them through the type's slots, and so do private members: a class may
    tell its own from a subclass's replacement by their identity."""
    name = module.__name__
    for key, value in list(vars(module).items()):
        if _is_native(value, "nb_func") and value.__module__ == name:
            setattr(module, key, native_function(value, name))
        elif isinstance(value, type) and value.__module__ == name:
            _finish_class(value, name)


def _finish_class(cls, module):
    for key, value in list(vars(cls).items()):
        if key.startswith("_"):
            continue
        qualname = f"{cls.__qualname__}.{key}"
        wrap = None
        if isinstance(value, (staticmethod, classmethod)):
            wrap, value = type(value), value.__func__
        elif _is_native(value, "nb_func"):
            wrap = staticmethod
        if _is_native(value, "nb_method") or _is_native(value, "nb_func"):
            fn = native_function(value, module, qualname)
            setattr(cls, key, wrap(fn) if wrap else fn)
    init = vars(cls).get("__init__")
    if _is_native(init, "nb_method") and len(init.__nb_signature__) == 1:
        text, _, defaults = init.__nb_signature__[0]
        params = _native_params(text, defaults or ())
        if params:
            cls.__signature__ = _signature(params[1:])


def load_by_name(module, qualname):
    """The object named ``qualname`` in ``module``: how pickled functions of
    the extension modules are found again."""
    obj = importlib.import_module(module)
    for part in qualname.split("."):
        obj = getattr(obj, part)
    return obj
