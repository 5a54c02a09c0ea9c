"""The results' columns and formats: what each CSV column and JSON key of
a sweep or a comparison holds, and the run's id every file carries."""

import collections
import secrets

TEST_TYPES = [("-r", "read", "read (-r)"), ("-rw", "read_write",
                                            "read/write (-rw)")]

# 2: every file of a sweep carries its run's id (run_id), and a sweep a
# signal stopped is marked incomplete. --overlay reads every format.
FORMAT = "ravelmark-sweep results 2"

FORMATS = ("ravelmark-sweep results 1", FORMAT)

# The run's id: the JSON's run_id, the last column of every CSV row, the
# charts' Identifier. A reader that finds two ids in one set refuses it.
RUN_ID = ("run_id", "the run's id, the same in every file of its results "
          "(CSV, JSON, charts): files that differ are of two runs")


def new_run_id():
    """A number that a CSV cell and a JSON number hold exactly."""
    return secrets.randbelow(2 ** 53)


def chart_identifier(run_id):
    return f"ravelmark run {run_id}"


def _figure(key, which):
    def value(point):
        figures = point.get(key)
        return None if figures is None else figures[which]
    return value


# (name, what it holds, its value in a point). A new column is one entry.
COLUMNS = [
    ("block_kib", "the block size, KiB", lambda point: point["block_kib"]),
    ("read_mib_s", "median rate of the -r runs, MiB/s",
     _figure("read", "median")),
    ("read_min", "slowest -r run, MiB/s", _figure("read", "min")),
    ("read_max", "fastest -r run, MiB/s", _figure("read", "max")),
    ("read_write_mib_s", "median rate of the -rw runs, MiB/s (empty with "
     "--read-only)", _figure("read_write", "median")),
    ("read_write_min", "slowest -rw run, MiB/s", _figure("read_write", "min")),
    ("read_write_max", "fastest -rw run, MiB/s", _figure("read_write", "max")),
    ("read_write_flushed_mib_s", "median of the -rw runs' 100 MiB (all a "
     "shorter target holds) over the whole ravelmark process, the flush after "
     "its timed pass included (what reached the device), MiB/s",
     _figure("read_write_flushed", "median")),
    ("read_write_flushed_min", "slowest -rw run so timed, MiB/s",
     _figure("read_write_flushed", "min")),
    ("read_write_flushed_max", "fastest -rw run so timed, MiB/s",
     _figure("read_write_flushed", "max")),
    ("resident_kib", "most KiB of the span still cached after the drop "
     "before a pass (empty where nothing was dropped)",
     lambda point: point.get("resident_kib")),
]

# A sweep's passes, one row each in the order they ran: sweep-passes.csv,
# and the JSON's "passes".
PASS_COLUMNS = [
    ("pass", "the pass's number, in the order the passes ran",
     lambda record: record["pass"]),
    ("round", "the round it belongs to", lambda record: record["round"]),
    ("started_s", "when it started, seconds after the first pass started",
     lambda record: f"{record['started_s']:.3f}"),
    ("test_type", "read (-r) or read_write (-rw)",
     lambda record: TEST_KEYS[record["test_type"]]),
    ("block_kib", "the block size, KiB", lambda record: record["block_kib"]),
    ("mib_s", "ravelmark's own figure, MiB/s", lambda record: record["mib_s"]),
    ("process_s", "the whole ravelmark process's seconds (for -rw the flush "
     "after its timed pass included)",
     lambda record: f"{record['process_s']:.3f}"),
    ("process_mib_s", "100 MiB (all a shorter target holds) over "
     "process_s, MiB/s (for -rw, what reached the device)",
     lambda record: record["process_mib_s"]),
    ("written_before_bytes", "bytes the -rw passes before it had written",
     lambda record: record["written_before_bytes"]),
]

TEST_KEYS = {test_type: key for test_type, key, _ in TEST_TYPES}

# 2: run_id in both files.
COMPARE_FORMAT = "ravelmark-compare results 2"


# One line of compare.csv: a tool's figures in a row of a target.
ToolFigure = collections.namedtuple("ToolFigure", "target row tool")


def _of_figures(which):
    return lambda found: found.row["figures"][found.tool][which]


# (name, what it holds, its value for a ToolFigure).
COMPARE_COLUMNS = [
    ("target", "the target: file, nbd or loop (the rig's), or target (the "
     "one given with --target)", lambda found: found.target["name"]),
    ("test_type", "read (-r) or read_write (-rw)",
     lambda found: found.row["test_type"]),
    ("block_kib", "the block size, KiB",
     lambda found: found.row["block_kib"]),
    ("tool", "what was timed: ravelmark, dd, fio, fio_direct (O_DIRECT, "
     "queue depth 1), fio_qd32 (O_DIRECT, 32 requests of 1 MiB in flight), "
     "process (ravelmark -rw over its whole process)",
     lambda found: found.tool),
    ("mib_s", "median rate of its runs, MiB/s", _of_figures("median")),
    ("min", "slowest run, MiB/s", _of_figures("min")),
    ("max", "fastest run, MiB/s", _of_figures("max")),
    ("runs", "how many runs", lambda found:
     len(found.row["figures"][found.tool]["every_run"])),
]
