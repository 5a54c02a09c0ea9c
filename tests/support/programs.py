"""The system's programs: where one is, and a command that sets a disk up
for a case, whose failure fails the case with what it printed."""

import os
import shutil
import subprocess

# Where the system keeps the programs that set up disks, which an ordinary
# user's PATH often lacks although they run for that user too.
SYSTEM_PROGRAMS = "/usr/sbin:/sbin"

# A command that sets a disk up and has not ended by then hangs.
SETUP_PATIENCE = 300


def find_program(name):
    """A program's path, from PATH and then the system directories."""
    search = os.environ.get("PATH", os.defpath) + ":" + SYSTEM_PROGRAMS
    return shutil.which(name, path=search)


class RigError(subprocess.CalledProcessError):
    """A command of the rig failed; it shows what the command printed."""

    def __str__(self):
        return (f"{' '.join(self.cmd)} exited {self.returncode}: "
                f"{self.stderr.strip() or self.stdout.strip()}")


def sh(*args, timeout=SETUP_PATIENCE):
    """Runs a command that sets a disk up for a case, or ends what the case
    set up (mkfs, mount, umount, truncate, ...); its own error output is in
    the failure. Its standard output."""
    program = find_program(args[0]) or args[0]
    done = subprocess.run((program,) + args[1:], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL,
                          timeout=timeout)
    if done.returncode != 0:
        raise RigError(done.returncode, args, done.stdout, done.stderr)
    return done.stdout.strip()
