"""The signals that end a run, their names, and holding them back while
something is made that must be known of to be removed."""

import contextlib
import signal

from .failures import Interrupted

# Every signal that ends a process by default and that a handler can
# catch and return from: each ends the run as SIGINT does, every child and
# its descendants first. Left out: SIGKILL and SIGSTOP, which nothing
# catches (each child dies with the script by its parent-death signal);
# SIGPIPE, which the interpreter ignores so that a closed pipe is an error
# of the write (a lost reader costs a report, never the run); and the
# faults of the interpreter itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
# SIGTRAP, SIGSYS, SIGABRT), after which no Python code can run safely.
SIGNALS = tuple(
    [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGUSR1,
     signal.SIGUSR2, signal.SIGALRM, signal.SIGTERM, signal.SIGSTKFLT,
     signal.SIGXCPU, signal.SIGXFSZ, signal.SIGVTALRM, signal.SIGPROF,
     signal.SIGIO, signal.SIGPWR] +
    list(range(signal.SIGRTMIN, signal.SIGRTMAX + 1)))


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"SIGRTMIN+{number - signal.SIGRTMIN}"


def interrupted(signum, _frame):
    # Once: the cleanup that follows is not to be cut short by a second one.
    for number in SIGNALS:
        signal.signal(number, signal.SIG_IGN)
    raise Interrupted(signum)


@contextlib.contextmanager
def signals_deferred():
    """Holds the signals of SIGNALS back while something is made that the
    code after it must know of to remove (a directory, a loop device, a
    server): one that comes meanwhile is raised when the block ends, once
    its caller holds what it made."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
