"""The entry every script runs through: its own environment and directory,
one-line errors, every signal ending every child first."""

import os
import signal
import sys

from . import streams
from .children import become_subreaper, end_orphans
from .environment import settled
from .failures import Failure, Interrupted
from .signals import SIGNALS, interrupted, signal_name
from .streams import complain, flushed
from .text import one_line, shown


def entry(main):
    """Runs main() as a script's whole life: every signal of SIGNALS unwinds
    it as an exception (every child and its descendants ended, the rig and
    the scratch files removed on the way) and ends it with 128 + the signal;
    a failure is one line on standard error and exit status 1, and so is a
    standard output or error that went away (the results are written all
    the same). Usage errors are the Parser's."""
    prog = os.path.basename(sys.argv[0])
    for number in SIGNALS:
        signal.signal(number, interrupted)
    become_subreaper()
    try:
        with settled():
            try:
                status = main()
                flushed()
            finally:
                end_orphans()
        lost = streams.first_lost()
        if lost:
            name, reason = lost
            what = "standard output" if name == "<stdout>" \
                else "standard error"
            raise Failure(f"cannot write to {what} ({reason}): only its "
                          "report is lost")
    except Interrupted as interruption:
        complain(f"{prog}: stopped by {signal_name(interruption.signum)}; "
                 "removed what it had set up")
        status = 128 + interruption.signum
    except KeyboardInterrupt:
        # Before the handlers were in place.
        status = 128 + signal.SIGINT
    except (Failure, OSError) as failure:
        complain(f"{prog}: {shown(one_line(failure))}")
        status = 1
    except Exception as fault:  # a fault of the script's own: still one line
        complain(f"{prog}: internal error, {type(fault).__name__}: "
                 f"{shown(one_line(fault))[:200]}")
        status = 1
    sys.exit(status)
