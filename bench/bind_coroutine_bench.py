"""Overhead of a C++ coroutine (Task) against a pure-Python ``async def``.

Each case runs the same work both ways and prints the time per round trip and
the ratio C++ / Python (below 1: the C++ coroutine is cheaper).

  round trip          create the coroutine, await one Python awaitable that
                      suspends once (asyncio.sleep(0)), return its value;
                      driven with send() as an event loop would
  return only         create the coroutine and return its argument
  awaited in a loop   `await f(x)` inside a running event loop (asyncio.run),
                      the body awaiting asyncio.sleep(0): the loop's own
                      scheduling is part of the figure
  async method        an `async def` method whose body is a Task (a coroutine
                      function whose call binds the arguments as Python does
                      and makes the Task) against a Python async method; the
                      body reads an attribute and calls asyncio.sleep
  method, given await the same method machinery with a body that only awaits
                      the awaitable it is given (made by the caller) and
                      multiplies by an argument: the toolkit's own share

Figures on the development machine (8 cores, heavily shared: load average
about 34; best of 25, --n 100000):

  case                  C++ (us)  Python (us)   ratio
  round trip               0.427        0.406    1.05
  return only              0.221        0.210    1.05
  awaited in a loop        1.949        1.869    1.04
  async method             0.548        0.444    1.23
  method, given await      0.460        0.432    1.06

The async method was 1.45 in the same conditions while a Python coroutine
wrapped every Task. What it still costs above Python is its body: the
attribute read and the call of asyncio.sleep go through the C API, where
Python's own bytecode takes the interpreter's specialised paths (an
inline attribute slot, a call without a new evaluation loop).

Run: .venv/bin/python bench/bind_coroutine_bench.py [--n 200000]
(the toolkit's test modules come from the build tree: scripts/build.sh)
"""
import argparse
import asyncio
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "ext"))
import build_tree  # noqa: E402

build_tree.put_on_path()
import _vexor_task_test as t  # noqa: E402


async def py_await_one(awaitable):
    return await awaitable


async def py_value_of(x):
    return x


async def py_sleep_then(seconds, value):
    return await asyncio.sleep(seconds, value)


class PyWorker:
    def __init__(self, scale=2):
        self.scale = scale

    async def scaled(self, x):
        v = await asyncio.sleep(0, x)
        return v * self.scale

    async def relay(self, awaitable, times=1):
        v = await awaitable
        return v * times


def drive(coro):
    """Run a coroutine to its end the way asyncio's Task steps it."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


def best_of(fns, n, repeats):
    """Best time per call of each function; runs alternate so that load from
    elsewhere on the machine hits both sides alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeats):
        for k, fn in enumerate(fns):
            start = time.perf_counter()
            fn(n)
            best[k] = min(best[k], time.perf_counter() - start)
    return [b / n for b in best]


def case_round_trip(f):
    sleep = asyncio.sleep

    def run(n):
        for i in range(n):
            drive(f(sleep(0, i)))
    return run


def case_return_only(f):
    def run(n):
        for i in range(n):
            drive(f(i))
    return run


def case_loop(f):
    def run(n):
        async def main():
            for i in range(n):
                await f(0, i)
        asyncio.run(main())
    return run


def case_method(obj):
    def run(n):
        for i in range(n):
            drive(obj.scaled(i))
    return run


def case_method_relay(obj):
    sleep = asyncio.sleep

    def run(n):
        for i in range(n):
            drive(obj.relay(sleep(0, i), 3))
    return run


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args()
    n, reps = args.n, args.repeats

    # Sanity: both sides compute the same thing.
    assert drive(t.await_one(asyncio.sleep(0, 7))) == drive(py_await_one(asyncio.sleep(0, 7))) == 7
    assert drive(t.Worker(3).scaled(2)) == drive(PyWorker(3).scaled(2)) == 6

    cases = [
        ("round trip", case_round_trip(t.await_one), case_round_trip(py_await_one), n),
        ("return only", case_return_only(t.value_of), case_return_only(py_value_of), n),
        ("awaited in a loop", case_loop(t.sleep_then), case_loop(py_sleep_then), n // 4),
        ("async method", case_method(t.Worker(3)), case_method(PyWorker(3)), n),
        ("method, given await", case_method_relay(t.Worker(3)), case_method_relay(PyWorker(3)), n),
    ]
    print(f"{'case':<20}{'C++ (us)':>10}{'Python (us)':>13}{'ratio':>8}")
    for name, cpp, py, count in cases:
        c, p = best_of([cpp, py], count, reps)
        print(f"{name:<20}{c * 1e6:>10.3f}{p * 1e6:>13.3f}{c / p:>8.2f}")


if __name__ == "__main__":
    main()
