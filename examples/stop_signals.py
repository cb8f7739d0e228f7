"""Ctrl-C and SIGTERM end an example with one line and the usual status.

Ray's driver replaces the SIGTERM handler twice: ``ray.init`` turns it into
``sys.exit(15)``, and its core worker then installs a native handler that
prints a crash report and aborts (status 134). ``install`` puts Python's
handlers back (call it again after ``ray.init``); both signals then raise
``Stopped`` in the main thread, a ``KeyboardInterrupt``, so every library on
the way unwinds as it does for Ctrl-C and the example's ``finally`` blocks shut
Ray down.

The exception alone does not carry the signal through every library:
``ray.get`` answers an interrupted wait with a plain ``KeyboardInterrupt`` of
its own (the signal's name is lost), and a handler that happens to run inside
a finalizer, or under code that turns errors into its own, has its exception
dropped while training goes on. So the first signal is remembered, and until
the run has unwound it is delivered again every second.

Some moments cannot take an exception at all: a ``Stopped`` raised while a
compiled module initialises becomes an ``ImportError`` with a long traceback,
and ``ray.init`` puts its own handlers in place before ours are back. Inside
``deferred()`` (the heavy imports) a signal is only remembered and raised when
the block ends; ``init_ray`` starts Ray with the signals held until our
handlers are back, and shuts a half-started Ray down when one arrived.
"""
import _thread
import contextlib
import signal
import sys
import threading

SIGNALS = (signal.SIGINT, signal.SIGTERM)
REDELIVERY_S = 1.0


class Stopped(KeyboardInterrupt):
    """SIGINT or SIGTERM arrived."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class _State:
    received: "int | None" = None  # the first signal's number
    # Set once the clean-up that answers the signal has begun: no more
    # deliveries, a second signal must not cut it short.
    answered = threading.Event()
    deferring = 0  # > 0 inside deferred(): remember, raise at its end


def received():
    """The number of the first SIGINT or SIGTERM of this run, or None."""
    return _State.received


def _remember(signum):
    if _State.received is None:
        _State.received = signum
        threading.Thread(target=_deliver_again, name="stop-signal-redelivery", daemon=True).start()


def _raise_stopped(signum, frame):
    _remember(signum)
    if _State.answered.is_set() or _State.deferring:
        return
    raise Stopped(_State.received)


def _deliver_again():
    signum = signal.Signals(_State.received or signal.SIGTERM)
    while not _State.answered.wait(REDELIVERY_S):
        # Runs the handler again in the main thread (nothing while the
        # signals are ignored during a clean-up).
        _thread.interrupt_main(signum)


def _quiet_unraisable(unraisable, default=sys.unraisablehook):
    # A Stopped dropped inside a finalizer is delivered again: no report.
    if _State.received is not None and isinstance(unraisable.exc_value, KeyboardInterrupt):
        return
    default(unraisable)


def install():
    """SIGINT and SIGTERM raise ``Stopped`` from now on."""
    sys.unraisablehook = _quiet_unraisable
    for signum in SIGNALS:
        signal.signal(signum, _raise_stopped)


def ignore():
    """While shutting down: a second signal must not cut the clean-up short."""
    for signum in SIGNALS:
        signal.signal(signum, signal.SIG_IGN)
    if _State.received is not None:
        _State.answered.set()


@contextlib.contextmanager
def deferred():
    """A signal inside the block is raised as ``Stopped`` when it ends."""
    _State.deferring += 1
    try:
        yield
    finally:
        _State.deferring -= 1
    if _State.received is not None and not _State.deferring:
        raise Stopped(_State.received)


def init_ray(ray, **kwargs):
    """``ray.init(**kwargs)``, stoppable at every moment of it.

    ``ray.init`` turns SIGTERM into ``sys.exit(15)`` before it starts Ray's
    processes, then its core worker installs a native handler that aborts.
    The signals are held (blocked in this thread) from the core worker's
    start until our handlers are back, so one that arrives meanwhile waits
    and reaches ours; the processes Ray starts before that moment inherit
    no blocked signal. On a signal Ray is shut down before ``Stopped``."""
    from ray._private import worker

    connect = worker.connect

    def connect_with_signals_held(*args, **kw):
        signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
        return connect(*args, **kw)

    worker.connect = connect_with_signals_held
    try:
        with deferred():
            try:
                ray.init(**kwargs)
            except SystemExit as exit_:
                if exit_.code != signal.SIGTERM:
                    raise
                _remember(signal.SIGTERM)  # Ray's own handler took it
            finally:
                worker.connect = connect
                install()
                signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS)  # a held signal arrives here
            if _State.received is not None:
                ignore()
                ray.shutdown()
                install()
    except BaseException:
        if ray.is_initialized():
            ignore()
            ray.shutdown()
            install()
        raise


def run_stoppable(run, args):
    """``run(args)``'s exit status; after SIGINT or SIGTERM one line and the
    usual status instead (128 + the signal's number: 130, 143)."""
    install()
    try:
        status = run(args)
    except KeyboardInterrupt:
        status = None
    finally:
        if _State.received is not None:
            _State.answered.set()
    if _State.received is None and status is None:
        _State.received = signal.SIGINT  # a KeyboardInterrupt raised by the program itself
    if _State.received is not None:
        name = signal.Signals(_State.received).name
        print(f"stopped by {name}: run stopped, Ray shut down", file=sys.stderr, flush=True)
        return 128 + int(_State.received)
    return status
