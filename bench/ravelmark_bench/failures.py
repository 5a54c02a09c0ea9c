"""What stops a run: a failure of one line, or a signal."""


class Failure(Exception):
    """A tool did not run as it should: the benchmark stops."""


class Interrupted(BaseException):
    """A signal that ends the run; raised where the script is, so that every
    context manager on the way out cleans up what it made."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum
