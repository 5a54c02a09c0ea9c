"""How the rig sets up its loop devices (ravelmark_bench.rig.loop_device):
of two set up at once, the one whose losetup is slow to take the free
device it was handed leaves no hold on the device the other gets."""

import os
import threading
import time

from ravelmark_bench import rig
from support import MIB
from support.needs import needs_loop_device, needs_programs

# How long the slow losetup waits before each ioctl but its first (the free
# device asked of /dev/loop-control), holding the device it was handed open
# for writing meanwhile.
HELD = 2.0


@needs_loop_device
@needs_programs("strace")
def test_a_slow_setup_holds_nothing_of_the_next(scratch, monkeypatch):
    images = []
    for name in ("slow.img", "quick.img"):
        images.append(os.path.join(scratch, name))
        with open(images[-1], "wb") as f:
            f.truncate(4 * MIB)
    completed = rig.completed

    def slowed(command, **options):
        if command[0] == "losetup" and \
                threading.current_thread().name == "slow":
            command = ["strace", "-f", "-o", "/dev/null", "-e",
                       f"inject=ioctl:delay_enter={int(HELD * 1e6)}:when=2+",
                       *command]
        return completed(command, **options)

    monkeypatch.setattr(rig, "completed", slowed)
    slow = {}
    done = threading.Event()

    def slow_setup():
        with rig.loop_device(images[0]) as device:
            slow["device"] = device
            done.wait(60)

    thread = threading.Thread(target=slow_setup, name="slow")
    thread.start()
    try:
        # By now the slow losetup has been handed a free device and holds
        # it, waiting to set it up.
        time.sleep(HELD / 2)
        with rig.loop_device(images[1]) as device:
            writers = rig._holders(device, writing=True)
            assert writers == [], f"{device} held by {', '.join(writers)}"
        assert slow.get("device") not in (None, device), slow
    finally:
        done.set()
        thread.join()
