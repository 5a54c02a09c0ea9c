"""The run's lines on standard output and error, and the streams whose
reader went away."""

import contextlib
import os
import sys

# The streams whose reader went away (a closed pipe): the run goes on, its
# results are written, and it ends with status 1.
_lost = {}


def _write_line(stream, text):
    """A line on `stream`; a reader that went away costs the stream, never
    the run: the descriptor is pointed at /dev/null and the loss kept."""
    if stream.name in _lost:
        return
    try:
        print(text, file=stream, flush=True)
    except (OSError, ValueError) as e:
        _lost_stream(stream, e)


def _lost_stream(stream, error):
    reason = getattr(error, "strerror", None) or str(error)
    _lost.setdefault(stream.name, reason)
    with contextlib.suppress(OSError, ValueError):
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, stream.fileno())
        os.close(null)


def progress(text):
    """A line on standard error while a long run goes on."""
    _write_line(sys.stderr, text)


def say(text=""):
    """A line of the run's report on standard output."""
    _write_line(sys.stdout, text)


def complain(text):
    """The run's last line, on standard error, wherever that went."""
    with contextlib.suppress(OSError, ValueError):
        print(text, file=sys.stderr, flush=True)


def first_lost():
    """The first stream whose reader went away and why, or None."""
    return next(iter(_lost.items()), None)


def flushed():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError) as e:
            _lost_stream(stream, e)
