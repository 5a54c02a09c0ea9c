"""Whether a run's figures will be the device's, decided once before its
first pass, and why not in one line: the one verdict every command
gives."""

import os

from .drop import checkable
from .failures import Failure
from .layers import NEVER, RANGES, WHOLE_CACHE, layers_under, span_bytes_of
from .text import shown
from .units import MIB, NEGLIGIBLE_BYTES, SPAN

CACHE_NOTE = ("a regular file, a device held open elsewhere (mounted, or "
              "open in another process) and a loop device's backing file "
              "keep their cached pages between passes; a block device that "
              "nothing else holds open loses them at its last close")


# The all-zero blocks the span is counted in.
ZERO_BLOCK = 4096


# Why a run's figures are or are not the device's: the key of each reason a
# Verdict gives. A new reason is one entry here and one branch of
# whose_figures() or verdict_of().
CAUSES = {
    "dropped": "the target's cached pages are dropped before every pass",
    "whole_cache": "the whole system's page cache is dropped before every "
                   "pass",
    "scratch_file": "the run's own cached scratch file",
    "cached": "--cached keeps the cached pages between passes",
    "memory": "the target lives in memory",
    "stacked": "the target's pages are those of the files it stacks on",
    "no_size": "the target has no size",
    "short": "the span is shorter than 100 MiB",
    "unbacked": "holes or unwritten extents in the span",
    "zeros": "all-zero blocks in the span",
    "out_of_reach": "a layer under the target that nothing here can drop",
    "unchecked": "what stays cached cannot be checked",
    "needs_root": "only root can drop the whole system's page cache",
}
SCRATCH_FILE = "a cached scratch file: the page cache and the tool, not a " \
    "disk"
CACHED = ("--cached: the cached pages are kept between passes, so the curve "
          "may be the cache's")


class Verdict:
    """Whether a sweep's figures will be the device's, decided before the
    first pass. `device` True or False; `reason` why not, one line (None
    where they are the device's); `line` what is printed before the first
    pass, the reason in it; `dropped` whether any page is dropped before a
    pass; `zero_kib` the KiB of the span that read as all-zero blocks (None
    where the span was not read); `span_bytes` what a pass can read of it;
    `cause` the reason as a key of CAUSES."""

    def __init__(self, device, reason, line, cause, dropped=False,
                 zero_kib=None, span_bytes=None):
        self.device = device
        self.cause = cause
        self.reason = reason
        self.line = line
        self.dropped = dropped
        self.zero_kib = zero_kib
        self.span_bytes = span_bytes

    def said(self):
        """The verdict as the results hold it: "the device's" or "not the
        device's"."""
        return "the device's" if self.device else "not the device's"

    def __repr__(self):
        return f"Verdict({self.device!r}, {self.cause!r}, {self.reason!r})"


def verdict_of(target, cached=False, scratch_file=False):
    """The one verdict every command gives on a target before its first
    pass: on the run's own scratch file, with --cached (`cached`), or else
    from the layers under `target` (whose_figures())."""
    if scratch_file:
        return Verdict(False, SCRATCH_FILE, SCRATCH_FILE, "scratch_file")
    if cached:
        return Verdict(False, CACHED, f"--cached: {CACHE_NOTE}; so the curve "
                       "may be the cache's, not the device's", "cached")
    return whose_figures(target)


def zero_bytes(target, span):
    """Bytes of the first `span` bytes of `target` that lie in all-zero
    blocks of ZERO_BLOCK, read once, through the cache (the drop before
    each pass takes what this leaves)."""
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY
    try:
        fd = os.open(target, flags)
    except OSError as e:
        raise Failure(f"cannot read {shown(target)}: {e.strerror}")
    zero = bytes(ZERO_BLOCK)
    found = 0
    done = 0
    try:
        while done < span:
            try:
                data = os.pread(fd, min(MIB, span - done), done)
            except OSError as e:
                raise Failure(f"cannot read {shown(target)}: {e.strerror}")
            if not data:
                break
            view = memoryview(data)
            for start in range(0, len(data), ZERO_BLOCK):
                block = view[start:start + ZERO_BLOCK]
                if block == zero[:len(block)]:
                    found += len(block)
            done += len(data)
    finally:
        os.close(fd)
    return found


def opened_by_the_drop(layer, layers):
    """Whether the drop before each pass opens the layer and checks what
    stayed: a layer that does not serve a pass and cannot be read is left
    (a mounted disk a user cannot open)."""
    if layer.drop != RANGES:
        return False
    if layer.serves or layer is layers[0]:
        return True
    return os.access(layer.path, os.R_OK, effective_ids=True)


def whose_figures(target):
    """Before any pass: the Verdict on whether dropping the pages of every
    layer under `target` lets each pass read the device over its whole
    span, from the layers, their extents, the span's size and what the span
    holds (read once here). Its line says which, and why, to be printed as
    it is."""
    layers = layers_under(target)
    span = span_bytes_of(target)
    zeros = zero_bytes(target, span or SPAN)
    never = [layer for layer in layers if layer.drop == NEVER]
    whole = [layer for layer in layers if layer.drop == WHOLE_CACHE]
    root = os.geteuid() == 0
    dropped = any(layer.drop == RANGES for layer in layers) or \
        (bool(whole) and not never and root)
    name = shown(target)
    facts = {"dropped": dropped, "zero_kib": zeros // 1024,
             "span_bytes": span}

    def not_devices(cause, reason, line=None):
        line = line or (f"dropping the cached pages of {name} before every "
                        f"pass; {reason}: the curve is not called the "
                        "device's")
        return Verdict(False, reason, line, cause, **facts)

    if never and never[0] is layers[0]:
        what = "the memory's, not a device's" if never[0].memory \
            else "not called the device's"
        return not_devices("memory" if never[0].memory else "stacked",
                           never[0].reason,
                           f"{never[0].reason}: the curve is {what}")
    if not span:
        return not_devices("no_size", f"{name} has no size here: a pass has "
                           "nothing of the device to read")
    if span < SPAN:
        return not_devices("short", f"{name} holds {span} bytes, not the "
                           "100 MiB a pass counts")
    unbacked = [layer for layer in layers if layer.unbacked > NEGLIGIBLE_BYTES]
    if unbacked:
        return not_devices(
            "unbacked", f"{unbacked[0].unbacked // 1024} KiB of the span are "
            f"holes or unwritten extents of {shown(unbacked[0].path)}, read "
            "as zeros without the device")
    if zeros > span // 100:
        return not_devices(
            "zeros", f"{zeros // 1024} KiB of the span's {span // 1024} KiB "
            f"read as all-zero {ZERO_BLOCK // 1024} KiB blocks: a trimmed or "
            "never-written region may be answered by the controller, not "
            "the medium")
    if never:
        return not_devices("out_of_reach", never[0].reason, (
            f"dropping the cached pages of {name} and of the layers under it "
            f"before every pass; {never[0].reason}: the curve is not called "
            "the device's"))
    unchecked = [layer for layer in layers if opened_by_the_drop(layer, layers)
                 and not checkable(layer, follow=layer is layers[0])]
    if unchecked:
        return not_devices(
            "unchecked", f"what stays cached of {shown(unchecked[0].path)} "
            "after the drop cannot be checked: for a file the caller can "
            "neither write nor owns, mincore reports every page resident")
    if whole and not root:
        return not_devices("needs_root", f"{whole[0].reason}, and only root "
                           "can drop the whole system's page cache")
    if whole:
        return Verdict(True, None, (
            f"dropping the cached pages of {name} and the whole system's page "
            f"cache before every pass ({whole[0].reason}): the device's own "
            "curve"), "whole_cache", **facts)
    return Verdict(True, None, (f"dropping the cached pages of {name} before "
                                "every pass: the device's own curve"),
                   "dropped", **facts)
