"""Every child of the scripts: started in the run's own environment,
killed with the script, and ended with every process under it."""

import contextlib
import ctypes
import functools
import os
import signal
import subprocess
import time

from . import environment
from .failures import Failure
from .signals import signals_deferred
from .text import one_line, shown

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
PR_GET_CHILD_SUBREAPER = 37


def become_subreaper():
    """Orphans of the children (fio's job processes, say, when fio is ended
    first) are reparented to this script, not to init: they stay among its
    descendants, to be found and ended, and it reaps them."""
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _is_subreaper():
    """Whether the kernel reparents orphans of this process's descendants
    to it."""
    flag = ctypes.c_int(0)
    if _libc.prctl(PR_GET_CHILD_SUBREAPER, ctypes.byref(flag), 0, 0, 0) != 0:
        return False
    return flag.value != 0


def _in_the_child(parent):
    """Run in each child between fork and exec: it dies with this script
    (even by SIGKILL, which nothing here can catch), and takes none of the
    signals the script holds back while it starts one."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        # The script died before the call above took effect.
        os._exit(1)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def start(command, **options):
    """Every child of the scripts is started here: in the run's own
    environment and directory, killed with the script, with no signal held
    back. Call it where a signal is held back (signals_deferred), with
    whatever ends the child already armed: end_tree() ends it."""
    child = subprocess.Popen(
        command, env=environment.CHILD_ENVIRONMENT,
        preexec_fn=functools.partial(_in_the_child, os.getpid()), **options)
    _tracked.add(child.pid)
    return child


def completed(command, **options):
    """subprocess.run through start(): the child's status and output; a
    signal that comes meanwhile ends it with its descendants first."""
    child = None
    try:
        with signals_deferred():
            child = start(command, stdin=subprocess.DEVNULL, **options)
        out, err = child.communicate()
    finally:
        if child is not None:
            end_tree(child)
    return subprocess.CompletedProcess(command, child.returncode, out, err)


def _children_of():
    """Each live process's parent, read from /proc: {pid: ppid}."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except (OSError, IndexError):
            continue
        # A zombie holds nothing; its parent reaps it.
        if fields[0] != b"Z":
            parents[int(name)] = int(fields[1])
    return parents


def descendants(pids, parents=None):
    """Every live process under any of `pids`, found by their parents."""
    parents = _children_of() if parents is None else parents
    found = set()
    edge = set(pids)
    while edge:
        edge = {child for child, parent in parents.items()
                if parent in edge and child not in found}
        found |= edge
    return found


def _stop_and_kill(pids):
    """Stops every process of `pids` and what they start meanwhile (a
    stopped process forks no more), then kills them all; returns them."""
    stopped = set()
    pids = set(pids)
    while pids - stopped:
        for pid in pids - stopped:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(pid, signal.SIGSTOP)
        stopped |= pids
        pids = stopped | descendants(stopped)
    for pid in stopped:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, signal.SIGKILL)
    return stopped


def _reap(pids):
    """Waits for each of `pids` that became this script's child (orphans
    reparented to the subreaper) and for the others to be gone."""
    for pid in pids:
        for _ in range(500):
            try:
                done, _ = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                done = pid if not os.path.exists(f"/proc/{pid}") or \
                    _children_of().get(pid) is None else 0
            if done:
                break
            time.sleep(0.01)


# The children start() made, each to be ended by end_tree(): any other
# child of this script is an orphan that it took in as the subreaper.
_tracked = set()


def end_tree(child):
    """Ends a child and every process under it, whatever group each is in
    (fio's job processes are in groups of their own), and waits for them,
    so that nothing of it still holds a file or device when the caller goes
    on to remove it. Not to be cut short by a signal: one that comes
    meanwhile is raised once it is done."""
    with signals_deferred():
        if child.poll() is None:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(child.pid, signal.SIGTERM)
            with contextlib.suppress(ProcessLookupError):
                child.send_signal(signal.SIGTERM)
            try:
                child.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        # What is left under it, and what it left to this script.
        under = descendants([child.pid]) | _orphans()
        if child.poll() is None:
            under.add(child.pid)
        killed = _stop_and_kill(under)
        child.wait()
        _tracked.discard(child.pid)
        _reap(killed - {child.pid})


def _orphans():
    """Processes reparented to this script: none of its own children. The
    kernel reparents orphans only to a subreaper: to any other process,
    every child is one that it started itself."""
    if not _is_subreaper():
        return set()
    me = os.getpid()
    return {pid for pid, parent in _children_of().items()
            if parent == me and pid not in _tracked}


def end_orphans():
    """At the end of the run: whatever a child left behind goes too."""
    with contextlib.suppress(OSError):
        _reap(_stop_and_kill(_orphans()))


@contextlib.contextmanager
def child_group(command, **options):
    """A child in a process group of its own, so that a signal to this
    script (a terminal's Ctrl-C goes to its foreground group) reaches the
    child only through the script, which ends it with every process under
    it and waits for them before anything the child used is removed. The
    child is started where that end is already armed."""
    child = None
    try:
        with signals_deferred():
            child = start(command, process_group=0, **options)
        yield child
    finally:
        if child is not None:
            end_tree(child)


def output_of(command):
    """The standard output and error of a measuring child (fio, dd, time,
    the tool), which must exit with 0."""
    with child_group(command, stdin=subprocess.DEVNULL,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        out, err = child.communicate()
    out = out.decode("utf-8", "replace")
    err = err.decode("utf-8", "replace")
    if child.returncode != 0:
        said = one_line(err or out) or "nothing"
        raise Failure(f"{shown(' '.join(command))} exited "
                      f"{child.returncode}: {shown(said)}")
    return out, err
