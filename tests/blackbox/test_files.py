"""Whole passes over real files: what they leave, and what they ask of the
system."""

import contextlib
import fcntl
import mmap
import os
import re
import shutil
import signal
import stat
import subprocess
import time

import pytest

from ravelmark_bench.rig import Unavailable, loop_device, nbd_file

from blackbox.rig import (device_message, digest, ext4_image,
                          kernel_filesystem, memory_cgroup,
                          memory_cgroup_directory, need_native_system_calls,
                          tool_for_any_user)
from support import MIB, SPAN
from support.files import RANDOM, filled, new_directory, written_back
from support.mounts import mounted, tmpfs
from support.needs import (needs_loop_device, needs_nbd_disk, needs_programs,
                           needs_root)
from support.users import AS_NOBODY, IN_A_USER_NAMESPACE, need_user_namespace


def test_missing_file_is_not_created(tool, scratch, test_type):
    missing = os.path.join(scratch, "missing.img")
    tool.expect([tool.path(missing), test_type],
                device_message(tool.path(missing)))
    assert not os.path.exists(missing)


def test_directory_cannot_be_opened(tool, scratch):
    tool.expect([tool.path(scratch), "-r"], device_message(tool.path(scratch)))


# The kernel's own files are not disks: a read can wait for the next kernel
# message, and a write-back resets a counter or sets a limit. The tool
# refuses them as it refuses a device it cannot open, before it opens
# anything, whatever it is asked to do.

def strace_log(tool, scratch, args, inject=None):
    """The tool's run under strace (its case needs strace): what it printed,
    and the calls that open or transfer, one a line."""
    need_native_system_calls(tool)
    log = os.path.join(scratch, "strace.log")
    prefix = ["strace", "-f", "-qq", "-o", log, "-e",
              "trace=open,openat,openat2,creat,pread64,pwrite64,preadv,"
              "pwritev,statfs,fstatfs,stat,lstat,newfstatat,statx"]
    if inject:
        prefix += ["-e", inject]
    out = tool.run(args, prefix=prefix,
                   environment={"ASAN_OPTIONS": "detect_leaks=0"})
    with open(log) as f:
        return out, f.read().splitlines()


def opens_of(lines, target):
    return [line for line in lines
            if re.search(r"\bopen(at2?)?\(.*\"" + re.escape(target) + '"', line)]


def transfers_after(lines, target):
    """The transfers after the tool first names the target: the loader's
    own reads come before."""
    first = next(i for i, line in enumerate(lines) if f'"{target}"' in line)
    return [line for line in lines[first:]
            if re.search(r"\bp(read|write)", line)]


def check_untouched(tool, scratch, target, test_type):
    """The refusal, and under strace neither an open of the target nor a
    transfer of any kind."""
    tool.expect([target, test_type], device_message(target), timeout=60)
    if tool.foreign or shutil.which("strace") is None:
        return
    out, lines = strace_log(tool, scratch, [target, test_type])
    assert out == device_message(target), out
    assert not opens_of(lines, target), opens_of(lines, target)
    assert not transfers_after(lines, target), lines


# Each filesystem with a file that a new mount of it always has (its root
# where it may have none); each mount is the case's own.
KERNEL_FILESYSTEMS = [
    ("proc", [], "kmsg"),
    ("sysfs", [], "kernel/uevent_seqnum"),
    ("cgroup", ["-o", "none,name=ravelmark-test-{pid}"],
     "cgroup.clone_children"),
    ("cgroup2", [], "cgroup.controllers"),
    ("debugfs", [], ""),
    ("tracefs", [], "tracing_on"),
    ("securityfs", [], ""),
    ("configfs", [], ""),
    ("efivarfs", [], ""),
    ("bpf", [], ""),
    ("pstore", [], ""),
    ("selinuxfs", [], ""),
    ("binfmt_misc", [], "status"),
    ("fusectl", [], ""),
    ("smackfs", [], ""),
    ("resctrl", [], ""),
    ("nfsd", [], ""),
    ("rpc_pipefs", [], ""),
    # A queue of the case's own: every mount of the namespace shows it.
    ("mqueue", [], "ravelmark-test-{pid}"),
]


@pytest.mark.platforms("posix")
@needs_root
@needs_programs("mount")
@pytest.mark.parametrize("filesystem,options,name", KERNEL_FILESYSTEMS,
                         ids=[row[0] for row in KERNEL_FILESYSTEMS])
def test_kernel_interface_file_is_refused(tool, scratch, filesystem, options,
                                          name, test_type):
    options = [o.format(pid=os.getpid()) for o in options]
    with kernel_filesystem(scratch, filesystem, options) as mount:
        target = (os.path.join(mount, name.format(pid=os.getpid())) if name
                  else mount)
        made = filesystem == "mqueue"
        if made:
            # A file created in it is a new queue.
            os.close(os.open(target, os.O_CREAT | os.O_EXCL | os.O_RDONLY,
                             0o600))
        try:
            check_untouched(tool, scratch, target, test_type)
        finally:
            if made:
                os.unlink(target)


@pytest.mark.platforms("posix")
@needs_root
def test_kernel_log_read_ends_at_once(tool, scratch):
    # Opened by root, its read would wait for the next kernel message.
    check_untouched(tool, scratch, "/proc/kmsg", "-r")


@pytest.mark.platforms("posix")
@needs_root
@needs_programs("strace")
def test_host_name_is_never_written(tool, scratch):
    # Written back, it is set again; its flush then fails.
    hostname = "/proc/sys/kernel/hostname"
    check_untouched(tool, scratch, hostname, "-rw")
    if tool.foreign:
        return
    # With the path's filesystem unknown, the opened file's is still seen
    # before the first read.
    out, lines = strace_log(tool, scratch, [hostname, "-rw"],
                            inject="inject=statfs:error=EIO")
    assert out == device_message(hostname), out
    assert opens_of(lines, hostname), lines
    assert not transfers_after(lines, hostname), lines


@pytest.mark.platforms("posix")
@needs_root
@needs_programs("dd")
def test_cgroup_counter_is_unchanged(tool, scratch):
    image = os.path.join(scratch, "big.img")
    with memory_cgroup(32 * MIB) as procs:
        directory = os.path.dirname(procs)
        _, version = memory_cgroup_directory()
        # Written from the cgroup, the file's cache fills it to its limit
        # and beyond: the counters are not 0, which a write-back would make
        # them.
        subprocess.run(["dd", "if=/dev/zero", f"of={image}", "bs=1M",
                        "count=48", "status=none"], check=True,
                       preexec_fn=lambda: open(procs, "w").write("0"))
        names = (["memory.failcnt", "memory.max_usage_in_bytes"]
                 if version == 1 else ["memory.peak"])
        for name in names:
            counter = os.path.join(directory, name)
            if not os.path.exists(counter):
                continue
            with open(counter) as f:
                before = f.read()
            assert int(before) > 0, f"{name}: {before!r}"
            for test_type in ["-rw", "-r"]:
                check_untouched(tool, scratch, counter, test_type)
            with open(counter) as f:
                assert f.read() == before, name


# A character device whose open or write changes the machine is refused
# before any open, whatever the pass: cpu_dma_latency's open places a
# power-management request and a write sets it. It is known by its
# numbers, so a node of its own elsewhere is refused too. (Never a
# watchdog here: its open arms the machine's reset.)
@pytest.mark.platforms("posix")
@needs_root
@needs_programs("strace")
def test_power_management_request_is_never_opened(tool, scratch, test_type):
    device = "/dev/cpu_dma_latency"
    if not os.path.exists(device):
        raise Unavailable(f"{device} is missing: a kernel without CPU idle")
    node = os.path.join(scratch, "latency")
    os.mknod(node, 0o600 | stat.S_IFCHR, os.stat(device).st_rdev)
    for target in [device, node]:
        check_untouched(tool, scratch, target, test_type)
    if tool.foreign:
        return
    # The path's look failed, as where it named another file then: what the
    # open would go through, a descriptor that reaches no driver (O_PATH),
    # is judged in its place, and nothing else opens the device.
    log = os.path.join(scratch, "pinned.log")
    out = tool.run([device, test_type], prefix=[
        "strace", "-f", "-qq", "-o", log, "-P", device, "-e",
        "trace=open,openat,openat2,pread64,pwrite64,read,write,"
        "newfstatat,stat,statx", "-e", "inject=newfstatat:error=ENOENT:when=1"],
        environment={"ASAN_OPTIONS": "detect_leaks=0"})
    assert out == device_message(device), out
    with open(log) as f:
        lines = f.read().splitlines()
    assert any("(INJECTED)" in line for line in lines), lines
    opens = [line for line in lines if re.search(r"\bopen(at2?)?\(", line)]
    # One pin for the pass; a write-back pass's look for other writers
    # pins it too.
    assert len(opens) == (2 if test_type == "-rw" else 1), opens
    assert all("O_PATH" in line for line in opens), opens
    assert not [line for line in lines
                if re.search(r"\b(p?read|p?write)(64)?\(", line)], lines


# What every storage filesystem and device keeps: a tmpfs file, a FUSE file
# and a file named through a descriptor are measured as ever.

@needs_root
@needs_programs("mount")
def test_tmpfs_file_is_measured(tool, scratch, test_type):
    mount = os.path.join(scratch, "tmpfs")
    os.mkdir(mount)
    with tmpfs(mount, "8m"):
        image = os.path.join(mount, "f.img")
        filled(image, 4 * MIB, RANDOM)
        before = digest(image)
        tool.expect_completed([tool.path(image), test_type])
        assert digest(image) == before


@needs_nbd_disk
def test_fuse_file_is_measured(tool, scratch, test_type):
    with nbd_file(["memory", "8M"], new_directory(scratch, "nbd-memory")) \
            as (path, _):
        tool.expect_completed([tool.path(path), test_type])


@pytest.mark.platforms("posix")
@needs_root
@needs_programs("mount")
@pytest.mark.parametrize("link", ["/proc/self/fd/3", "/dev/fd/3"])
def test_file_named_by_its_descriptor(tool, scratch, link, test_type):
    # The link is judged by the file it stands for, which the tool inherits
    # as its descriptor 3: a tmpfs file is measured, the host name in /proc
    # is refused (root could open and write it).
    mount = os.path.join(scratch, "tmpfs")
    os.mkdir(mount)
    with tmpfs(mount, "8m"):
        image = os.path.join(mount, "f.img")
        filled(image, 4 * MIB, RANDOM)
        before = digest(image)
        for held in [image, "/proc/sys/kernel/hostname"]:
            prefix = ["sh", "-c", 'exec 3<"$0" && exec "$@"', held]
            if held == image:
                tool.expect_completed([link, test_type], prefix=prefix)
            else:
                tool.expect([link, test_type], device_message(link),
                            prefix=prefix)
        assert digest(image) == before


# Whole passes over real files.

WHOLE_SPAN_ARGUMENTS = [["-r"], ["-rw"], ["-rw", "-b", "1"],
                        ["-r", "-b", "102400"], ["-rw", "-b", "102400"]]


@pytest.mark.parametrize("args", WHOLE_SPAN_ARGUMENTS, ids=" ".join)
def test_whole_span_read_and_rewritten(tool, scratch, args):
    image = os.path.join(scratch, "full.img")
    filled(image, SPAN, RANDOM)
    before = digest(image)
    tool.expect_completed([tool.path(image)] + args)
    assert os.path.getsize(image) == SPAN
    assert digest(image) == before


SHORT_SIZES = [1, 1000, 3 * MIB + 5, SPAN - 1]
SHORT_ARGUMENTS = [["-r"], ["-rw"], ["-rw", "-b", "64"],
                   ["-rw", "-b", "102400"]]


# A device shorter than the span is measured over what it has.
@pytest.mark.parametrize("size", SHORT_SIZES, ids=str)
@pytest.mark.parametrize("args", SHORT_ARGUMENTS, ids=" ".join)
def test_files_shorter_than_the_span(tool, scratch, size, args):
    image = os.path.join(scratch, f"short-{size}.img")
    filled(image, size, RANDOM)
    before = digest(image)
    rate = tool.expect_completed([tool.path(image)] + args)
    assert rate > 0.0, (size, args, rate)
    assert os.path.getsize(image) == size, size
    assert digest(image) == before, size


def test_file_longer_than_the_span(tool, scratch):
    image = os.path.join(scratch, "long.img")
    filled(image, 150 * MIB, RANDOM)
    before = digest(image)
    tool.expect_completed([tool.path(image), "-rw"])
    tool.expect_completed([tool.path(image), "-rw", "-b", "1024"])
    assert os.path.getsize(image) == 150 * MIB
    assert digest(image) == before


@pytest.mark.platforms("posix")
def test_path_bytes_reach_open_unchanged(tool, scratch):
    # Not valid UTF-8, so no decoding on the way could leave it intact.
    name = os.path.join(os.fsencode(scratch), b"\xff\xfe caf\xc3\xa9.img")
    with open(name, "wb") as f:
        f.write(os.urandom(MIB))
    tool.expect_completed([name, "-rw"])
    missing = name + b".missing"
    tool.expect([missing, "-r"], device_message(missing))


# A name's control characters would act on the terminal the line goes to:
# ESC and BEL retitle it, CR returns over the line, CSI (U+009B) starts a
# command. Each is shown as \ooo, of its UTF-8 bytes on POSIX and of its
# UTF-16 unit on Windows; every other character, UTF-8 included, as ever.
ESCAPED_NAME = "r\x1b]0;owned\x07\rcaf\u00e9\u009b2J\x7f.img"


def shown_name(name, windows):
    def shown(character):
        if ord(character) >= 0x20 and not 0x7f <= ord(character) <= 0x9f:
            return character
        units = [ord(character)] if windows else character.encode()
        return "".join(f"\\{unit:03o}" for unit in units)
    return "".join(shown(character) for character in name)


def test_control_characters_of_a_name_are_escaped(tool, scratch, test_type):
    missing = tool.path(os.path.join(scratch, ESCAPED_NAME))
    shown = shown_name(missing, tool.windows)
    assert "\\033]0;owned\\007\\015caf\u00e9" in shown, shown
    # Piped, the Windows program writes the OEM code page: 437 here.
    tool.expect([missing, test_type], device_message(
        shown.encode("cp437", errors="replace") if tool.windows
        else shown.encode()))


# A file that another program holds open for writing is in use, as a
# mounted device is: a write-back pass would put back blocks over what that
# program wrote after the pass read them. A read pass shares it.

@contextlib.contextmanager
def held(path, how):
    """`path` held open by this process, as `how` says, for the block."""
    descriptors = {"descriptor for writing": os.O_WRONLY,
                   "descriptor for reading and writing": os.O_RDWR,
                   "descriptor for reading": os.O_RDONLY}
    if how in descriptors:
        fd = os.open(path, descriptors[how])
        try:
            yield
        finally:
            os.close(fd)
    elif how == "shared writable mapping":
        # Its descriptor closed at once: the mapping alone keeps the file
        # open for writing.
        fd = os.open(path, os.O_RDWR)
        try:
            mapping = mmap.mmap(fd, MIB, mmap.MAP_SHARED,
                                mmap.PROT_READ | mmap.PROT_WRITE)
        finally:
            os.close(fd)
        try:
            yield
        finally:
            mapping.close()
    elif how == "write lease":
        # A file server's: it has the file to itself and, told by SIGIO
        # that another program opens it, writes back what its client had
        # cached and lets go.
        fd = os.open(path, os.O_RDONLY)
        let_go = signal.signal(signal.SIGIO, lambda *_: fcntl.fcntl(
            fd, fcntl.F_SETLEASE, fcntl.F_UNLCK))
        try:
            fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
            yield
        finally:
            os.close(fd)
            signal.signal(signal.SIGIO, let_go)
    elif how == "read-write loop device by a name only root can follow":
        # Set up through a second name in a directory of root's alone.
        with loop_device_in_private(path):
            yield
    elif how == ("descriptor for reading, another file under a loop device "
                 "the user cannot follow"):
        # The user's own file, read by another program, so that no write
        # lease can be had; the read lease answered for it, so a loop device
        # the user cannot follow is known not to be over it.
        other = os.path.join(os.path.dirname(path), "other.img")
        filled(other, MIB, RANDOM)
        fd = os.open(path, os.O_RDONLY)
        try:
            with loop_device_in_private(other):
                yield
        finally:
            os.close(fd)
    else:
        # A loop device: its row needs one.
        options = ["--read-only"] if how == "read-only loop device" else []
        with loop_device(path, options):
            yield


@contextlib.contextmanager
def loop_device_in_private(path):
    """A read-write loop device over `path`, set up through a second name
    in a directory of root's alone."""
    private = os.path.join(os.path.dirname(path), "private")
    os.mkdir(private, 0o700)
    link = os.path.join(private, os.path.basename(path))
    os.link(path, link)
    try:
        with loop_device(link):
            yield
    finally:
        os.unlink(link)
        os.rmdir(private)


# How the file is held, and whether a write-back pass refuses it then.
HOLDERS = [
    ("descriptor for writing", True),
    ("descriptor for reading and writing", True),
    ("shared writable mapping", True),
    ("read-write loop device", True),
    ("write lease", True),
    ("descriptor for reading", False),
    ("read-only loop device", False),
]


def needing_loop_devices(rows, how_at):
    """The rows, each whose way of holding (column `how_at`) is a loop
    device marked as needing one."""
    return [pytest.param(*row, marks=needs_loop_device)
            if "loop device" in row[how_at] else row for row in rows]


@pytest.mark.platforms("posix")
@pytest.mark.parametrize("how, refused", needing_loop_devices(HOLDERS, 0),
                         ids=[how for how, _ in HOLDERS])
def test_file_held_for_writing_is_not_written_back(tool, scratch, how,
                                                   refused):
    image = os.path.join(scratch, "f.img")
    filled(image, 4 * MIB, RANDOM)
    before = digest(image)
    with held(image, how):
        if refused:
            tool.expect([image, "-rw"], device_message(image))
        else:
            tool.expect_completed([image, "-rw"])
        tool.expect_completed([image, "-r"])
    assert digest(image) == before
    # Once the other program has let go, the file is the pass's again.
    tool.expect_completed([image, "-rw"])
    assert digest(image) == before


# Who runs the tool, who owns the file, how it is held, and whether a
# write-back pass refuses it. Only its owner (or root) may take a lease on
# a file; without one, a read-write loop device's backing file is known by
# the name sysfs gives, and one whose name leads nowhere the user can see
# might be the file, so it refuses the pass too; another user's writer goes
# unseen. The tool sees only the case's own loop devices
# (seeing_only_loops_under), so that no other run's decides its answer.
USERS = [
    ("user", "user", "descriptor for writing", True),
    ("user", "user", "descriptor for reading, another file under a loop "
     "device the user cannot follow", False),
    ("user", "root", "read-write loop device", True),
    ("user", "root", "read-write loop device by a name only root can follow",
     True),
    ("user", "root", "read-only loop device", False),
    ("user", "root", "descriptor for writing", False),
    ("root in a user namespace", "user", "read-write loop device", True),
]


@pytest.mark.platforms("posix")
@needs_root
@needs_programs("setpriv", "unshare")
@pytest.mark.parametrize("who, owner, how, refused",
                         needing_loop_devices(USERS, 2),
                         ids=[f"{who} on {owner}'s file, {how}"
                              for who, owner, how, _ in USERS])
def test_file_held_for_writing_without_privileges(tool, scratch, who, owner,
                                                  how, refused):
    if who != "user":
        need_user_namespace()
    with tool_for_any_user(tool) as (user_tool, directory):
        image = os.path.join(directory, "f.img")
        filled(image, 4 * MIB, RANDOM)
        if owner == "user":
            os.chown(image, 65534, 65534)
        os.chmod(image, 0o666)
        before = digest(image)
        user = AS_NOBODY if who == "user" else IN_A_USER_NAMESPACE
        with held(image, how):
            prefix = seeing_only_loops_under(directory) + user
            if refused:
                user_tool.expect([image, "-rw"], device_message(image),
                                 prefix=prefix)
            else:
                user_tool.expect_completed([image, "-rw"], prefix=prefix)
            user_tool.expect_completed([image, "-r"], prefix=prefix)
        assert digest(image) == before
        # Looked at again: the case's loop device is gone, and another run
        # may have its number now, over a file of its own.
        prefix = seeing_only_loops_under(directory) + user
        user_tool.expect_completed([image, "-rw"], prefix=prefix)
        assert digest(image) == before


def seeing_only_loops_under(directory):
    """A prefix that runs the tool in a mount namespace of its own whose
    /sys/block shows only the loop devices over files below `directory`.
    A user's look refuses a pass while any loop device's file cannot be
    told apart from the target, so without it the case's answer would be
    every other loop device's on the machine (another run's, in a
    directory of root's alone), not its rows'."""
    ours = []
    for name in sorted(os.listdir("/sys/block")):
        try:
            with open(f"/sys/block/{name}/loop/backing_file", "rb") as f:
                backing = f.read().rstrip(b"\n")
        except OSError:
            continue
        if backing.startswith(os.fsencode(directory) + b"/"):
            ours.append(name)
    return ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
            "mount -t tmpfs ravelmark-test /sys/block\n"
            "for loop in $0; do\n"
            "  ln -s ../devices/virtual/block/$loop /sys/block/$loop\n"
            "done\n"
            'exec "$@"', " ".join(ours)]


def write_synced(path, data):
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())


@pytest.mark.platforms("posix")
@needs_loop_device
@needs_programs("strace", "mkfs.ext4", "mount")
def test_image_under_a_mounted_filesystem_is_not_written_back(tool, scratch):
    # A pass over the image of a mounted filesystem, each of its writes held
    # back three seconds: a file inside, rewritten meanwhile, would get its
    # old blocks back from the pass, and the filesystem's write would be
    # lost.
    need_native_system_calls(tool)
    image, mount = ext4_image(scratch, 64 * MIB)
    inside = os.path.join(mount, "data.bin")
    new = os.urandom(MIB)
    with loop_device(image) as device, mounted(device, mount):
        write_synced(inside, os.urandom(MIB))
        written_back(mount)
        run = subprocess.Popen(
            ["strace", "-f", "-o", "/dev/null", "-e",
             "inject=pwrite64:delay_enter=3000000"] + tool.command +
            [image, "-rw", "-b", "102400"], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        try:
            first = run.stdout.readline()
            # Where a pass runs, it has read its one block by now, and its
            # write waits.
            time.sleep(1.0)
            write_synced(inside, new)
            out, err = run.communicate(timeout=120)
        finally:
            if run.poll() is None:
                run.kill()
                run.communicate()
    with loop_device(image) as device, mounted(device, mount):
        with open(inside, "rb") as f:
            kept = f.read()
    assert kept == new, ("the filesystem's write was lost", first + out)
    assert (first + out, err) == (device_message(image), b"")
    assert run.returncode == 0, run.returncode


# What the pass asks of the system, seen from outside.

def traced(tool, scratch, target, args):
    need_native_system_calls(tool)
    log = os.path.join(scratch, "strace.log")
    # LeakSanitizer cannot run under ptrace; the untraced cases keep it.
    tool.expect_completed([target] + args, environment={
        "ASAN_OPTIONS": "detect_leaks=0"}, prefix=[
        "strace", "-f", "-qq", "-s", "0", "-o", log, "-e",
        "trace=open,openat,openat2,creat,close,pread64,pwrite64,read,write,"
        "readv,writev,preadv,pwritev,lseek,fsync,fdatasync,sync_file_range,"
        "fcntl"])
    with open(log) as f:
        lines = [line.split(None, 1)[1] if line[:1].isdigit() else line
                 for line in f.read().splitlines()]
    # The pass's open goes through an O_PATH descriptor of the target,
    # which reaches no driver: the file it opens is the file it judged.
    pins = [i for i, line in enumerate(lines)
            if target in line and "O_PATH" in line]
    opens = [i for i, line in enumerate(lines)
             if target in line and "O_PATH" not in line]
    if "-rw" in args:
        # Before a pass that writes back, the target is looked at through
        # a pin of its own. A regular file is opened through it once more,
        # read-only, to take a read lease on it (which the kernel refuses
        # while another descriptor holds the file open for writing); the
        # lease is released and that descriptor closed before the pass's
        # own open.
        assert len(pins) == 2, [lines[i] for i in pins]
        if os.path.isfile(target):
            check_lease_taken_and_released(
                lines[pins[0] + 1:pins[1]], pinned_path(lines[pins[0]]))
        pins = pins[1:]
    assert len(pins) == 1, [lines[i] for i in pins]
    through = re.compile(r'open(?:at)?\(.*"' +
                         re.escape(pinned_path(lines[pins[0]])) +
                         r'", ([A-Z_|]+)\)\s+=\s+(\d+)')
    own = [i for i in range(pins[0] + 1, len(lines))
           if through.match(lines[i])][:1]
    assert own, lines[pins[0]:]
    if "-rw" in args and stat.S_ISBLK(os.stat(target).st_mode):
        # Once the pass has a loop device open, every loop device is asked
        # what it writes through to, itself too: read-only, and closed.
        asked = [i for i in opens if i > own[0] and re.match(
            r'open(?:at)?\(.*"' + re.escape(target) +
            r'", O_RDONLY\|O_NOCTTY\|O_NONBLOCK\|O_CLOEXEC\)\s+=\s+\d+',
            lines[i])]
        for i in asked:
            fd = lines[i].rsplit("=", 1)[1].strip()
            assert f"close({fd}) = 0" in [" ".join(line.split())
                                          for line in lines[i + 1:]], fd
        opens = [i for i in opens if i not in asked]
    assert not opens, [lines[i] for i in opens]
    opens = own
    match = through.match(lines[opens[0]])
    flags = set(match.group(1).split("|"))
    fd = match.group(2)
    # The loader used the same descriptor number before; what counts is
    # what happens between the device's open and its close.
    held = lines[opens[0] + 1:]
    closing = f"close({fd})"
    assert any(line.startswith(closing) for line in held), "never closed"
    held = held[:[line.startswith(closing) for line in held].index(True)]
    transfers = []
    for line in held:
        m = re.match(r"(\w+)\(" + fd + r", [^)]*?, (\d+), (\d+)\)\s+=\s+(-?\d+)",
                     line)
        sync = re.match(r"(fsync|fdatasync)\(" + fd + r"\)\s+=\s+(-?\d+)",
                        line)
        control = re.match(r"fcntl\(" + fd + r", (.*)", line)
        if m:
            transfers.append((m.group(1), int(m.group(2)), int(m.group(3)),
                              int(m.group(4))))
        elif sync:
            transfers.append((sync.group(1), 0, 0, int(sync.group(2))))
        elif control:
            transfers.append(("fcntl", " ".join(control.group(1).split())))
        else:
            # Nothing else may touch the device: no seek, no unpositioned
            # transfer.
            assert not re.match(r"\w+\(" + fd + r"[,)]", line), line
    if os.path.isfile(target):
        transfers = file_controls(transfers, "-rw" in args)
    return flags, transfers


def file_controls(transfers, write_back):
    """The transfers of a pass over a regular file, once its controls are
    checked: opened non-blocking, so that another program's lease fails the
    open rather than holding it, the flag cleared before anything else; for
    a write-back pass, a write lease taken before the first transfer and
    released after the flush."""
    assert transfers[0] == ("fcntl", "F_GETFL) = 0x8802 (flags "
                            "O_RDWR|O_NONBLOCK|O_LARGEFILE)"), transfers[:3]
    assert transfers[1] == ("fcntl", "F_SETFL, O_RDWR|O_LARGEFILE) = 0"), \
        transfers[:3]
    transfers = transfers[2:]
    if write_back:
        assert transfers[0] == ("fcntl", "F_SETLEASE, F_WRLCK) = 0"), \
            transfers[:2]
        assert transfers[-1] == ("fcntl", "F_SETLEASE, F_UNLCK) = 0"), \
            transfers[-2:]
        assert transfers[-2] == SYNCED, transfers[-2:]
        transfers = transfers[1:-1]
    assert not [t for t in transfers if t[0] == "fcntl"], transfers
    return transfers


def pinned_path(line):
    """The path in /proc that opens the file an O_PATH open (`line`)
    pinned."""
    pin = re.match(r'open(?:at)?\(.*", [A-Z_|]+\)\s+=\s+(\d+)', line)
    assert pin, line
    return f"/proc/self/fd/{pin.group(1)}"


def check_lease_taken_and_released(lines, path):
    """`lines` run from the read-only open (of `path`, the target's pin)
    that asks for its read lease up to the pass's own pin of it."""
    match = re.match(r'open(?:at)?\(.*"' + re.escape(path) +
                     r'", ([A-Z_|]+)\)\s+=\s+(\d+)', lines[0])
    assert match, lines[0]
    flags = set(match.group(1).split("|"))
    assert "O_RDONLY" in flags and "O_CLOEXEC" in flags, flags
    for unwanted in ["O_RDWR", "O_WRONLY", "O_CREAT", "O_TRUNC"]:
        assert unwanted not in flags, flags
    fd = match.group(2)
    held = [" ".join(line.split()) for line in lines[1:]
            if re.match(r"\w+\(" + fd + r"[,)]", line)]
    assert held == [f"fcntl({fd}, F_SETLEASE, F_RDLCK) = 0",
                    f"fcntl({fd}, F_GETLEASE) = 0 (F_RDLCK)",
                    f"fcntl({fd}, F_SETLEASE, F_UNLCK) = 0",
                    f"close({fd}) = 0"], held


# After a write-back pass, and after its clock has stopped, its writes are
# made to reach the device: one fdatasync, after the last transfer.
SYNCED = ("fdatasync", 0, 0, 0)


def check_open_flags(flags, exclusive, nonblocking=False):
    assert "O_RDWR" in flags and "O_CLOEXEC" in flags, flags
    assert ("O_NONBLOCK" in flags) == nonblocking, flags
    flags = flags - {"O_NONBLOCK"}
    for unwanted in ["O_CREAT", "O_TRUNC", "O_DIRECT", "O_SYNC", "O_DSYNC",
                     "O_APPEND", "O_NONBLOCK"]:
        assert unwanted not in flags, flags
    assert ("O_EXCL" in flags) == exclusive, flags


# A read pass's arguments, and the block it reads with.
READ_PASSES = [(["-r"], MIB), (["-r", "-b", "64"], 65536)]


@pytest.mark.platforms("posix")
@needs_programs("strace")
@pytest.mark.parametrize("args,block", READ_PASSES,
                         ids=[" ".join(args) for args, _ in READ_PASSES])
def test_system_calls_of_a_read_pass(tool, scratch, args, block):
    image = os.path.join(scratch, "full.img")
    filled(image, SPAN, RANDOM)
    flags, transfers = traced(tool, scratch, image, args)
    check_open_flags(flags, exclusive=False, nonblocking=True)
    expected = [("pread64", block, offset, block)
                for offset in range(0, SPAN, block)]
    assert transfers == expected, (len(transfers), transfers[:3])


@pytest.mark.platforms("posix")
@needs_programs("strace")
def test_system_calls_of_a_read_write_pass(tool, scratch):
    image = os.path.join(scratch, "long.img")
    filled(image, 150 * MIB, RANDOM)
    flags, transfers = traced(tool, scratch, image, ["-rw"])
    check_open_flags(flags, exclusive=True, nonblocking=True)
    expected = []
    for offset in range(0, SPAN, MIB):
        expected += [("pread64", MIB, offset, MIB),
                     ("pwrite64", MIB, offset, MIB)]
    assert transfers == expected + [SYNCED], (len(transfers), transfers[-3:])

    # A short file: the tail is written back exactly as long as it was read.
    short = os.path.join(scratch, "short.img")
    filled(short, 2 * MIB + 100, RANDOM)
    flags, transfers = traced(tool, scratch, short, ["-rw"])
    assert transfers == [
        ("pread64", MIB, 0, MIB), ("pwrite64", MIB, 0, MIB),
        ("pread64", MIB, MIB, MIB), ("pwrite64", MIB, MIB, MIB),
        ("pread64", MIB, 2 * MIB, 100), ("pread64", MIB - 100, 2 * MIB + 100, 0),
        ("pwrite64", 100, 2 * MIB, 100), SYNCED,
    ], transfers


# A character device is opened non-blocking, so that a read that would wait
# for input fails instead, and so is a file, so that another program's lease
# on it fails the open at once rather than holding it; a block device never
# is.
@pytest.mark.platforms("posix")
@needs_programs("strace")
@pytest.mark.parametrize("kind", [
    "file", "character device",
    pytest.param("block device", marks=needs_loop_device)])
def test_a_block_device_alone_is_opened_blocking(tool, scratch, kind):
    image = os.path.join(scratch, "f.img")
    filled(image, 4 * MIB, RANDOM)
    if kind == "file":
        flags, _ = traced(tool, scratch, image, ["-r"])
        check_open_flags(flags, exclusive=False, nonblocking=True)
    elif kind == "character device":
        flags, _ = traced(tool, scratch, "/dev/zero", ["-r"])
        check_open_flags(flags, exclusive=False, nonblocking=True)
    else:
        with loop_device(image) as device:
            flags, _ = traced(tool, scratch, device, ["-rw"])
        check_open_flags(flags, exclusive=True)
