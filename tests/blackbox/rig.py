"""The black-box suite's rig: the program as its users run it, Wine's drive
letters, the kernel's interface filesystems, empty loop devices and memory
cgroups; what the benchmark scripts' suite uses too is in tests/support.
Every run must print exactly the expected bytes on standard output,
nothing on standard error, and exit with 0."""

import contextlib
import copy
import errno
import fcntl
import hashlib
import os
import re
import resource
import shlex
import subprocess
import sys
import threading
import time

from ravelmark_bench.rig import Unavailable, loop_device, unescaped

from support import MIB
from support.needs import MachineKind
from support.mounts import unmount
from support.programs import find_program, sh
from support.users import runnable_by_any_user


USAGE = (
    "Usage:\n\n"
    "ravelmark [disk] [type] [-b] [block size]\n\n"
    "  disk - determine disk for test speed\n"
    "  type - test type\n"
    "    -r  - linear read test\n"
    "    -rw - chunked read/write test\n"
    "  -b - test block size in KBytes (optional)\n"
    "  Examples of use:\n"
    "   ravelmark c: -r\n"
    "   ravelmark c: -rw -b 1024\n")


STARTED = "test started, please wait...\n"


COMPLETED = re.compile(r"test completed, speed: (\d+\.\d{6}) mb/s\n")

# Standard output that is the target itself: the tool prints nothing there
# and measures nothing, and says so here on standard error.
REFUSED = b"standard output is the test target, nothing was measured\n"

IS_ROOT = os.geteuid() == 0


class Tool:
    def __init__(self, path, emulator, platform, sanitized):
        # The emulator comes as one argument: its command and options. The
        # program by its absolute path, so that a case may run it elsewhere.
        if os.sep in path:
            path = os.path.abspath(path)
        self.command = shlex.split(emulator or "") + [path]
        self.emulated = bool(emulator)
        self.windows = platform == "windows"
        # A program of another processor under qemu-user, whose own
        # system calls and address space are the emulator's.
        self.foreign = self.emulated and not self.windows
        self.sanitized = sanitized
        # Wine turns the UTF-8 arguments into UTF-16 only in a UTF-8 locale.
        self.locale = {"LC_ALL": "C.UTF-8"} if self.windows else {}

    def path(self, posix_path):
        """How a user names a file: on Windows a backslash path, which Wine
        resolves on its Z: drive, the root of the POSIX tree."""
        if self.windows:
            return posix_path.replace("/", "\\")
        return posix_path

    def launch(self, args, prefix=(), limit_memory=None, limit_file_size=None,
               environment=None, close=(), stdout=subprocess.PIPE,
               stderr=subprocess.PIPE, timeout=600, cgroup=None, cwd=None):
        """One run, retried once if Wine fails to start; its finished
        process. `close` lists the standard descriptors the tool starts
        without, as a parent that closed them before exec leaves it;
        `cgroup` is the cgroup.procs file of a cgroup it starts in; `cwd`
        the directory it starts in."""
        def child_state():
            if cgroup is not None:
                # 0 is the writer itself, before it becomes the tool.
                with open(cgroup, "w") as procs:
                    procs.write("0")
            if limit_memory is not None:
                resource.setrlimit(resource.RLIMIT_AS,
                                   (limit_memory, limit_memory))
            if limit_file_size is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE,
                                   (limit_file_size, limit_file_size))
            for fd in close:
                os.close(fd)
        def attempt():
            return subprocess.run(list(prefix) + self.command + list(args),
                                  stdin=subprocess.DEVNULL, stdout=stdout,
                                  stderr=stderr, timeout=timeout,
                                  preexec_fn=child_state, cwd=cwd,
                                  env=dict(os.environ, **self.locale,
                                           **(environment or {})))
        done = attempt()
        if (self.windows and done.returncode != 0 and not done.stdout
                and 1 not in close and stdout == subprocess.PIPE):
            # Wine itself failed before the program printed anything, as it
            # rarely does on a loaded machine. A fault of the program repeats.
            print(f"{args!r}: Wine exited {done.returncode} "
                  f"({done.stderr!r}) before any output; running it again")
            done = attempt()
        return done

    def run(self, args, error=b"", **kwargs):
        """The run's standard output, once it printed `error` (nothing by
        default) on standard error and exited with 0."""
        done = self.launch(args, **kwargs)
        assert done.returncode == 0, (f"{args!r}: exit status "
                                      f"{done.returncode}, printed "
                                      f"{done.stdout!r} {done.stderr!r}")
        assert done.stderr == error, (f"{args!r}: standard error "
                                      f"{done.stderr!r}, wanted {error!r}")
        text = done.stdout
        if self.windows:
            # The console C runtime writes text mode: every line ends CR LF.
            assert b"\n" not in text.replace(b"\r\n", b""), repr(text)
            text = text.replace(b"\r\n", b"\n")
        else:
            assert b"\r" not in text, repr(text)
        return text

    def expect(self, args, expected, **kwargs):
        if isinstance(expected, str):
            expected = expected.encode()
        got = self.run(args, **kwargs)
        assert got == expected, f"{args!r}: printed {got!r}, wanted {expected!r}"

    def expect_completed(self, args, **kwargs):
        """A pass that ran to its end; returns the rate it printed."""
        got = self.run(args, **kwargs).decode("latin-1")
        assert got.startswith(STARTED), repr(got)
        match = COMPLETED.fullmatch(got[len(STARTED):])
        assert match, f"{args!r}: printed {got!r}"
        return float(match.group(1))


def device_message(path):
    if isinstance(path, str):
        path = path.encode()
    return b'device "' + path + b'" can not be opened\n'


# Block devices under Wine, as drive letters of the run's one prefix. c: is
# its system drive and z: the root of the POSIX tree; q: is never mapped,
# so that the suite always has a drive that cannot be opened.
DRIVE_LETTERS = "defghijklmnoprstuvwxy"


def wine_prefix():
    return os.environ.get("WINEPREFIX") or os.path.expanduser("~/.wine")


def drive_record(letter):
    """The letter's lock file, which also holds the device the suite linked
    the letter to, so that only a link of the suite's own is ever removed."""
    return os.path.join(wine_prefix(), f"ravelmark-drive-{letter}.lock")


@contextlib.contextmanager
def free_drive_letter():
    """A drive letter no other case holds, as "r", held until the end of the
    block. Cases run in parallel in one prefix: each letter has a lock file
    there, and the kernel lets go of a lock whose holder died however it
    died. A case killed before it removed its link leaves it to the next
    holder of the letter, which removes it."""
    dosdevices = os.path.join(wine_prefix(), "dosdevices")
    for letter in DRIVE_LETTERS:
        lock = os.open(drive_record(letter),
                       os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(lock)
            continue
        try:
            link = os.path.join(dosdevices, f"{letter}::")
            if os.path.lexists(link):
                recorded = os.read(lock, 4096).decode()
                if not os.path.islink(link) or os.readlink(link) != recorded:
                    # A mapping the suite did not make is not its to take.
                    continue
                os.unlink(link)
            if os.path.lexists(os.path.join(dosdevices, f"{letter}:")):
                continue
            yield letter
            return
        finally:
            os.close(lock)
    raise AssertionError(f"every drive letter of {wine_prefix()} is taken")


@contextlib.contextmanager
def drive_mapped(letter, device):
    """Maps `letter`, held, to the block device `device` for the block: Wine
    opens the device itself for both "r:" and "\\\\.\\r:" through the link
    dosdevices/r:: to it. Yields the drive as a user types it, "r:"."""
    link = os.path.join(wine_prefix(), "dosdevices", f"{letter}::")
    with open(drive_record(letter), "w") as record:
        record.write(device)
    os.symlink(device, link)
    try:
        yield f"{letter}:"
    finally:
        os.unlink(link)


@contextlib.contextmanager
def drive_letter(tool, device):
    """The disk argument that names the block device `device` to the tool:
    the device itself natively, a drive letter of its own under Wine."""
    if not tool.windows:
        yield device
        return
    with free_drive_letter() as letter, drive_mapped(letter, device) as disk:
        yield disk


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MIB), b""):
            h.update(chunk)
    return h.hexdigest()


def need_native_system_calls(tool):
    if tool.foreign:
        raise MachineKind("under qemu-user, strace sees the emulator's own "
                          "system calls, not the program's")


def ext4_image(scratch, size):
    """An ext4 filesystem in a file of `size` bytes, and a directory to
    mount it on: (image, directory)."""
    image = os.path.join(scratch, "disk.img")
    with open(image, "wb") as f:
        f.truncate(size)
    sh("mkfs.ext4", "-q", "-F", image)
    directory = os.path.join(scratch, "mnt")
    os.mkdir(directory)
    return image, directory


def registered_filesystems():
    with open("/proc/filesystems") as f:
        return {line.split()[-1] for line in f if line.strip()}


@contextlib.contextmanager
def kernel_filesystem(scratch, filesystem, options):
    """A mount of the kernel's interface filesystem `filesystem`, of the
    case's own, in `scratch`; yields its directory. A kernel built without
    it cannot give the case; its case needs root and mount."""
    directory = os.path.join(scratch, filesystem)
    os.mkdir(directory)
    done = subprocess.run([find_program("mount") or "mount", "-t", filesystem]
                          + options + [filesystem, directory],
                          capture_output=True, text=True)
    if done.returncode != 0:
        reason = f"cannot mount {filesystem}: {done.stderr.strip()}"
        if filesystem not in registered_filesystems():
            raise MachineKind(f"this kernel has no {filesystem}")
        raise Unavailable(reason)
    try:
        yield directory
    finally:
        unmount(directory)


# Devices that fail where the case says: nbdkit disks served as files by
# nbdfuse and, as block devices, through a loop device over that file.

@contextlib.contextmanager
def nbd_target(tool, path, through_loop):
    """The disk argument for the nbd disk at `path`: the file itself, or a
    loop device over it, named as the platform names a block device."""
    if not through_loop:
        yield tool.path(path)
        return
    with loop_device(path) as device, drive_letter(tool, device) as disk:
        yield disk


def start_pass(tool, args, prefix=(), environment=None):
    """Starts the tool and returns it once it has printed its start line,
    that is once its pass has begun, however long the emulator took."""
    run = subprocess.Popen(list(prefix) + tool.command + args,
                           stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=dict(os.environ, **tool.locale,
                                    **(environment or {})))
    watchdog = threading.Timer(120, run.kill)
    watchdog.start()
    try:
        first = run.stdout.readline()
    finally:
        watchdog.cancel()
    assert first.replace(b"\r", b"") == STARTED.encode(), (args, first)
    return run


def rest_of_the_output(run):
    out, err = run.communicate(timeout=120)
    assert err == b"", err
    return out.replace(b"\r\n", b"\n").decode()


def pending(fd):
    """What waits to be read at `fd` (a pipe, a terminal's other side),
    without waiting for more."""
    os.set_blocking(fd, False)
    try:
        return os.read(fd, 4096)
    except BlockingIOError:
        return b""


def file_data(path):
    return lambda: (os.path.getsize(path), digest(path))


def windows_path(posix_path):
    return "Z:" + posix_path.replace("/", "\\")


# A target with nothing to read measured nothing.

@contextlib.contextmanager
def empty_loop_device():
    """A loop device with no file behind it: a block device of size 0. Made
    for the case alone, so that no other test can attach it meanwhile."""
    control = os.open("/dev/loop-control", os.O_RDWR)
    try:
        number = None
        for candidate in range(1000 + os.getpid() % 1000, 3000):
            try:
                number = fcntl.ioctl(control, 0x4C80, candidate)  # LOOP_CTL_ADD
                break
            except OSError as e:
                if e.errno != errno.EEXIST:
                    raise Unavailable(f"cannot add a loop device: {e}")
        assert number is not None, "no free loop device number"
        device = f"/dev/loop{number}"
        for _ in range(100):
            if os.path.exists(device):
                break
            time.sleep(0.05)
        try:
            yield device
        finally:
            fcntl.ioctl(control, 0x4C81, number)  # LOOP_CTL_REMOVE
    finally:
        os.close(control)


# A memory limit that the kernel enforces by killing: a cgroup of the
# case's own below the one the suite runs in.

def memory_cgroup_directory():
    """Where this process's memory cgroup is: (directory, version), v1
    where a v1 hierarchy holds the memory controller, else v2."""
    with open("/proc/self/cgroup") as f:
        entries = [line.rstrip("\n").split(":", 2) for line in f]
    with open("/proc/self/mountinfo", "rb") as f:
        mounts = [[unescaped(field) for field in line.split()] for line in f]

    def mount_point(kind, option):
        for fields in mounts:
            tail = fields[fields.index("-") + 1:]
            if tail[0] == kind and (option is None
                                    or option in tail[2].split(",")):
                if fields[3] != "/":
                    raise Unavailable(f"the {kind} hierarchy is mounted "
                                      f"from {fields[3]}, not its root")
                return fields[4]
        return None

    for _, controllers, path in entries:
        if "memory" in controllers.split(","):
            top = mount_point("cgroup", "memory")
            if top:
                return top + path, 1
    for number, controllers, path in entries:
        if number == "0" and controllers == "":
            top = mount_point("cgroup2", None)
            if top:
                return top + path.rstrip("/"), 2
    raise Unavailable("no memory cgroup hierarchy is mounted")


@contextlib.contextmanager
def memory_cgroup(limit):
    """A memory cgroup of `limit` bytes; yields its cgroup.procs."""
    parent, version = memory_cgroup_directory()
    directory = os.path.join(parent, f"ravelmark-test-{os.getpid()}")
    try:
        os.mkdir(directory)
    except OSError as e:
        raise Unavailable(f"cannot make a cgroup in {parent}: {e}")
    try:
        name = "memory.limit_in_bytes" if version == 1 else "memory.max"
        try:
            with open(os.path.join(directory, name), "w") as f:
                f.write(str(limit))
        except OSError as e:
            raise Unavailable(f"cannot limit the memory of a cgroup in "
                              f"{parent} (v{version}): {e}")
        if version == 2:
            # Left at its default: v2's group kill would end every process of
            # the cgroup, the neighbours of a case among them.
            with open(os.path.join(directory, "memory.oom.group")) as f:
                assert f.read().strip() == "0", "memory.oom.group is set"
        yield os.path.join(directory, "cgroup.procs")
    finally:
        # Its processes have ended; an empty cgroup is removed by rmdir.
        for _ in range(50):
            try:
                os.rmdir(directory)
                break
            except OSError:
                time.sleep(0.1)
        else:
            os.rmdir(directory)


@contextlib.contextmanager
def tool_for_any_user(tool):
    """The tool copied where any user can run it, since the build tree may
    lie where only its owner can look (root's home is 0700), and a directory
    there for the case's files: (the copy, the directory)."""
    with runnable_by_any_user(tool.command[-1]) as directory:
        copied = copy.copy(tool)
        copied.command = tool.command[:-1] + [
            os.path.join(directory, os.path.basename(tool.command[-1]))]
        yield copied, directory


def _memory_file(procs, v1_name, v2_name):
    directory = os.path.dirname(procs)
    v1 = os.path.join(directory, v1_name)
    return v1 if os.path.exists(v1) else os.path.join(directory, v2_name)


def memory_cgroup_usage(procs):
    """What the cgroup of `procs` is charged with now, page cache included."""
    with open(_memory_file(procs, "memory.usage_in_bytes",
                           "memory.current")) as f:
        return int(f.read())


def set_memory_cgroup_limit(procs, limit):
    with open(_memory_file(procs, "memory.limit_in_bytes", "memory.max"),
              "w") as f:
        f.write(str(limit))


def uncached_file(path):
    """The file's pages dropped from the page cache, so that the next read
    brings them in again, as a read of a file not read for long does."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


@contextlib.contextmanager
def memory_neighbour(procs, code):
    """Another program in the cgroup of `procs`: Python running `code`, which
    takes its memory and then says "ready"; it runs until the block ends.
    Yields its process."""
    program = code + "\nprint('ready', flush=True)\nimport time\ntime.sleep(600)\n"
    process = subprocess.Popen(
        [sys.executable, "-c", program], stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        preexec_fn=lambda: open(procs, "w").write("0"))
    try:
        assert process.stdout.readline() == b"ready\n", "the neighbour died"
        yield process
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
