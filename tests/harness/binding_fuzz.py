"""Child side of the type-substitution fuzz test (tests/test_binding_fuzz.py).

    python -m harness.binding_fuzz discover        the callables, as JSON on stdout
    python -m harness.binding_fuzz run PLAN.json   runs the planned calls
    python -m harness.binding_fuzz run-careful PLAN.json
                                                   the same, collecting garbage after each call

A run reports on file descriptor 1 (everything the calls print goes to
stderr): "S <i>" before call i, "D <i>" after it, "END" at the end. The parent
watches these lines: a call that never reports "D" was abandoned (a timeout)
or crashed the interpreter (the child's exit status says which).

The child refuses side effects outside the test's temporary folder: Ray is
never started, no process is spawned, and sockets reach loopback only.
"""
from __future__ import annotations

import asyncio
import importlib
import importlib.util
import inspect
import json
import os
import pkgutil
import re
import socket
import sys

# How long an awaitable a call returns is driven before it is abandoned.
AWAIT_SECONDS = 0.5
DEEP = 100_000


# ----------------------------------------------------------- hostile values --

class DictSub(dict):
    pass


class StrSub(str):
    pass


class FuzzError(Exception):
    """Raised by the hostile objects' special methods."""


def _fail(*_args, **_kwargs):
    raise FuzzError("hostile object")


class BadLen(list):
    """A list whose len() fails."""
    __len__ = _fail


class BadIter(list):
    """A list whose iteration fails."""
    __iter__ = _fail


class BadEq(str):
    """A str whose comparisons fail."""
    __eq__ = _fail
    __ne__ = _fail
    __hash__ = str.__hash__


class BadHash(str):
    """A str that cannot be a key."""
    __hash__ = _fail


class BadGetattr:
    """An object with no attribute that does not raise on reading it."""
    __getattr__ = _fail


class BadStr:
    """An object without a text form."""
    __str__ = _fail
    __repr__ = _fail
    __format__ = _fail


def _self_list():
    items = [1]
    items.append(items)
    return items


def _self_dict():
    d = {"a": 1}
    d["self"] = d
    return d


def _deep_list():
    value = []
    for _ in range(DEEP):
        value = [value]
    return value


def _deep_dict():
    value = {}
    for _ in range(DEEP):
        value = {"k": value}
    return value


KINDS = {
    "tuple": lambda: (1, 2.0, "a"),
    "iterator": lambda: iter([1, 2.0, "a"]),
    "dict-subclass": lambda: DictSub(a=1, b=[2]),
    "str-subclass": lambda: StrSub("fuzz"),
    "None": lambda: None,
    "self-list": _self_list,
    "self-dict": _self_dict,
    "deep-list": _deep_list,
    "deep-dict": _deep_dict,
    "bad-len": lambda: BadLen([1, 2]),
    "bad-iter": lambda: BadIter([1, 2]),
    "bad-eq": lambda: BadEq("fuzz"),
    "bad-hash": lambda: BadHash("fuzz"),
    "bad-getattr": BadGetattr,
    "bad-str": BadStr,
}


class HostileSelf:
    """The `self` of a method call: every attribute it is asked for is a
    hostile value of one kind, as if a caller had assigned it."""

    def __init__(self, kind):
        object.__setattr__(self, "_fuzz_kind", kind)

    def __getattr__(self, name):
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        return KINDS[object.__getattribute__(self, "_fuzz_kind")]()


# ------------------------------------------------------------- discovery ----

def extension_modules():
    import vexor_train

    names = []
    for info in pkgutil.walk_packages(vexor_train.__path__, "vexor_train."):
        spec = importlib.util.find_spec(info.name)
        origin = spec.origin if spec else None
        if origin and origin.endswith(".so") and not info.name.endswith("libnanobind"):
            names.append(info.name)
    return sorted(names)


def _params_of_text(signature: str):
    """(required positional, optional positional, required keyword-only)
    counts from a nanobind signature text `def f(a: T, b: T = ..., *, c: T) -> R`."""
    start = signature.index("(")
    depth, end = 0, len(signature)
    for i in range(start, len(signature)):
        c = signature[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                end = i
                break
    parts, depth, cur = [], 0, ""
    for c in signature[start + 1:end]:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += c
    if cur.strip():
        parts.append(cur.strip())
    required = optional = kw_required = 0
    keyword_only = False
    for p in parts:
        if p == "/":
            continue
        if p.startswith("*"):
            keyword_only = True
            continue
        has_default = re.search(r"(?<![=!<>])=(?!=)", p) is not None
        if keyword_only:
            kw_required += 0 if has_default else 1
        elif has_default:
            optional += 1
        else:
            required += 1
    return required, optional, kw_required


def _params(fn):
    nb_sig = getattr(fn, "__nb_signature__", None)
    if nb_sig:
        return _params_of_text(nb_sig[0][0]), None
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return (1, 1, 0), None
    required = optional = 0
    kw_names = []
    for p in sig.parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            if p.default is p.empty:
                required += 1
            else:
                optional += 1
        elif p.kind == p.KEYWORD_ONLY and p.default is p.empty:
            kw_names.append(p.name)
    return (required, optional, len(kw_names)), kw_names


def _entry(module, qualname, fn, method):
    (required, optional, kw_required), kw_names = _params(fn)
    if method:
        # self is given separately.
        required = max(0, required - 1)
    return {"module": module, "qualname": qualname, "method": method, "required": required,
            "optional": min(optional, 2), "kw_names": kw_names or [], "kw_required": kw_required,
            "coroutine": inspect.iscoroutinefunction(fn)}


def discover():
    out = []
    for name in extension_modules():
        module = importlib.import_module(name)
        for attr in sorted(dir(module)):
            if attr.startswith("_"):
                continue
            value = getattr(module, attr)
            if getattr(value, "__module__", None) != name:
                continue  # a name the module imported, not one it defines
            if inspect.isclass(value):
                for meth in sorted(dir(value)):
                    if meth.startswith("_") and meth != "__init__":
                        continue
                    # Only what the module's own classes define, not a library base's methods.
                    owner = next((k for k in value.__mro__ if meth in vars(k)), None)
                    if owner is None or getattr(owner, "__module__", None) != name:
                        continue
                    raw = vars(owner)[meth]
                    if isinstance(raw, (staticmethod, classmethod)):
                        out.append(_entry(name, f"{attr}.{meth}", getattr(value, meth), False))
                    elif callable(raw):
                        out.append(_entry(name, f"{attr}.{meth}", raw, True))
            elif callable(value):
                out.append(_entry(name, attr, value, False))
    return out


# ------------------------------------------------------------------- run ----

def _refuse(what):
    def refuse(*_args, **_kwargs):
        raise PermissionError(f"fuzz: {what} is not allowed here")
    return refuse


LOOPBACK = ("127.0.0.1", "::1", "localhost", "")


def _loopback_only(original):
    def call(sock, address, *args):
        host = address[0] if isinstance(address, tuple) else None
        if sock.family in (socket.AF_INET, socket.AF_INET6) and host not in LOOPBACK:
            raise PermissionError(f"fuzz: no connection to {host!r}")
        return original(sock, address, *args)
    return call


def confine():
    """Turns the calls' side effects outside the test's folder into errors."""
    import subprocess

    subprocess.Popen.__init__ = _refuse("starting a process")
    for name in ("fork", "forkpty", "posix_spawn", "posix_spawnp", "system", "execv", "execve"):
        if hasattr(os, name):
            setattr(os, name, _refuse("starting a process"))
    socket.socket.connect = _loopback_only(socket.socket.connect)
    socket.socket.connect_ex = _loopback_only(socket.socket.connect_ex)
    socket.socket.bind = _refuse("listening on a socket")
    original_getaddrinfo = socket.getaddrinfo

    def getaddrinfo(host, *args, **kwargs):
        if host not in LOOPBACK and host is not None:
            raise PermissionError(f"fuzz: no name look-up of {host!r}")
        return original_getaddrinfo(host, *args, **kwargs)
    socket.getaddrinfo = getaddrinfo
    try:
        import ray
    except ImportError:
        return
    ray.init = _refuse("starting Ray")
    import ray._private.worker as worker
    worker.init = ray.init


def _resolve(module, qualname):
    obj = importlib.import_module(module)
    *owners, last = qualname.split(".")
    for part in owners:
        obj = getattr(obj, part)
    if owners:
        for klass in obj.__mro__:
            if last in vars(klass):
                raw = vars(klass)[last]
                return getattr(obj, last) if isinstance(raw, (staticmethod, classmethod)) else raw
    return getattr(obj, last)


def _call(entry, kinds, loop):
    fn = _resolve(entry["module"], entry["qualname"])
    args = [KINDS[k]() for k in kinds["args"]]
    kwargs = {name: KINDS[kinds["kw"]]() for name in entry["kw_names"]}
    if entry["method"]:
        args.insert(0, HostileSelf(kinds["self"]) if kinds["self"] != "bad-getattr" else BadGetattr())
    result = fn(*args, **kwargs)
    if inspect.isawaitable(result):
        loop.run_until_complete(asyncio.wait_for(result, AWAIT_SECONDS))


def run(plan_path, careful=False):
    """Runs the planned calls. A careful run collects all garbage after each
    call, inside its report, so a call that corrupts memory is the one whose
    collection crashes rather than some later call."""
    import gc

    with open(plan_path) as f:
        plan = json.load(f)
    report = os.fdopen(os.dup(1), "w", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    confine()
    # Deep values are built (and freed) by Python without recursion; only the
    # calls' own walks meet their depth.
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    # Imports first: the time limit of a call is for the call alone.
    for module in sorted({call["entry"]["module"] for _, call in plan}):
        importlib.import_module(module)
    for index, call in plan:
        report.write(f"S {index}\n")
        try:
            _call(call["entry"], call["kinds"], loop)
        except BaseException:  # any Python-level outcome of a hostile call is fine
            pass
        if careful:
            gc.collect()
        report.write(f"D {index}\n")
    report.write("END\n")
    report.flush()
    # Threads or tasks the calls left behind must not keep the child alive.
    os._exit(0)


if __name__ == "__main__":
    if sys.argv[1] == "discover":
        json.dump(discover(), sys.stdout)
    else:
        run(sys.argv[2], careful=sys.argv[1] == "run-careful")
