#!/usr/bin/env python3
"""Ends the Wine server of the run's prefix ($WINEPREFIX) and removes the
directory it keeps in /tmp, so that a run leaves nothing behind. Wine names
that directory server-<device>-<inode> of the prefix, in hex, under a
/tmp/wine-XXXXXX of its own (or /tmp/.wine-<uid>).

  WINEPREFIX=... wine_cleanup.py
"""

import glob
import os
import shutil
import subprocess
import sys
import time


def main():
    prefix = os.environ["WINEPREFIX"]
    if not os.path.isdir(prefix):
        print(f"no Wine prefix at {prefix}: nothing to end")
        return 0
    info = os.stat(prefix)
    name = f"server-{info.st_dev:x}-{info.st_ino:x}"
    for server in (glob.glob(f"/tmp/wine-*/{name}") +
                   glob.glob(f"/tmp/.wine-{os.getuid()}/{name}")):
        socket = os.path.join(server, "socket")
        # Asked with no server running, wineserver would start one.
        if os.path.exists(socket):
            done = subprocess.run(["wineserver", "-k"], capture_output=True,
                                  text=True, timeout=60)
            assert not done.stderr.strip(), done
            # The server removes its socket as it exits.
            for _ in range(100):
                if not os.path.exists(socket):
                    break
                time.sleep(0.1)
            assert not os.path.exists(socket), \
                f"the Wine server of {prefix} is still running"
        shutil.rmtree(server)
        parent = os.path.dirname(server)
        if not os.listdir(parent):
            os.rmdir(parent)
        print(f"removed {server}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
