"""Block devices: loop devices rewritten in place, refused while mounted,
empty, and held to a known speed."""

import os
import subprocess
import time

import pytest

from ravelmark_bench.rig import (configured_mib_s, loop_device,
                                 throttled_block_device)

from blackbox.rig import (STARTED, device_message, digest, drive_letter,
                          drive_mapped, empty_loop_device, ext4_image,
                          free_drive_letter)
from support import MIB
from support.files import RANDOM, filled
from support.mounts import mounted
from support.needs import (needs_devices, needs_loop_device, needs_nbd_disk,
                           needs_programs, needs_root)
from support.oracles import (TOLERANCE, Timed, check_beside_dd, dd_read_rate,
                             drop_page_cache)


# Block devices.

@needs_loop_device
def test_unmounted_loop_device_is_rewritten_unchanged(tool, scratch):
    image = os.path.join(scratch, "disk.img")
    filled(image, 128 * MIB, RANDOM)
    before = digest(image)

    def passes(disk):
        tool.expect_completed([disk, "-rw"])
        tool.expect_completed([disk, "-rw", "-b", "4"])
        tool.expect_completed([disk, "-r"])

    with loop_device(image) as device:
        if not tool.windows:
            passes(device)
        else:
            with free_drive_letter() as letter:
                with drive_mapped(letter, device) as drive:
                    # As a drive and as the volume's own device name.
                    for disk in [drive, "\\\\.\\" + drive]:
                        passes(disk)
                # Its link gone, the letter names no drive at all.
                tool.expect([drive, "-rw"], device_message("\\\\.\\" + drive))
    assert digest(image) == before


@pytest.mark.platforms("posix")
@needs_loop_device
@needs_programs("mkfs.ext4", "mount", "e2fsck")
def test_mounted_loop_device_is_not_rewritten(tool, scratch):
    image, mount = ext4_image(scratch, 128 * MIB)
    with loop_device(image) as device:
        with mounted(device, mount):
            with open(os.path.join(mount, "data"), "wb") as f:
                f.write(os.urandom(MIB))
            tool.expect([device, "-rw"], device_message(device))
            tool.expect_completed([device, "-r"])
        fsck = subprocess.run(["e2fsck", "-f", "-n", device],
                              capture_output=True, text=True)
        assert fsck.returncode == 0, fsck.stdout + fsck.stderr


@needs_root
@needs_devices("/dev/loop-control")
def test_empty_block_device_is_a_read_error(tool, scratch, test_type):
    with empty_loop_device() as device, drive_letter(tool, device) as disk:
        tool.expect([disk, test_type], STARTED + "disk read error\n")


# A loop device over an nbdkit disk held to a rate whose 100 MiB pass lasts
# no whole number of seconds (2.67 s), so that a clock that counts whole
# seconds alone cannot give its figure. The cases that time it carry the
# serial mark: ctest runs them alone.
KNOWN_RATE = "300M"


@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
def test_rig_keeps_its_rate():
    """The rig itself, before any figure of the tool is judged by it: a
    plain dd reads the throttled device at its configured rate. When this
    fails, the rig is off on this machine, not the tool."""
    configured = configured_mib_s(KNOWN_RATE)
    with throttled_block_device(KNOWN_RATE) as device:
        rates = [dd_read_rate(device) for _ in range(2)]
    # The better of two reads: a busy machine can slow one, while nothing
    # but a burst makes the rig faster than its setting.
    best = max(rates)
    assert abs(best / configured - 1) <= TOLERANCE, (
        f"the rig is off, not the tool: dd reads the throttled device at "
        f"{', '.join(f'{r:.2f}' for r in rates)} MiB/s, set to "
        f"{configured:.2f}")


@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
def test_block_device_of_known_speed(tool):
    """Each pass judged against dd's reads of the same device at its block
    size just before and after it, every cache dropped first."""
    with throttled_block_device(KNOWN_RATE) as device, \
            drive_letter(tool, device) as disk:
        for kib, args in [(1024, ["-r"]), (64, ["-r", "-b", "64"])]:
            def measure(_):
                # What an earlier pass left cached would be read at
                # memory's speed, not the device's.
                drop_page_cache(device)
                started = time.monotonic()
                rate = tool.expect_completed([disk] + args)
                return Timed({kib: rate}, f"ravelmark {' '.join(args)}: "
                             f"{rate:.2f} MiB/s; its process "
                             f"{time.monotonic() - started:.3f} s")
            check_beside_dd(measure, device, KNOWN_RATE, f"{args!r}", (kib,))
