"""Real faults: devices that refuse, fail, fill up, vanish or hold nothing,
and a pass cut short by a signal."""

import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from ravelmark_bench.rig import (Unavailable, loop_device, nbd_file,
                                 rate_limited)

from blackbox.rig import (COMPLETED, STARTED, digest, ext4_image, file_data,
                          memory_cgroup, memory_cgroup_usage,
                          memory_neighbour, nbd_target,
                          need_native_system_calls, pending,
                          rest_of_the_output, set_memory_cgroup_limit,
                          start_pass, uncached_file)
from support import MIB, SPAN
from support.files import RANDOM, filled, new_directory, written_back
from support.mounts import mounted, tmpfs
from support.needs import (MachineKind, needs_loop_device, needs_nbd_disk,
                           needs_programs, needs_root)
from support.programs import sh


# Real faults.

def test_write_error_on_the_first_block(tool, scratch):
    # /dev/full reads as zeros and refuses every write.
    tool.expect([tool.path("/dev/full"), "-rw"], STARTED + "disk write error\n")


@needs_nbd_disk
def test_read_error_on_the_first_block(tool, scratch, test_type):
    # A disk whose every read fails; the log shows any write that reached it.
    log = os.path.join(scratch, "writes.log")
    with nbd_file([
            "--filter=log", "--filter=error", "memory", "8M",
            "error-pread=EIO", "error-pread-rate=100%",
            f"logfile={log}"], new_directory(scratch, "nbd-unreadable")) \
            as (path, _):
        tool.expect([tool.path(path), test_type],
                    STARTED + "disk read error\n")
    with open(log) as f:
        assert "Read id=" in f.read(), "the disk was never asked to read"
    assert writes_in_log(log) == [], "a block that was never read was written"


def test_read_error_on_a_fifo(tool, scratch, test_type):
    # A pipe has no offsets: its first read is a read error, at once, not a
    # wait for a writer that never comes.
    fifo = os.path.join(scratch, "fifo")
    os.mkfifo(fifo)
    # Windows names it by its path on Wine's Z: drive.
    target = "\\\\?\\Z:" + tool.path(fifo) if tool.windows else fifo
    # Hold a reader so that anything written would stay in the pipe.
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        tool.expect([target, test_type], STARTED + "disk read error\n",
                    timeout=60)
        assert pending(reader) == b"", "-rw wrote into the FIFO"
    finally:
        os.close(reader)


# A character device whose read waits for input (a terminal, the kernel
# log, a serial line) is never waited on: its read fails at once.
WAITING_DEVICES = [pytest.param("terminal", "-r", id="terminal -r"),
                   pytest.param("terminal", "-rw", id="terminal -rw"),
                   # Written back, its records would go into the log.
                   pytest.param("kernel log", "-r", id="kernel log -r",
                                marks=needs_root)]


@pytest.mark.platforms("posix")
@pytest.mark.parametrize("kind,test_type", WAITING_DEVICES)
def test_device_that_waits_for_input_is_a_read_error(tool, scratch, kind,
                                                     test_type):
    master, slave = os.openpty()
    try:
        if kind == "terminal":
            target = os.ttyname(slave)
        else:
            target = "/dev/kmsg"
        tool.expect([target, test_type], STARTED + "disk read error\n",
                    timeout=60)
        assert pending(master) == b"", "-rw wrote into the terminal"
    finally:
        os.close(master)
        os.close(slave)


@needs_root
@needs_programs("mount")
def test_write_error_mid_pass_on_a_full_filesystem(tool, scratch):
    mount = os.path.join(scratch, "small")
    os.mkdir(mount)
    with tmpfs(mount, "20m"):
        image = os.path.join(mount, "sparse.img")
        with open(image, "wb") as f:
            f.truncate(SPAN)
        # Holes read as zeros; writing them back needs blocks there are none of.
        tool.expect([tool.path(image), "-rw"], STARTED + "disk write error\n")
        assert os.path.getsize(image) == SPAN
        used = os.stat(image).st_blocks * 512
        assert 0 < used <= 20 * MIB, used


# A memory cgroup whose limit the buffer would pass: the kernel would let the
# allocation through and kill the tool when it touched the pages.
CGROUP_LIMIT = 40 * MIB


@pytest.mark.platforms("posix")
@needs_root
def test_memory_cgroup_below_the_buffer(tool, scratch, test_type):
    image = os.path.join(scratch, "full.img")
    filled(image, SPAN, RANDOM)
    with memory_cgroup(CGROUP_LIMIT) as procs:
        for target in [image, os.path.join(scratch, "missing")]:
            tool.expect([tool.path(target), "-r", "-b", "102400"],
                        "not enough memory for testing\n", cgroup=procs)
        # The page cache the cgroup is charged with is no reason to refuse:
        # the kernel reclaims it first. 12.5 MiB fit beside the tool, also
        # beside an emulator or the sanitizers' runtime.
        subprocess.run(["cat", image], stdout=subprocess.DEVNULL, check=True,
                       preexec_fn=lambda: open(procs, "w").write("0"))
        tool.expect_completed([tool.path(image), test_type, "-b", "12800"],
                              cgroup=procs)


@pytest.mark.platforms("posix")
@needs_root
def test_memory_cgroup_held_by_another_process(tool, scratch):
    # What another process of the cgroup holds cannot be reclaimed: a buffer
    # in the room it leaves would get that process or the tool killed.
    image = os.path.join(scratch, "full.img")
    filled(image, SPAN, RANDOM)
    with memory_cgroup(60 * MIB) as procs:
        holder = subprocess.Popen(
            [sys.executable, "-c", "import sys, time\n"
             "held = bytearray(b'x') * (40 << 20)\n"
             "print('holding', flush=True)\ntime.sleep(600)"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            preexec_fn=lambda: open(procs, "w").write("0"))
        try:
            assert holder.stdout.readline() == b"holding\n"
            tool.expect([tool.path(image), "-r", "-b", "25600"],
                        "not enough memory for testing\n", cgroup=procs)
            assert holder.poll() is None, "the other process was killed"
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()


# The room a cgroup leaves must hold the block and a headroom beside it: the
# tool's own pages and page tables, the page cache its reads bring in and
# what memory.stat has not counted yet. With the block alone, the kernel
# killed the tool at each of these limits, its file not in the page cache.
BLOCK = 25 * MIB
NOT_ENOUGH = "not enough memory for testing\n"


@pytest.mark.platforms("posix")
@needs_root
@pytest.mark.parametrize("above", [0, 128 << 10, 256 << 10, 512 << 10, MIB],
                         ids=["+0", "+128 KiB", "+256 KiB", "+512 KiB",
                              "+1 MiB"])
def test_memory_cgroup_just_above_the_block(tool, scratch, above):
    image = os.path.join(scratch, "full.img")
    filled(image, SPAN, RANDOM)
    with memory_cgroup(BLOCK + above) as procs:
        uncached_file(image)
        tool.expect([tool.path(image), "-r", "-b", "25600"], NOT_ENOUGH,
                    cgroup=procs)


HOLDS_40_MIB = "held = bytearray(b'x') * (40 << 20)"

# Kernel memory, charged to the cgroup as much as a process's own: 120 MiB
# of pipe buffers, pipes of 1 MiB each filled to the brim.
HOLDS_120_MIB_OF_PIPE_BUFFERS = (
    "import fcntl, os\n"
    "pipes = []\n"
    "for _ in range(120):\n"
    "    r, w = os.pipe()\n"
    "    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 1 << 20)\n"
    "    os.set_blocking(w, False)\n"
    "    try:\n"
    "        while True:\n"
    "            os.write(w, bytes(65536))\n"
    "    except BlockingIOError:\n"
    "        pass\n"
    "    pipes.append((r, w))\n")


@pytest.mark.platforms("posix")
@needs_root
def test_memory_cgroup_held_in_kernel_memory(tool, scratch):
    # A 100 MiB buffer beside 120 MiB of pipe buffers passes a 200 MiB
    # limit: the kernel killed the tool, and no line was printed. The same
    # room holds a 25 MiB one.
    image = os.path.join(scratch, "full.img")
    filled(image, SPAN, RANDOM)
    with memory_cgroup(200 * MIB) as procs, \
            memory_neighbour(procs, HOLDS_120_MIB_OF_PIPE_BUFFERS) as neighbour:
        held = memory_cgroup_usage(procs)
        assert held >= 120 * MIB, f"the pipes hold {held} bytes"
        tool.expect([tool.path(image), "-r", "-b", "102400"], NOT_ENOUGH,
                    cgroup=procs)
        tool.expect_completed([tool.path(image), "-r", "-b", "25600"],
                              cgroup=procs)
        assert neighbour.poll() is None, "the neighbour was killed"


def refused_or_measured(done):
    """The memory line or a figure, never a kill."""
    assert done.returncode == 0, f"exit status {done.returncode}"
    out = done.stdout.decode("latin-1")
    assert out == NOT_ENOUGH or (out.startswith(STARTED) and COMPLETED.fullmatch(
        out[len(STARTED):])), repr(out)


@pytest.mark.platforms("posix")
@needs_root
def test_memory_cgroup_neighbour_outlives_a_tight_limit(tool, scratch):
    # The limit the other program's memory, the block and 700 KiB: the OOM
    # killer once chose the neighbour, and the tool printed a figure.
    image = os.path.join(scratch, "full.img")
    filled(image, SPAN, RANDOM)
    with memory_cgroup(256 * MIB) as procs, \
            memory_neighbour(procs, HOLDS_40_MIB) as neighbour:
        set_memory_cgroup_limit(
            procs, memory_cgroup_usage(procs) + BLOCK + (700 << 10))
        uncached_file(image)
        done = tool.launch([tool.path(image), "-r", "-b", "25600"],
                           cgroup=procs)
        assert neighbour.poll() is None, "the neighbour was killed"
        refused_or_measured(done)


@pytest.mark.platforms("posix")
@needs_root
def test_memory_cgroup_two_tools_race_for_one_block(tool, scratch):
    # Two tools that both look before either touches its buffer both see
    # room for one block. The kernel must kill one of them, never the
    # neighbour, which holds more than either. v2's memory.oom.group would
    # kill the whole cgroup; the rig leaves it off.
    image = os.path.join(scratch, "full.img")
    filled(image, SPAN, RANDOM)
    gate = os.path.join(scratch, "gate")
    os.mkfifo(gate)
    # Each waits for its line at the gate, then becomes the tool.
    wait_at_gate = ["sh", "-c", 'read _ < "$0" && exec "$@"', gate]
    with memory_cgroup(256 * MIB) as procs, \
            memory_neighbour(procs, HOLDS_40_MIB) as neighbour:
        # Room for one block and its headroom while both have started
        # (under qemu-user or the sanitizers each holds some 6 MiB first),
        # not for two blocks.
        set_memory_cgroup_limit(
            procs, memory_cgroup_usage(procs) + BLOCK + 22 * MIB)
        for _ in range(5):
            # Read-write, the gate never blocks its readers' open.
            opener = os.open(gate, os.O_RDWR)
            done = [None, None]

            def run(index):
                done[index] = tool.launch(
                    [tool.path(image), "-r", "-b", "25600"],
                    prefix=wait_at_gate, cgroup=procs, timeout=120)
            threads = [threading.Thread(target=run, args=(index,))
                       for index in range(2)]
            try:
                for thread in threads:
                    thread.start()
                time.sleep(0.5)
                os.write(opener, b"\n\n")
                for thread in threads:
                    thread.join()
            finally:
                os.close(opener)
            assert neighbour.poll() is None, "the neighbour was killed"
            for run_of_one in done:
                if run_of_one.returncode == -signal.SIGKILL:
                    assert run_of_one.stdout in (b"", STARTED.encode())
                else:
                    refused_or_measured(run_of_one)


@pytest.mark.platforms("posix")
@needs_root
def test_memory_cgroup_memory_freed_lazily_is_room(tool, scratch):
    # Private anonymous pages freed with MADV_FREE stay mapped, and v1's
    # total_rss counts them, but the kernel reclaims them: 40 MiB so freed
    # in a 64 MiB cgroup leave room for a 25 MiB block, as dd finds.
    image = os.path.join(scratch, "full.img")
    filled(image, SPAN, RANDOM)
    lazily_freed = ("import mmap\n"
                    "lazy = mmap.mmap(-1, 40 << 20, mmap.MAP_PRIVATE\n"
                    "                 | mmap.MAP_ANONYMOUS)\n"
                    "for page in range(0, 40 << 20, mmap.PAGESIZE):\n"
                    "    lazy[page] = 1\n"
                    "lazy.madvise(mmap.MADV_FREE)")
    with memory_cgroup(64 * MIB) as procs, \
            memory_neighbour(procs, lazily_freed) as neighbour:
        tool.expect_completed([tool.path(image), "-r", "-b", "25600"],
                              cgroup=procs)
        assert neighbour.poll() is None, "the neighbour was killed"


def test_no_memory_for_the_buffer(tool, scratch):
    if tool.sanitized:
        raise MachineKind("the sanitizer runtime reserves more address space "
                          "than the limit")
    if tool.foreign:
        raise MachineKind("qemu-user reserves the guest's address space as it "
                          "starts, under the same limit")
    if tool.windows:
        raise MachineKind("Wine reserves the whole Windows address space as "
                          "it starts: a limit that would fail the buffer "
                          "stops Wine first, and one Wine starts under leaves "
                          "room for it")
    image = os.path.join(scratch, "full.img")
    filled(image, SPAN, RANDOM)
    for target in [image, os.path.join(scratch, "missing")]:
        tool.expect([tool.path(target), "-r", "-b", "102400"],
                    "not enough memory for testing\n", limit_memory=64 * MIB)


# A flush that fails after a write-back pass is a write error, whatever the
# system calls it; a device that holds no data is never asked to flush.

FLUSH_ERRORS = ["EROFS", "EINVAL", "EIO", "ENOSPC"]


def check_flush_failure(tool, target, data_of, call, error):
    need_native_system_calls(tool)
    before = data_of()
    done = tool.launch([target, "-rw", "-b", "64"], prefix=[
        "strace", "-f", "-o", "/dev/null", "-e",
        f"inject={call}:error={error}"],
        environment={"ASAN_OPTIONS": "detect_leaks=0"})
    out = done.stdout.replace(b"\r\n", b"\n")
    assert done.returncode == 0, (error, done)
    assert out == (STARTED + "disk write error\n").encode(), (error, out)
    assert data_of() == before, f"{error}: the target changed"


@needs_programs("strace")
@pytest.mark.parametrize("error", FLUSH_ERRORS)
def test_failed_flush_of_a_file_is_a_write_error(tool, scratch, error):
    image = os.path.join(scratch, "f.img")
    filled(image, 4 * MIB, RANDOM)
    # Wine flushes a file with fsync on its descriptor.
    check_flush_failure(tool, tool.path(image), file_data(image),
                        "fsync" if tool.windows else "fdatasync", error)


@pytest.mark.platforms("posix")
@needs_loop_device
@needs_programs("strace")
@pytest.mark.parametrize("error", FLUSH_ERRORS)
def test_failed_flush_of_a_block_device_is_a_write_error(tool, scratch,
                                                         error):
    image = os.path.join(scratch, "disk.img")
    filled(image, 4 * MIB, RANDOM)
    with loop_device(image) as device:
        check_flush_failure(tool, device, lambda: digest(device), "fdatasync",
                            error)


@pytest.mark.platforms("posix")
@needs_loop_device
@needs_programs("strace", "mkfs.ext4", "mount")
def test_flush_on_a_filesystem_gone_read_only_is_a_write_error(tool, scratch):
    # ext4 with errors=remount-ro turns read-only under a pass whose writes
    # are still in the cache: its flush fails with EROFS, and the writes
    # never reached the disk.
    need_native_system_calls(tool)
    image, mount = ext4_image(scratch, 64 * MIB)
    with loop_device(image) as device:
        with mounted(device, mount, "-o", "errors=remount-ro"):
            target = os.path.join(mount, "f.img")
            filled(target, 8 * MIB, RANDOM)
            written_back(mount)
            # The flush waits three seconds before it starts; the error
            # strikes a second after the start line, when a pass of 8 MiB
            # has long ended.
            run = start_pass(tool, [target, "-rw"], prefix=[
                "strace", "-f", "-o", "/dev/null", "-e",
                "inject=fdatasync:delay_enter=3000000"],
                environment={"ASAN_OPTIONS": "detect_leaks=0"})
            time.sleep(1.0)
            trigger = f"/sys/fs/ext4/{os.path.basename(device)}/trigger_fs_error"
            if not os.path.exists(trigger):
                run.kill()
                run.communicate()
                raise Unavailable(f"this kernel has no {trigger}")
            with open(trigger, "w") as f:
                f.write("test\n")
            out = rest_of_the_output(run)
            assert out == "disk write error\n", out
            assert run.returncode == 0, run.returncode


def test_character_device_needs_no_flush(tool, scratch):
    # The same outcome on both builds; under Wine /dev/zero is a character
    # device on Z:.
    zero = "\\\\?\\Z:\\dev\\zero" if tool.windows else "/dev/zero"
    tool.expect_completed([zero, "-rw"])
    if not tool.foreign and shutil.which("strace"):
        # Natively, not asked at all: a failure it would give cannot count.
        done = tool.launch([zero, "-rw"], prefix=[
            "strace", "-f", "-o", "/dev/null", "-e",
            "inject=fdatasync,fsync:error=EIO"],
            environment={"ASAN_OPTIONS": "detect_leaks=0"})
        out = done.stdout.replace(b"\r\n", b"\n").decode()
        assert COMPLETED.fullmatch(out[len(STARTED):]), out


def test_target_with_nothing_to_read_is_a_read_error(tool, scratch,
                                                     test_type):
    empty = os.path.join(scratch, "empty.img")
    open(empty, "wb").close()
    targets = [tool.path(empty),
               "\\\\.\\NUL" if tool.windows else "/dev/null"]
    for target in targets:
        tool.expect([target, test_type], STARTED + "disk read error\n")
    assert os.path.getsize(empty) == 0


def bad_sector_map(path, bad_offset, size):
    """A GNU ddrescue map in which the 512 bytes at bad_offset failed."""
    regions = [(0, bad_offset, "+"), (bad_offset, 512, "-"),
               (bad_offset + 512, size - bad_offset - 512, "+")]
    with open(path, "w") as f:
        f.write("# Mapfile. Created by GNU ddrescue\n"
                "# current_pos  current_status\n0x00000000     +\n"
                "#      pos        size  status\n")
        for start, length, status in regions:
            if length:
                f.write(f"0x{start:08X}  0x{length:08X}  {status}\n")


def writes_in_log(log):
    """(offset, count) of every write the device got, from nbdkit's log."""
    with open(log) as f:
        return [(int(m.group(1), 16), int(m.group(2), 16)) for m in
                re.finditer(r"Write id=\d+ offset=0x([0-9a-f]+) "
                            r"count=0x([0-9a-f]+)", f.read())]


def same_bytes_outside(path, original, hole_start, hole_length):
    """Whether `path` still reads as `original` everywhere but the hole."""
    with open(path, "rb") as device, open(original, "rb") as reference:
        for start, end in [(0, hole_start),
                           (hole_start + hole_length, SPAN)]:
            device.seek(start)
            reference.seek(start)
            left = end - start
            while left:
                chunk = min(left, 4 * MIB)
                if device.read(chunk) != reference.read(chunk):
                    return False
                left -= chunk
    return True


BAD_SECTOR_BLOCKS = [("first", 0), ("middle", 50), ("last", 99)]


def check_bad_sector(tool, scratch, through_loop, test_type, where, block):
    image = os.path.join(scratch, "disk.img")
    filled(image, SPAN, RANDOM)
    # Half way into the block, so that no read ends exactly at it.
    bad = block * MIB + MIB // 2
    mapfile = os.path.join(scratch, f"{where}.map")
    bad_sector_map(mapfile, bad, SPAN)
    log = os.path.join(scratch, f"{where}.log")
    with nbd_file([
            # cow makes the read-only ddrescue view writable; the
            # log shows every write that reached the device.
            "--filter=log", "--filter=cow", "--filter=ddrescue",
            "file", image, f"ddrescue-mapfile={mapfile}",
            f"logfile={log}"], new_directory(scratch, f"nbd-{where}")) \
            as (path, _):
        # Detaching a loop device writes back whatever it cached.
        with nbd_target(tool, path, through_loop) as disk:
            tool.expect([disk, test_type], STARTED + "disk read error\n")
        # Readahead near the bad sector fails a whole read of its
        # block, so the failed block is left out of the comparison.
        assert same_bytes_outside(path, image, block * MIB, MIB), \
            f"{where}: readable bytes changed"
    failed_block = block * MIB
    for offset, count in writes_in_log(log):
        assert test_type == "-rw", (where, "-r wrote", offset)
        assert offset + count <= failed_block, \
            f"{where}: write at {offset:#x}+{count:#x}"
    if test_type == "-rw" and block > 0:
        assert writes_in_log(log), f"{where}: no block written back"


# An nbd disk seen as a file through FUSE, and as a block device through a
# loop device over that file.
THROUGH = [pytest.param(False, id="file"),
           pytest.param(True, id="block device", marks=needs_loop_device)]


@needs_nbd_disk
@pytest.mark.parametrize("through_loop", THROUGH)
@pytest.mark.parametrize("where,block", BAD_SECTOR_BLOCKS,
                         ids=[where for where, _ in BAD_SECTOR_BLOCKS])
def test_bad_sector_in_the_first_middle_and_last_block(tool, scratch,
                                                       through_loop, test_type,
                                                       where, block):
    check_bad_sector(tool, scratch, through_loop, test_type, where, block)


def refusing_disk(image, refused):
    """nbdkit arguments for a disk of shell methods over `image` that refuses
    every write reaching the 512 bytes at `refused`. protect would let
    through a write that does not change the bytes, as every write-back
    does; this refuses by offset."""
    pwrite = (f'if [ $(($4 + $3)) -gt {refused} ] && [ $4 -lt {refused + 512} ]'
              f'; then echo "EIO refused" >&2; exit 1; fi; '
              f'exec dd of="{image}" bs=64K seek=$4 oflag=seek_bytes '
              f'conv=notrunc status=none')
    pread = (f'exec dd if="{image}" bs=64K skip=$4 count=$3 '
             f'iflag=skip_bytes,count_bytes status=none')
    return ["eval", f"get_size=echo {os.path.getsize(image)}",
            "can_write=exit 0", f"pread={pread}", f"pwrite={pwrite}"]


@needs_nbd_disk
@needs_programs("dd")
def test_write_refused_in_the_middle_of_the_span(tool, scratch):
    image = os.path.join(scratch, "disk.img")
    filled(image, SPAN, RANDOM)
    original = os.path.join(scratch, "original.img")
    shutil.copyfile(image, original)
    refused = 50 * MIB
    log = os.path.join(scratch, "writes.log")
    with nbd_file(["--filter=log"] + refusing_disk(image, refused)
                  + [f"logfile={log}"],
                  new_directory(scratch, "nbd-refusing")) as (path, _):
        tool.expect([tool.path(path), "-rw"], STARTED + "disk write error\n")
    assert digest(image) == digest(original)
    writes = writes_in_log(log)
    assert writes and max(o + c for o, c in writes) > refused, writes


@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
def test_write_refused_when_a_block_device_writes_back(tool, scratch):
    # Through a block device the pass's writes land in its cache and reach
    # the device after the last one returned; a refusal then is still a
    # write error, not a completed pass.
    image = os.path.join(scratch, "disk.img")
    filled(image, SPAN, RANDOM)
    before = digest(image)
    with nbd_file(refusing_disk(image, 50 * MIB),
                  new_directory(scratch, "nbd-refusing")) as (path, _):
        with nbd_target(tool, path, through_loop=True) as disk:
            tool.expect([disk, "-rw"], STARTED + "disk write error\n")
            tool.expect_completed([disk, "-r"])
    assert digest(image) == before


@needs_nbd_disk
@needs_programs("pgrep")
@pytest.mark.parametrize("through_loop", THROUGH)
def test_device_that_goes_away_mid_pass(tool, scratch, through_loop,
                                        test_type):
    # A slow memory disk whose server stops half a second into the pass.
    with nbd_file(rate_limited(["memory", "128M"], "200M"),
                  new_directory(scratch, "nbd-vanishing")) as (path, fuse):
        server = sh("pgrep", "-P", str(fuse.pid), "nbdkit")
        with nbd_target(tool, path, through_loop) as disk:
            run = start_pass(tool, [disk, test_type])
            time.sleep(0.5)
            os.kill(int(server), signal.SIGKILL)
            out = rest_of_the_output(run)
        assert run.returncode == 0, run.returncode
        assert out in ("disk read error\n", "disk write error\n"), out


@needs_nbd_disk
def test_killed_in_the_middle_of_a_rewrite(tool, scratch):
    image = os.path.join(scratch, "disk.img")
    filled(image, SPAN, RANDOM)
    before = digest(image)
    for kill in [signal.SIGINT, signal.SIGTERM, signal.SIGKILL]:
        with nbd_file(rate_limited(["file", image], "200M"),
                      new_directory(scratch, f"nbd-slow-{kill.name}")) \
                as (path, _):
            run = start_pass(tool, [tool.path(path), "-rw"])
            # A second into a pass of about four.
            time.sleep(1.0)
            os.kill(run.pid, kill)
            out = rest_of_the_output(run)
            # Wine turns SIGINT into a console Ctrl-C event and reports the
            # exit its own way; natively the signal ends the process.
            if not tool.windows:
                assert run.returncode == -kill, (kill.name, run.returncode)
            assert "speed" not in out, (kill.name, out)
        assert digest(image) == before, f"{kill.name} changed the device"
