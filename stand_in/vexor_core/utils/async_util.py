"""Bridge from synchronous code to coroutines."""
import asyncio
import functools
import threading


def _run(coro):
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return asyncio.run(coro)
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
