"""The one directory writer: every result file is made and renamed in the
directory first opened, under a name nobody can guess, the room for a set
held before the first pass."""

import contextlib
import errno
import os
import secrets
import stat

from .failures import Failure
from .signals import signals_deferred
from .text import shown
from .units import MIB


class ResultDirectory:
    """The directory results go to (opened_directory()), held by a
    descriptor so that every file is made and renamed in the directory
    first opened, and given to the directory's owner where root writes in
    another user's. Each file is written
    whole under a name nobody can guess, made with O_EXCL|O_NOFOLLOW (a link
    planted there is never followed), given the mode the umask gives a new
    file, then renamed onto its final name, which replaces a link there
    rather than following it. A failed write leaves the earlier file."""

    def __init__(self, path, names=(), needed=0):
        self.path = path
        self.names = list(names)
        self.begun = False
        self.reserve = None
        self.fd = opened_directory(path)
        try:
            # Made and removed now, and the final names looked at: a
            # directory that takes no file, or a directory in the place of
            # a result, stops the run before it measures anything.
            self._remove(self._made(b""))
            for name in names:
                try:
                    found = os.stat(name, dir_fd=self.fd,
                                    follow_symlinks=False)
                except FileNotFoundError:
                    continue
                if stat.S_ISDIR(found.st_mode):
                    raise Failure(f"{self.shown(name)} is a directory: "
                                  "the results cannot be written there")
                # Removed before the new set is written: its room is the
                # new one's.
                needed -= found.st_blocks * 512
            if needed > 0:
                self.reserve = self._made(b"", needed)
        except BaseException:
            self.close()
            raise

    def close(self):
        self._release()
        os.close(self.fd)

    def _release(self):
        if self.reserve is not None:
            self._remove(self.reserve)
            self.reserve = None

    def begin(self):
        """Before the first file of a new set: the room held for it freed,
        and every file of the earlier set removed, so that the directory
        never holds files of two runs (what cannot be written leaves a
        smaller set, not a mixed one). Once per set."""
        if self.begun:
            return
        self._release()
        for name in self.names:
            self.remove(name)
        self.begun = True

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def _made(self, data, room=0):
        """A scratch file holding `data`, or `room` bytes allocated: its
        name."""
        scratch = None
        try:
            with signals_deferred():
                for _ in range(100):
                    scratch = f".ravelmark-{secrets.token_hex(8)}.partial"
                    try:
                        fd = os.open(scratch, os.O_WRONLY | os.O_CREAT |
                                     os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                                     0o666, dir_fd=self.fd)
                        _given_to_its_place(fd, self.fd)
                        break
                    except FileExistsError:
                        scratch = None
                else:
                    raise FileExistsError(f"no free scratch name in "
                                          f"{shown(self.path)}")
            with open(fd, "wb") as f:
                f.write(data)
                f.flush()
                if room:
                    self._allocated(f, room)
                os.fsync(f.fileno())
            return scratch
        except BaseException:
            if scratch is not None:
                self._remove(scratch)
            raise

    def _allocated(self, f, room):
        """`room` bytes of the filesystem held in the open file `f`, so that
        the results are known to fit before the first pass: the disk's
        blocks, a quota's, a memory filesystem's pages alike."""
        try:
            try:
                os.posix_fallocate(f.fileno(), 0, room)
            except OSError as e:
                if e.errno not in (errno.EOPNOTSUPP, errno.EINVAL):
                    raise
                # No fallocate here: written, as the results will be.
                for offset in range(0, room, MIB):
                    f.write(bytes(min(MIB, room - offset)))
                f.flush()
        except OSError as e:
            raise Failure(f"{shown(self.path)} has no room for the results "
                          f"({-(-room // 1024)} KiB more needed): "
                          f"{e.strerror}")

    def _remove(self, name):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(name, dir_fd=self.fd)

    def write(self, name, data):
        """`data` (bytes, or text written as UTF-8) as the file `name`, the
        earlier set removed first (begin())."""
        self.begin()
        if isinstance(data, str):
            data = data.encode("utf-8")
        scratch = self._made(data)
        try:
            os.replace(scratch, name, src_dir_fd=self.fd, dst_dir_fd=self.fd)
        except BaseException:
            self._remove(scratch)
            raise

    def remove(self, name):
        """Removes an earlier result that no longer matches; True if there
        was one."""
        try:
            os.unlink(name, dir_fd=self.fd)
        except FileNotFoundError:
            return False
        return True

    def shown(self, name):
        return shown(os.path.join(self.path, name))


# A directory of a path, opened by its parent's descriptor: never through
# a link in its place.
_DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def opened_directory(path, make=True):
    """The directory `path` (an absolute name) open, walked one component
    at a time from /, each opened by its parent's descriptor with
    O_NOFOLLOW and made (mkdir by the same descriptor) where it is missing
    and `make` is true, so that what is checked is what is used: a
    component swapped for a link after it was looked at or made is met as
    a link, never followed unseen. A symbolic link along the way is
    followed where it belongs to root or the caller, its target read from
    the link opened itself (the owner checked is that of the link read);
    another user's is a Failure, since as root it would send the results
    wherever that user chose, a directory only root may write say, or read
    root's own files as that user's. A directory made in another user's
    directory is given to that user, so that it stays theirs to write in.
    Returns its descriptor."""
    owners = _owners()
    pending = [part for part in path.split(os.sep) if part][::-1]
    held = [os.open(os.sep, _DIRECTORY)]
    names = [os.sep]
    followed = 0
    try:
        while pending:
            part = pending.pop()
            if part == ".":
                continue
            if part == "..":
                if len(held) > 1:
                    os.close(held.pop())
                    names.pop()
                continue
            step = os.path.join(names[-1], part)
            found = _step(held[-1], part, step, owners, make)
            if isinstance(found, int):
                held.append(found)
                names.append(step)
                continue
            followed += 1
            if followed > 40:
                raise Failure(f"{shown(path)}: too many levels of symbolic "
                              "links")
            if found is None:
                # Made or removed meanwhile: looked at again.
                pending.append(part)
                continue
            if os.path.isabs(found):
                while len(held) > 1:
                    os.close(held.pop())
                    names.pop()
            pending += [p for p in found.split(os.sep) if p][::-1]
        return held.pop()
    finally:
        for fd in held:
            os.close(fd)


def _owners():
    """Whose links a walk follows: root's and the caller's."""
    return {0, os.getuid(), os.geteuid()}


def _step(parent, part, step, owners, make):
    """The directory `part` of `parent` open (its descriptor, made if
    missing where `make` is true), the target of a link there (text), or
    None where it changed meanwhile and is to be looked at again."""
    try:
        return os.open(part, _DIRECTORY, dir_fd=parent)
    except FileNotFoundError:
        if not make:
            raise Failure(f"cannot read {shown(step)}: no such directory")
        return _made_directory(parent, part, step)
    except OSError as e:
        if e.errno not in (errno.ELOOP, errno.ENOTDIR):
            raise Failure(f"cannot open {shown(step)}: {e.strerror}")
    return _link_target(parent, part, step, owners, "a directory")


def _link_target(parent, part, step, owners, wanted):
    """What the link `part` of `parent` holds (text), where root or the
    caller owns it; None where it is a link no longer (looked at again); a
    Failure for another user's link or anything else in place of `wanted`
    (its kind, in words)."""
    try:
        link = os.open(part, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC,
                       dir_fd=parent)
    except FileNotFoundError:
        return None
    try:
        found = os.fstat(link)
        if not stat.S_ISLNK(found.st_mode):
            if stat.S_ISDIR(found.st_mode):
                return None
            raise Failure(f"{shown(step)} is not {wanted}")
        if found.st_uid not in owners:
            raise Failure(f"{shown(step)} is a symbolic link of user "
                          f"{found.st_uid}'s, neither yours nor root's: "
                          "not followed")
        return os.readlink("", dir_fd=link)
    finally:
        os.close(link)


def opened_file(path, flags):
    """The file `path` open with `flags` (for reading), found as
    opened_directory() finds a directory, nothing made: its directory
    walked from / through no link but root's or the caller's, the file
    opened by that directory's descriptor with O_NOFOLLOW, and a link at
    its name followed by the same rule."""
    owners = _owners()
    path = os.path.abspath(path)
    for _ in range(40):
        parent, name = os.path.split(path)
        directory = opened_directory(parent, make=False)
        try:
            try:
                return os.open(name, flags | os.O_NOFOLLOW | os.O_CLOEXEC,
                               dir_fd=directory)
            except OSError as e:
                if e.errno != errno.ELOOP:
                    raise
            found = _link_target(directory, name, path, owners, "a file")
        finally:
            os.close(directory)
        if found is not None:
            # Its ".." steps taken from where the link is, as the kernel
            # takes them.
            path = os.path.join(parent, found)
    raise Failure(f"{shown(path)}: too many levels of symbolic links")
def _made_directory(parent, part, step):
    try:
        os.mkdir(part, 0o777, dir_fd=parent)
    except FileExistsError:
        return None
    except OSError as e:
        raise Failure(f"cannot make {shown(step)}: {e.strerror}")
    try:
        fd = os.open(part, _DIRECTORY, dir_fd=parent)
    except OSError:
        # Swapped for something else already: looked at again.
        return None
    try:
        _given_to_its_place(fd, parent)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _given_to_its_place(fd, directory):
    """What root made (`fd`) in another user's directory goes to that user
    and the directory's group, as if they had made it."""
    place = os.fstat(directory)
    if os.geteuid() == 0 and place.st_uid != 0 and \
            os.fstat(fd).st_uid == 0:
        os.fchown(fd, place.st_uid, place.st_gid)
