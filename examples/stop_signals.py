"""Ctrl-C and SIGTERM end an example with one line and the usual status.

Ray's driver replaces the SIGTERM handler twice: ``ray.init`` turns it into
``sys.exit(15)``, and its core worker then installs a native handler that
prints a crash report and aborts (status 134). ``install`` puts Python's
handlers back (call it again after ``ray.init``); both signals then raise
``Stopped`` in the main thread, a ``KeyboardInterrupt``, so every library on
the way unwinds as it does for Ctrl-C and the example's ``finally`` blocks shut
Ray down.
"""
import signal
import sys

SIGNALS = (signal.SIGINT, signal.SIGTERM)


class Stopped(KeyboardInterrupt):
    """SIGINT or SIGTERM arrived."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


def _raise_stopped(signum, frame):
    raise Stopped(signum)


def install():
    """SIGINT and SIGTERM raise ``Stopped`` from now on."""
    for signum in SIGNALS:
        signal.signal(signum, _raise_stopped)


def ignore():
    """While shutting down: a second signal must not cut the clean-up short."""
    for signum in SIGNALS:
        signal.signal(signum, signal.SIG_IGN)


def run_stoppable(run, args):
    """``run(args)``'s exit status; after SIGINT or SIGTERM one line and the
    usual status instead (128 + the signal's number: 130, 143)."""
    install()
    try:
        return run(args)
    except KeyboardInterrupt as exc:
        signum = getattr(exc, "signum", signal.SIGINT)
        print(f"stopped by {signal.Signals(signum).name}: run stopped, Ray shut down", file=sys.stderr, flush=True)
        return 128 + int(signum)
