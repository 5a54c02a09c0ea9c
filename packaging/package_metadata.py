#!/usr/bin/env python3
"""Rewrites the metadata of a package that CPack made, so that it is the
same whoever builds it, under whatever umask and in whatever time zone:

- a .deb's ar members get mode 0644, owner and group 0 and the build's
  time, as dpkg-deb gives them (CPack gives them the mode its umask left
  on the files it packed);
- a .zip's entries get the build's time (in UTC: a zip's time has no
  zone, and CPack writes the builder's local time), mode 0755 for a
  program and a directory, 0644 for the rest, and no extra fields (CPack
  records the builder's user and group in one).

The contents are left as they are.

  package_metadata.py EPOCH PACKAGE...
"""

import os
import sys
import time
import zipfile

AR_MAGIC = b"!<arch>\n"
AR_HEADER = 60
# The earliest time a zip can hold.
ZIP_EPOCH = (1980, 1, 1, 0, 0, 0)
UNIX = 3


class Refused(Exception):
    """A package that is not what CPack makes: one line, for stderr."""


def ar_field(value, width):
    text = str(value).encode("ascii")
    if len(text) > width:
        raise Refused(f"{value} does not fit an ar header")
    return text.ljust(width)


def fixed_deb(data, epoch):
    if not data.startswith(AR_MAGIC):
        raise Refused("not an ar archive")
    data = bytearray(data)
    offset = len(AR_MAGIC)
    while offset < len(data):
        header = data[offset:offset + AR_HEADER]
        if len(header) < AR_HEADER or header[58:60] != b"`\n":
            raise Refused(f"a broken ar header at byte {offset}")
        try:
            size = int(header[48:58])
        except ValueError:
            raise Refused(f"an ar member of no size at byte {offset}") from None
        # Name and size stay; time, owner, group and mode are fixed.
        data[offset + 16:offset + 48] = (
            ar_field(epoch, 12) + ar_field(0, 6) + ar_field(0, 6) +
            ar_field("100644", 8))
        # Members start at even offsets.
        offset += AR_HEADER + size + size % 2
    return bytes(data)


def write_fixed_zip(source, target, epoch):
    stamp = max(ZIP_EPOCH, time.gmtime(epoch)[:6])
    with zipfile.ZipFile(source) as original, \
            zipfile.ZipFile(target, "w") as fixed:
        for entry in original.infolist():
            # A directory entry or a program keeps its execute bits; the
            # rest of its mode is what every builder's would be.
            if entry.is_dir():
                mode, dos = 0o40755, 0x10
            elif (entry.external_attr >> 16) & 0o111:
                mode, dos = 0o100755, 0
            else:
                mode, dos = 0o100644, 0
            info = zipfile.ZipInfo(entry.filename, date_time=stamp)
            info.create_system = UNIX
            info.external_attr = mode << 16 | dos
            info.compress_type = (zipfile.ZIP_STORED if entry.is_dir()
                                  else zipfile.ZIP_DEFLATED)
            fixed.writestr(info, original.read(entry), compresslevel=9)


def fix(package, epoch):
    # Beside the package, then over it, so that a failure leaves CPack's
    # package as it was rather than half of one.
    partial = package + ".partial"
    try:
        if package.endswith(".deb"):
            with open(package, "rb") as f:
                data = fixed_deb(f.read(), epoch)
            with open(partial, "wb") as f:
                f.write(data)
        elif package.endswith(".zip"):
            write_fixed_zip(package, partial, epoch)
        else:
            raise Refused("neither a .deb nor a .zip")
        os.replace(partial, package)
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def main():
    if len(sys.argv) < 3 or not (sys.argv[1].isascii() and sys.argv[1].isdigit()):
        print("usage: package_metadata.py EPOCH PACKAGE...", file=sys.stderr)
        return 2
    epoch = int(sys.argv[1])
    for package in sys.argv[2:]:
        try:
            fix(package, epoch)
        except (Refused, OSError, zipfile.BadZipFile) as e:
            print(f"package_metadata.py: {ascii(package)}: {e}",
                  file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
