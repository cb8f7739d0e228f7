"""Initialisation decorators of the platform."""
import functools
import inspect


def ensure_is_initialized(fn):
    """Call ``self.init()`` first when the instance says it is not initialised.

    Arguments and results pass through unchanged.
    """
    if inspect.iscoroutinefunction(fn):

        @functools.wraps(fn)
        async def async_wrapper(self, *args, **kwargs):
            if getattr(self, "is_initialized", True) is False and hasattr(self, "init"):
                res = self.init()
                if inspect.isawaitable(res):
                    await res
            return await fn(self, *args, **kwargs)

        return async_wrapper

    @functools.wraps(fn)
    def wrapper(self, *args, **kwargs):
        if getattr(self, "is_initialized", True) is False and hasattr(self, "init"):
            self.init()
        return fn(self, *args, **kwargs)

    return wrapper
