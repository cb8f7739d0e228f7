"""C++ coroutines (Task) as Python coroutines."""
import asyncio
import collections.abc
import gc
import inspect
import sys
import tracemalloc
import types

import pytest

import _vexor_task_test as t


class AppError(Exception):
    """An exception class defined in Python."""


class Echo:
    """An awaitable that yields twice and returns what was sent in."""

    def __init__(self):
        self.log = []

    def __await__(self):
        self.log.append("started")
        try:
            first = yield "first"
            second = yield first
        except KeyError as exc:
            self.log.append(f"handled {exc!r}")
            return "recovered"
        finally:
            self.log.append("finished")
        return (first, second)


def run(coro):
    return asyncio.run(coro)


# ------------------------------------------------------------ protocol ----

def test_is_a_coroutine_to_python():
    c = t.value_of(1)
    assert isinstance(c, collections.abc.Coroutine)
    assert asyncio.iscoroutine(c) and inspect.isawaitable(c)
    assert c.__await__() is c
    c.close()


async def _direct():
    return await t.sleep_then(0.01, "v")


async def _create_task():
    return await asyncio.create_task(t.sleep_then(0.01, "v"))


async def _gather():
    return await asyncio.gather(t.sleep_then(0.02, "v"), t.value_of("w"), asyncio.sleep(0, "x"))


async def _wait_for():
    return await asyncio.wait_for(t.sleep_then(0.01, "v"), timeout=5)


@pytest.mark.parametrize("main, expected", [
    (_direct, "v"),
    (_create_task, "v"),
    (_gather, ["v", "w", "x"]),
    (_wait_for, "v"),
])
def test_driven_by_asyncio(main, expected):
    assert asyncio.run(main()) == expected


def test_top_level_drivers():
    assert asyncio.run(t.sleep_then(0.01, "run")) == "run"
    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(t.sleep_then(0.01, "ruc")) == "ruc"
    finally:
        loop.close()


def test_wait_for_times_out_and_unwinds_the_frame():
    log = []

    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(t.probed(asyncio.sleep(10), lambda: log.append("unwound")), 0.02)

    asyncio.run(main())
    assert log == ["unwound"]


@pytest.mark.parametrize("value", [(1, 2), (), (None,), None, ValueError("as value"), [1], "text"])
def test_result_comes_back_unchanged(value):
    c = t.value_of(value)
    with pytest.raises(StopIteration) as stop:
        c.send(None)
    assert stop.value.value is value
    assert run(t.value_of(value)) is value


def test_typed_results():
    assert run(t.pair(1, (2, 3))) == (1, (2, 3))
    assert run(t.count_down(300)) == 300  # Tasks awaiting Tasks, 300 deep
    assert run(t.greet("ada")) == "hello ada"
    assert run(t.nothing(asyncio.sleep(0, "dropped"))) is None


def test_nothing_runs_before_it_is_awaited():
    echo = Echo()
    c = t.await_one(echo)
    assert echo.log == []
    assert c.send(None) == "first"
    assert echo.log == ["started"]
    c.close()


def test_reuse_and_misuse_are_refused():
    c = t.value_of(1)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        c.send(1)
    assert run(c) == 1
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)
    c = t.value_of(1)
    with pytest.raises(TypeError, match="exceptions must be classes or instances deriving from BaseException"):
        c.throw(5)
    c.close()


def test_never_awaited_warns():
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        c = t.value_of(1)
        del c
        gc.collect()


# ------------------------------------------------- awaiting from C++ ----

async def _py_coro(v):
    await asyncio.sleep(0)
    return v


@types.coroutine
def _generator_coro(v):
    yield
    return v


class _Awaitable:
    def __init__(self, v):
        self.v = v

    def __await__(self):
        yield from asyncio.sleep(0).__await__()
        return self.v


def test_awaits_python_awaitables():
    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        loop.call_later(0.01, fut.set_result, "future")
        return [
            await t.await_one(_py_coro("coroutine")),
            await t.await_one(fut),
            await t.await_one(_generator_coro("generator")),
            await t.await_one(_Awaitable("__await__")),
            await t.await_one(t.value_of("task")),
        ]

    assert asyncio.run(main()) == ["coroutine", "future", "generator", "__await__", "task"]


def test_awaits_a_ray_object_ref(ray_session):
    ray = ray_session
    ref = ray.put({"answer": 42})

    async def main():
        return await t.await_one(ref)

    assert asyncio.run(main()) == {"answer": 42}


def test_delegates_like_yield_from():
    # Values go out to the driver and sent values come back in unchanged.
    echo = Echo()
    c = t.await_one(echo)
    assert c.send(None) == "first"
    assert isinstance(c.cr_await, types.GeneratorType)
    assert c.send("a") == "a"
    with pytest.raises(StopIteration) as stop:
        c.send("b")
    assert stop.value.value == ("a", "b")
    assert c.cr_await is None
    # An exception thrown in reaches the awaited object first.
    echo = Echo()
    c = t.await_one(echo)
    c.send(None)
    with pytest.raises(StopIteration) as stop:
        c.throw(KeyError("k"))
    assert stop.value.value == "recovered"
    assert echo.log == ["started", "handled KeyError('k')", "finished"]


def test_the_event_loop_is_not_blocked():
    async def ticker(ticks):
        for _ in range(5):
            ticks.append(len(ticks))
            await asyncio.sleep(0.01)

    async def main():
        ticks = []
        tick_task = asyncio.create_task(ticker(ticks))
        value = await t.sleep_then(0.03, "slept")
        seen = len(ticks)
        await tick_task
        return value, seen

    value, seen = asyncio.run(main())
    assert value == "slept" and seen >= 2


# ------------------------------------------------------------ errors -----

@pytest.mark.parametrize("kind", [ValueError, KeyError, AppError])
def test_python_error_in_awaited_coroutine_is_caught_in_cpp_by_type(kind):
    async def failing():
        await asyncio.sleep(0)
        raise kind("bad input")

    result = run(t.catch_kind(failing(), kind))
    assert result == ("caught", f"{kind.__name__}: {kind('bad input')}")
    # A different kind is not caught and keeps its type.
    with pytest.raises(kind, match="bad input"):
        run(t.catch_kind(failing(), TimeoutError))


def test_await_of_a_non_awaitable_is_a_catchable_type_error():
    assert run(t.catch_kind(5, TypeError)) == ("caught", "TypeError: object int can't be used in 'await' expression")


@pytest.mark.parametrize("kind", [ValueError, AppError, KeyboardInterrupt])
def test_python_errors_leave_the_frame_unchanged(kind):
    with pytest.raises(kind) as info:
        run(t.raise_after_await(kind, "went wrong"))
    assert type(info.value) is kind and info.value.args == ("went wrong",)


@pytest.mark.parametrize("what, kind", [
    ("invalid_argument", ValueError),
    ("out_of_range", IndexError),
    ("runtime", RuntimeError),
    ("core_type", TypeError),
    ("core_timeout", TimeoutError),
])
def test_cpp_errors_leave_the_frame_as_python_kinds(what, kind):
    with pytest.raises(kind) as info:
        run(t.throw_cpp(what, "full sentence."))
    assert type(info.value) is kind and str(info.value) == "full sentence."


def test_stop_iteration_does_not_leak_as_a_return():
    with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as info:
        run(t.throw_cpp("stop_iteration", "x"))
    assert isinstance(info.value.__cause__, StopIteration)


# ------------------------------------------------------ cancellation -----

def test_cancellation_reaches_the_awaited_sleep_then_unwinds_the_frame():
    log = []

    async def victim():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            log.append("sleep cancelled")
            raise

    async def main():
        task = asyncio.create_task(t.probed(victim(), lambda: log.append("frame unwound")))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main()) is True
    assert log == ["sleep cancelled", "frame unwound"]


def test_cancellation_of_a_directly_awaited_sleep():
    log = []

    async def main():
        task = asyncio.create_task(t.probed(asyncio.sleep(10), lambda: log.append("unwound")))
        await asyncio.sleep(0.01)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        return task.cancelled()

    assert asyncio.run(main()) is True and log == ["unwound"]


def test_cleanup_is_awaited_then_cancellation_propagates():
    log = []

    async def cleanup():
        await asyncio.sleep(0)
        log.append("cleaned")

    async def main():
        task = asyncio.create_task(t.with_cleanup(asyncio.sleep(10), cleanup))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # Without failure the value passes and no clean-up runs.
        assert await t.with_cleanup(asyncio.sleep(0, "ok"), cleanup) == "ok"

    asyncio.run(main())
    assert log == ["cleaned"]


def test_guarded_handles_exception_but_not_cancellation():
    def fails():
        raise ValueError("step failed")

    def cancelled():
        raise asyncio.CancelledError()

    assert run(t.guarded_then_await(fails, _Awaitable(1))) == ("failed: step failed", 1)
    with pytest.raises(asyncio.CancelledError):
        run(t.guarded_then_await(cancelled, _Awaitable(1)))


def test_close_destroys_the_suspended_frame_and_closes_the_awaited():
    log = []
    echo = Echo()
    c = t.probed(echo, lambda: log.append("unwound"))
    assert c.send(None) == "first"
    c.close()
    assert log == ["unwound"] and echo.log == ["started", "finished"]
    c.close()  # idempotent
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)
    # Dropping a suspended coroutine does the same.
    echo = Echo()
    c = t.probed(echo, lambda: log.append("dropped"))
    c.send(None)
    del c
    gc.collect()
    assert log == ["unwound", "dropped"] and echo.log[-1] == "finished"


def test_throw_into_an_unstarted_coroutine_raises_and_never_runs_it():
    log = []
    c = t.probed(Echo(), lambda: log.append("unwound"))
    with pytest.raises(AppError):
        c.throw(AppError("early"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        c.send(None)


# ------------------------------------------------------- helpers -----

def test_gather_helper_runs_all_in_order():
    assert run(t.gather_of(_py_coro("a"), "b", "c")) == ["a", "b", "c"]


def test_gather_helper_raises_the_first_error_or_returns_them():
    async def fail():
        await asyncio.sleep(0)
        raise AppError("one failed")

    with pytest.raises(AppError, match="one failed"):
        run(t.gather_list([_py_coro(1), fail()]))
    results = run(t.gather_list([_py_coro(1), fail()], return_exceptions=True))
    assert results[0] == 1 and isinstance(results[1], AppError)


def test_wait_for_helper_result_and_timeout():
    assert run(t.wait_for_of(_py_coro("in time"), 1.0)) == "in time"
    with pytest.raises(TimeoutError):
        run(t.wait_for_of(asyncio.sleep(10), 0.01))


def test_sleep_helper_is_looked_up_at_call_time(monkeypatch):
    calls = []

    async def fake_sleep(seconds, result=None):
        calls.append(seconds)
        return result

    monkeypatch.setattr(asyncio, "sleep", fake_sleep)
    assert run(t.sleep_then(30, "no wait")) == "no wait"
    assert calls == [30]


def test_async_def_adapters_for_module_functions_and_methods():
    assert inspect.iscoroutinefunction(t.add_later)
    assert str(inspect.signature(t.add_later)) == "(a, b=1)"
    assert run(t.add_later(2)) == 3
    w = t.Worker(3)
    assert inspect.iscoroutinefunction(t.Worker.scaled)
    assert str(inspect.signature(t.Worker.ping)) == "(self)"
    assert run(w.scaled(4)) == 12 and run(w.ping()) == "pong"


# ------------------------------------------------------------ leaks -----

class Unit:
    """Adds as 1; its reference count shows whether frames let go of it."""

    def __radd__(self, other):
        return other + 1


def _factories(unit):
    loop_future = []

    def future(i):
        fut = asyncio.get_running_loop().create_future()
        fut.set_result(unit)
        loop_future.append(None)
        return fut

    async def coroutine(i):
        return unit

    return [
        lambda i: t.value_of(unit),             # a C++ Task
        lambda i: asyncio.sleep(0, unit),       # a Python coroutine that yields
        future,                                 # a done Future
        coroutine,
    ]


def test_no_reference_leak_over_many_awaits():
    unit = Unit()
    factories = _factories(unit)
    n = 3000

    async def round_trip():
        total = 0
        for factory in factories:
            total += await t.relay(factory, n)
        # the error path too: errors raised in awaited coroutines and caught in C++
        for _ in range(n // 10):
            await t.catch_kind(t.raise_after_await(AppError, "x"), AppError)
        return total

    assert asyncio.run(round_trip()) == 4 * n  # warm-up: caches, interned names
    gc.collect()
    before_refs = sys.getrefcount(unit)
    before_objects = len(gc.get_objects())
    tracemalloc.start()
    try:
        first = tracemalloc.take_snapshot()
        for _ in range(3):
            asyncio.run(round_trip())
        gc.collect()
        second = tracemalloc.take_snapshot()
    finally:
        tracemalloc.stop()
    assert sys.getrefcount(unit) == before_refs
    assert len(gc.get_objects()) - before_objects < 100
    growth = sum(s.size_diff for s in second.compare_to(first, "filename"))
    assert growth < 256 * 1024, growth


# ------------------------------------------------- arguments at the call ---

@pytest.mark.parametrize("fn", [t.kw_mix, t.kw_mix_typed], ids=["direct", "nanobind"])
def test_async_adapters_bind_arguments_like_python(fn):
    async def reference(a, b=1, *, c=2):
        return (a, b, c)

    assert inspect.iscoroutinefunction(fn)
    assert inspect.signature(fn) == inspect.signature(reference)
    for args, kwargs in [((5,), {}), ((5, 6), {"c": 7}), ((), {"a": 5, "c": 0}), ((5,), {"b": 3})]:
        assert run(fn(*args, **kwargs)) == run(reference(*args, **kwargs))
    # A wrong call raises Python's own TypeError at the call, as a Python
    # coroutine function does: no coroutine is made.
    for args, kwargs in [((), {}), ((1, 2, 3), {}), ((1,), {"d": 4}), ((1,), {"a": 1})]:
        with pytest.raises(TypeError) as ours:
            fn(*args, **kwargs)
        with pytest.raises(TypeError) as theirs:
            reference(*args, **kwargs)
        assert str(ours.value) == str(theirs.value).replace(reference.__qualname__, fn.__name__)


def test_async_method_wrong_calls_name_the_method():
    w = t.Worker(3)
    with pytest.raises(TypeError, match=r"^Worker.scaled\(\) missing 1 required positional argument: 'x'$"):
        w.scaled()
    with pytest.raises(TypeError, match=r"^Worker.ping\(\) takes 1 positional argument but 2 were given$"):
        w.ping(1)
    assert str(inspect.signature(t.Worker.scaled)) == "(self, x)"


def test_coroutine_function_checks_at_the_call():
    assert asyncio.iscoroutinefunction(t.checked_later)
    assert not inspect.iscoroutinefunction(t.checked_later)  # a plain function returning a coroutine
    assert str(inspect.signature(t.checked_later)) == "(n)"
    with pytest.raises(TypeError, match="n must be int, not str"):
        t.checked_later("x")
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        t.checked_later()
    assert run(t.checked_later(4)) == 4


@pytest.mark.parametrize("what, kind, text", [
    ("value", ValueError, "bad value"), ("core", KeyError, "'no such key'"),
    ("python", LookupError, "looked everywhere"), ("plain", RuntimeError, "plain failure"),
])
def test_direct_calls_translate_errors_as_nanobind(what, kind, text):
    with pytest.raises(kind) as info:
        t.explode(what)
    assert type(info.value) is kind and str(info.value) == text


# ------------------------------------------- async methods made of Tasks ---

def test_async_method_reads_as_a_coroutine_function_everywhere():
    import pickle

    w = t.Worker(3)
    assert inspect.isfunction(t.Worker.scaled) and inspect.iscoroutinefunction(t.Worker.scaled)
    assert inspect.ismethod(w.scaled) and inspect.iscoroutinefunction(w.scaled)
    assert asyncio.iscoroutinefunction(w.scaled)
    assert w.scaled.__self__ is w and w.scaled.__func__ is t.Worker.scaled
    assert str(inspect.signature(w.relay)) == "(awaitable, times=1)"
    assert pickle.loads(pickle.dumps(t.Worker.scaled)) is t.Worker.scaled
    # What the class holds answers as the function does.
    held = vars(t.Worker)["scaled"]
    assert held.__name__ == "scaled" and held.__qualname__ == "Worker.scaled"
    assert inspect.iscoroutinefunction(held)


@pytest.mark.parametrize("call", [
    lambda w: w.relay(asyncio.sleep(0, 5), 2),            # positional: made at once
    lambda w: w.relay(asyncio.sleep(0, 5), times=2),      # keywords: bound by Python
    lambda w: w.relay(awaitable=asyncio.sleep(0, 5), times=2),
    lambda w: t.Worker.relay(w, asyncio.sleep(0, 10)),    # through the class
    lambda w: getattr(w, "relay")(asyncio.sleep(0, 10)),  # a bound method object
], ids=["positional", "keyword", "all-keywords", "class", "bound"])
def test_async_method_calls_bind_like_python(call):
    assert run(call(t.Worker(3))) == 10


def test_async_method_of_a_subclass_and_super():
    class Doubled(t.Worker):
        async def scaled(self, x):
            return 2 * await super().scaled(x)

    assert run(Doubled(3).scaled(4)) == 24


def test_async_method_coroutine_protocol_and_cancellation():
    w = t.Worker(3)
    # send / throw / close on what the method returns.
    c = w.relay(asyncio.sleep(0, 1))
    assert c.send(None) is None
    with pytest.raises(KeyError):
        c.throw(KeyError("thrown"))
    c = w.relay(asyncio.sleep(0, 1))
    c.send(None)
    c.close()
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        c.send(None)

    # Cancelling the task that awaits the method cancels the future it awaits.
    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.ensure_future(w.relay(fut))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return fut.cancelled()

    assert asyncio.run(main()) is True
