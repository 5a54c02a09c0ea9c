"""compare's lines and cells: where fio is not installed the target's
context line still comes first, and a tool that did not run has empty
cells, never 0.00; its memory disks hold data, not zeros."""

import os

from bench.scripts import COMPARE, RATE, run, saved_comparison
from support.needs import needs_nbd_disk, needs_root
from support.programs import find_program

# The table's columns on the rig's targets.
RIG_COLUMNS = ["target", "pattern", "block KiB", "ravelmark", "dd",
               "ravelmark/dd", "fio", "ravelmark/fio", "configured",
               "ravelmark/configured", "dd/configured", "fio/configured",
               "ravelmark peak RSS KiB"]


def without_fio():
    """What runs a script where fio is not installed: in a mount namespace
    of its own, fio's program covered by /dev/null, which runs nothing."""
    fio = find_program("fio")
    if fio is None:
        return []
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind /dev/null "$0" && exec "$@"', os.path.realpath(fio)]


def rig_rows(out):
    rows = []
    for line in out.splitlines():
        if line.startswith("| ") and not line.startswith("| target"):
            rows.append(dict(zip(RIG_COLUMNS, [
                cell.strip() for cell in line[1:-1].split("|")])))
    return rows


@needs_root
def test_without_fio_the_context_line_comes_first(tool, scratch):
    target = os.path.join(scratch, "target.img")
    with open(target, "wb") as f:
        f.write(os.urandom(4 * 1048576))
    status, out, err = run(COMPARE, "--tool", tool, "--target", target,
                           "--sizes", "4", "--runs", "1", "--out",
                           os.path.join(scratch, "out"),
                           prefix=without_fio())
    assert status == 0, out + err
    lines = out.splitlines()
    assert lines[0].startswith(f"{target}: kind file"), out
    assert "fio is not installed: its columns stay empty" in lines[1:], out


@needs_root
@needs_nbd_disk
def test_without_fio_its_cells_are_empty(tool, scratch):
    """On the nbd disk, whose read rows set every tool against the
    configured rate: fio's figure, its ratio to ravelmark's and to the
    configured rate are empty, the others there."""
    status, out, err = run(COMPARE, "--tool", tool, "--targets", "nbd",
                           "--sizes", "64", "--runs", "1", "--nbd-rate",
                           RATE, "--out", os.path.join(scratch, "out"),
                           prefix=without_fio())
    assert status == 0, out + err
    assert "fio is not installed: its columns stay empty" in out, out
    read = [row for row in rig_rows(out) if row["pattern"] == "read"]
    assert len(read) == 1, out
    row = read[0]
    assert [row["fio"], row["ravelmark/fio"], row["fio/configured"]] == \
        ["", "", ""], row
    assert row["configured"] and row["dd/configured"], row


@needs_nbd_disk
def test_its_memory_disk_is_filled_before_it_is_judged(tool, scratch):
    """The nbd disk, which reads as zeros where nothing was written, is
    filled first: its verdict finds no all-zero block in the span."""
    out_dir = os.path.join(scratch, "out")
    status, out, err = run(COMPARE, "--tool", tool, "--targets", "nbd",
                           "--sizes", "64", "--runs", "1", "--nbd-rate",
                           RATE, "--out", out_dir)
    assert status == 0, out + err
    verdicts = [line for line in out.splitlines()
                if line.startswith("nbd: ")]
    assert len(verdicts) == 1 and "all-zero" not in verdicts[0], out
    document, _ = saved_comparison(out_dir)
    assert document["targets"][0]["zero_kib"] == 0, document["targets"]
