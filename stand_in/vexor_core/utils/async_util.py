"""Bridge from synchronous code to coroutines."""
import asyncio
import functools
import threading
import weakref


def _run(coro):
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return asyncio.run(coro)
    return _run_in_helper_thread(coro)


def _run_in_helper_thread(coro):
    # Called from inside a running loop: run the coroutine on a private loop
    # in a helper thread so the caller's loop is not re-entered.
    result = {}

    def target():
        try:
            result["value"] = asyncio.run(coro)
        except BaseException as exc:  # handed back to the caller below
            result["error"] = exc

    t = threading.Thread(target=target, daemon=True)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result.get("value")


def async_to_sync(fn):
    """Turn a coroutine function into a synchronous one (arguments and result unchanged)."""

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return _run(fn(*args, **kwargs))

    return wrapper


class EventLoop:
    """One event loop kept for the life of its owner, for synchronous code that
    runs many short coroutines (an environment's steps): ``run(coro)`` runs
    one to its end and returns its result or raises its error.

    ``asyncio.run`` makes, and tears down, a new loop for every call; here the
    loop is made at the first call and kept, so what the coroutines leave
    bound to it (connections, scheduled tasks) stays usable from one call to
    the next. Calls from several threads must not overlap. Called from
    inside a running loop, the coroutine runs on a helper thread as
    ``async_to_sync`` does. ``close()`` ends the loop as ``asyncio.run``
    would (leftover tasks cancelled, async generators finished); a later
    ``run`` starts a new one. A loop never closed is closed when its owner
    is collected.
    """

    def __init__(self):
        self._loop = None

    def run(self, coro):
        # Asked without the exception get_running_loop() raises when no loop
        # runs, which is every call of an environment's step.
        if asyncio._get_running_loop() is not None:
            return _run_in_helper_thread(coro)
        loop = self._loop
        if loop is None or loop.is_closed():
            loop = self._loop = asyncio.new_event_loop()
            weakref.finalize(self, _close_loop, loop)
        return loop.run_until_complete(coro)

    def close(self):
        loop, self._loop = self._loop, None
        if loop is not None:
            _close_loop(loop)


def _close_loop(loop):
    if loop.is_closed() or loop.is_running():
        return
    if asyncio._get_running_loop() is not None:
        # Collected while another loop runs in this thread (garbage collection
        # strikes anywhere): this one cannot run its clean-up here.
        loop.close()
        return
    try:
        pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
        for task in pending:
            task.cancel()
        if pending:
            loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        loop.run_until_complete(loop.shutdown_asyncgens())
    finally:
        loop.close()
