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
"""
import _thread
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


def received():
    """The number of the first SIGINT or SIGTERM of this run, or None."""
    return _State.received


def _raise_stopped(signum, frame):
    if _State.received is None:
        _State.received = signum
        threading.Thread(target=_deliver_again, name="stop-signal-redelivery", daemon=True).start()
    elif _State.answered.is_set():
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
