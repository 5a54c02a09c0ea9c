"""The run's own environment: the directory it was started in, a private
directory nobody else can change, the variables every child gets, and
programs found as the caller meant them."""

import contextlib
import grp
import os
import pwd
import shutil
import stat
import tempfile

from .failures import Failure
from .signals import signals_deferred
from .streams import progress
from .text import shown


def program(name):
    """The absolute path of a program named as the caller meant it (a name
    with a slash in it is the caller's directory's, one without is looked
    up in PATH), or None."""
    found = shutil.which(from_caller(name) if os.sep in name else name)
    return None if found is None else from_caller(found)


# The run's own environment (see settle()), and the directory it was
# started in.
CALLER_DIRECTORY = None

CHILD_ENVIRONMENT = None


def from_caller(path):
    """A path as the caller meant it: a relative one is the caller's current
    directory's, since the run works in a directory of its own."""
    path = os.fsdecode(path)
    if os.path.isabs(path):
        return os.path.normpath(path)
    if CALLER_DIRECTORY is None:
        raise Failure(f"{shown(path)}: a relative name, and the current "
                      "directory cannot be found")
    return os.path.normpath(os.path.join(CALLER_DIRECTORY, path))


# Where a child run as root is looked for: the system's own directories,
# never a PATH the caller chose (under `sudo -E`, another user's).
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"

# What glibc itself drops for a setuid program (every LD_ variable with
# them), and what a Python child reads code from: as root, none of it is
# the caller's to hand on.
_LOADER_VARIABLES = {
    "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES",
    "LOCALDOMAIN", "LOCPATH", "MALLOC_TRACE", "NIS_PATH", "NLSPATH",
    "RESOLV_HOST_CONF", "RES_OPTIONS", "TZDIR"}


def _loads_code(key):
    return key.startswith(("LD_", "PYTHON")) or key in _LOADER_VARIABLES


def _unsafe_directory(path):
    """Why a directory is no place to make files by name in (someone other
    than root and this process's user could rename or replace what is in
    it, or it along the way), or None: each directory from / to it, links
    resolved, is root's or this user's, and writable by no one else unless
    sticky."""
    owners = {0, os.geteuid()}
    real = os.path.realpath(path)
    here = os.sep
    for part in [""] + [p for p in real.split(os.sep) if p]:
        here = os.path.join(here, part)
        try:
            found = os.lstat(here)
        except OSError as e:
            return f"{shown(here)}: {e.strerror}"
        if not stat.S_ISDIR(found.st_mode):
            return f"{shown(here)} is not a directory"
        if found.st_uid not in owners:
            return f"{shown(here)} belongs to user {found.st_uid}"
        others = found.st_mode & 0o002 or (
            found.st_mode & 0o020 and not _private_group(found.st_gid))
        if others and not found.st_mode & stat.S_ISVTX:
            return f"{shown(here)} can be written by others and is not sticky"
    return None


def _private_group(gid):
    """Whether group `gid` is this user's alone: Debian gives each user a
    group of their own and a umask of 0002, so that what they make is
    writable by that group, which holds nobody else."""
    if gid != os.getegid():
        return False
    try:
        members = grp.getgrgid(gid).gr_mem
        me = pwd.getpwuid(os.geteuid()).pw_name
        return all(member == me for member in members) and all(
            user.pw_gid != gid or user.pw_uid == os.geteuid()
            for user in pwd.getpwall())
    except KeyError:
        return False


def temporary_directory():
    """Where the run's private directory is made: TMPDIR where nobody else
    can touch what is in it, else the system's /tmp (said on standard
    error), else a Failure."""
    given = os.environ.get("TMPDIR")
    if given:
        reason = _unsafe_directory(given)
        if reason is None:
            return given
        progress(f"TMPDIR {shown(given)} is not used: {reason}; working in "
                 "/tmp")
    reason = _unsafe_directory("/tmp")
    if reason is not None:
        raise Failure(f"no private place for scratch files: {reason}")
    return "/tmp"


# The run's private directory (see settled()), by name for children and
# by descriptor for the run's own files.
PRIVATE_DIRECTORY = None

_PRIVATE_FD = None


@contextlib.contextmanager
def settled():
    """The run's own environment, made before any plotting library is
    imported or any child started, and gone when the run ends: one private
    directory, in a TMPDIR nobody else can write to (else /tmp), that holds
    everything the run makes by name (the scratch file, time's output) and
    is the working directory (no file found around, a matplotlibrc say, is
    read from where the caller stood) and holds matplotlib's configuration
    and cache (never the caller's HOME or XDG directories, which as root
    under `sudo -E` are another user's), an empty matplotlibrc of its own
    (matplotlib's defaults, whatever MATPLOTLIBRC names), and the C locale
    for every child, whose output is parsed in English. As root the
    children find programs in the system's directories alone and get no
    variable of the loader's or Python's."""
    global CALLER_DIRECTORY, PRIVATE_DIRECTORY, CHILD_ENVIRONMENT, _PRIVATE_FD
    try:
        CALLER_DIRECTORY = os.getcwd()
    except OSError:
        CALLER_DIRECTORY = None
    tempfile.tempdir = temporary_directory()
    with scratch_directory("ravelmark-env-") as private:
        PRIVATE_DIRECTORY = private
        _PRIVATE_FD = os.open(private, os.O_RDONLY | os.O_DIRECTORY |
                              os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            os.mkdir("home", 0o700, dir_fd=_PRIVATE_FD)
            home = os.path.join(private, "home")
            os.close(private_file("matplotlibrc"))
            rc = os.path.join(private, "matplotlibrc")
            as_root = os.geteuid() == 0
            environment = {
                key: value for key, value in os.environ.items()
                if key != "LANGUAGE" and not key.startswith("LC_")
                and not (as_root and _loads_code(key))}
            environment.update(
                LC_ALL="C", HOME=home, MPLCONFIGDIR=home, MATPLOTLIBRC=rc,
                XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home,
                XDG_DATA_HOME=home, XDG_STATE_HOME=home,
                TMPDIR=tempfile.tempdir)
            if as_root:
                environment["PATH"] = SYSTEM_PATH
            os.environ.clear()
            os.environ.update(environment)
            CHILD_ENVIRONMENT = dict(environment)
            os.chdir(home)
            yield
        finally:
            os.close(_PRIVATE_FD)


def private_file(name):
    """A new file `name` in the run's private directory, made there by
    descriptor (O_EXCL, no link followed), open for writing."""
    return os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL |
                   os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=_PRIVATE_FD)


def private_path(name):
    """The name a child is given for a file of the private directory."""
    return os.path.join(PRIVATE_DIRECTORY, name)


def private_fd():
    return _PRIVATE_FD


def remove_private(name):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(name, dir_fd=_PRIVATE_FD)


@contextlib.contextmanager
def scratch_directory(prefix):
    """A private directory that goes, with what is in it, when the block
    ends, however it ends."""
    directory = None
    try:
        with signals_deferred():
            directory = tempfile.mkdtemp(prefix=prefix)
        yield directory
    finally:
        if directory is not None:
            shutil.rmtree(directory, ignore_errors=True)
