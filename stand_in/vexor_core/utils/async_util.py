"""Bridge from synchronous code to coroutines."""
import asyncio
import contextvars
import functools
import threading
import types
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

    When nothing else waits on the loop (no callback ready, no timer due, no
    file watched but the loop's own wake-up pipe), the coroutine is first
    driven directly, with the loop set as the running one: an environment
    step that never suspends then costs no pass of the loop (its two
    selector polls and the task and callback machinery were about a quarter
    of a simulated step). At its first suspension the rest of it runs as a
    task of the loop, as ``run_until_complete`` runs it; what it left
    scheduled gets a pass of the loop before ``run`` returns, and while
    anything waits on the loop every call takes the loop's own path. Only
    the directly driven part runs outside a task: there
    ``asyncio.current_task()`` is None and the loop's ``is_running()`` false.
    """

    def __init__(self):
        self._loop = None
        self._own_files = 0

    def run(self, coro):
        # Asked without the exception get_running_loop() raises when no loop
        # runs, which is every call of an environment's step.
        if asyncio._get_running_loop() is not None:
            return _run_in_helper_thread(coro)
        loop = self._loop
        if loop is None or loop.is_closed():
            loop = self._loop = asyncio.new_event_loop()
            self._own_files = _watched_files(loop)
            weakref.finalize(self, _close_loop, loop)
        if not (type(coro) is types.CoroutineType and self._idle(loop)):
            return loop.run_until_complete(coro)
        # The coroutine's own copy of the context, as a task would give it,
        # kept by the task that runs the rest of it.
        context = contextvars.copy_context()
        asyncio.events._set_running_loop(loop)
        try:
            awaited = context.run(coro.send, None)
            suspended = True
        except StopIteration as done:
            result, suspended = done.value, False
        finally:
            asyncio.events._set_running_loop(None)
        if suspended:
            return loop.run_until_complete(loop.create_task(_resumed(coro, awaited), context=context))
        if not self._idle(loop):
            # What the coroutine scheduled runs as far as it would have in
            # the pass of the loop that ends run_until_complete.
            loop.call_soon(loop.stop)
            loop.run_forever()
        return result

    def _idle(self, loop):
        """Nothing but the coroutine about to run waits on ``loop``."""
        if self._own_files is None or loop._ready or _watched_files(loop) != self._own_files:
            return False
        timers = loop._scheduled
        return not timers or timers[0].when() > loop.time()

    def close(self):
        loop, self._loop = self._loop, None
        if loop is not None:
            _close_loop(loop)


def _watched_files(loop):
    # None for a loop that is not a selector loop: it never counts as idle.
    selector = getattr(loop, "_selector", None)
    return None if selector is None else len(selector.get_map())


@types.coroutine
def _resumed(coro, awaited):
    """The rest of ``coro``, which suspended on ``awaited``, as a coroutine a
    task can drive: ``yield from`` the suspended coroutine, resumed where it
    stopped."""
    while True:
        try:
            sent = yield awaited
        except GeneratorExit:
            coro.close()
            raise
        except BaseException as exc:  # thrown in by the task: handed on, as yield from does
            try:
                awaited = coro.throw(exc)
            except StopIteration as done:
                return done.value
        else:
            try:
                awaited = coro.send(sent)
            except StopIteration as done:
                return done.value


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
