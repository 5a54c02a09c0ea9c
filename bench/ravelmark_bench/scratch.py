"""The target of a run given none: a cached 100 MiB scratch file of its
own, in the run's private directory."""

import contextlib
import os

from .children import output_of
from .environment import private_file, private_path, remove_private
from .signals import signals_deferred
from .units import MIB, SPAN


@contextlib.contextmanager
def cached_file():
    """A 100 MiB file of random bytes in the run's private directory, read
    once so that it is cached."""
    fd = None
    try:
        with signals_deferred():
            fd = private_file("cached.img")
        with open(fd, "wb") as f:
            for _ in range(SPAN // MIB):
                f.write(os.urandom(MIB))
        path = private_path("cached.img")
        output_of(["cat", path])
        yield path
    finally:
        if fd is not None:
            remove_private("cached.img")
