#!/usr/bin/env python3
"""Builds the shipped artifacts twice, in two build directories, at two
different times, by two users under two umasks (root's 0022, and a
Debian user's 0002 as nobody) in two time zones, with no
SOURCE_DATE_EPOCH set, and checks that the executable and the package are
the same bytes. When they differ, diffoscope (where installed) shows
where. Without root both builds are this user's, and the test reports the
other user's build skipped once the rest holds.

  reproducible_check.py --source DIR --kind deb|zip --executable NAME
      -- CMAKE_OPTION...
"""

import argparse
import filecmp
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

from unavailable import skipped

NOBODY = 65534
# Who builds, and how: the user (None: this one), the umask and the time
# zone (POSIX rules, which need no time zone data: UTC+14 is the farthest
# from UTC any place keeps).
BUILDERS = [("first", None, 0o022, "UTC0"),
            ("second", NOBODY, 0o002, "XST-14")]


def run(command, user=None, umask=0o022, **kwargs):
    if user is not None:
        kwargs.update(user=user, group=user, extra_groups=[])
    done = subprocess.run(command, capture_output=True, text=True,
                          umask=umask, **kwargs)
    assert done.returncode == 0, (
        f"{' '.join(command)} exited {done.returncode}\n"
        f"--- stdout\n{done.stdout}--- stderr\n{done.stderr}")
    return done


def build(source, directory, kind, cmake_options, environment, user, umask):
    """The build's package."""
    as_builder = dict(env=environment, user=user, umask=umask)
    os.makedirs(directory)
    if user is not None:
        os.chown(directory, user, user)
    run(["cmake", "-S", source, "-B", directory, "-G", "Ninja",
         "-DBUILD_TESTING=OFF"] + cmake_options, **as_builder)
    run(["cmake", "--build", directory], **as_builder)
    packages = os.path.join(directory, "packages")
    run(["cpack", "-G", kind.upper(), "-B", packages], cwd=directory,
        **as_builder)
    found = glob.glob(os.path.join(packages, f"*.{kind}"))
    assert len(found) == 1, found
    return found[0]


def readable_copy(source, scratch):
    """The tree where every user can read it (a clone may lie in root's
    0700 home), with its git history, by which the build is dated."""
    copy = os.path.join(scratch, "source")
    shutil.copytree(source, copy, symlinks=True,
                    ignore=lambda top, names: (
                        ["build"] if os.path.samefile(top, source) else []))
    for top, directories, files in os.walk(copy):
        for name in directories + files:
            path = os.path.join(top, name)
            if not os.path.islink(path):
                os.chmod(path, os.stat(path).st_mode | 0o444 |
                         (0o111 if os.path.isdir(path) else 0))
    return copy


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--kind", choices=["deb", "zip"], required=True)
    parser.add_argument("--executable", required=True)
    parser.add_argument("cmake_options", nargs="*")
    options = parser.parse_args()
    as_root = os.geteuid() == 0

    with tempfile.TemporaryDirectory(prefix="ravelmark-reproducible-") as scratch:
        os.chmod(scratch, 0o755)
        source = readable_copy(os.path.abspath(options.source), scratch)
        # A toolchain file of the tree is read from the copy.
        original = os.path.abspath(options.source) + os.sep
        cmake_options = [option.replace(original, source + os.sep)
                         for option in options.cmake_options]
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        pairs = {}
        for build_name, user, umask, zone in BUILDERS:
            if not as_root:
                user = None
            if user is not None:
                os.chown(home, user, user)
            # The default is what is checked: a plain build, dated by the
            # tree. The copy is root's, and git reads another user's
            # repository only when told it is safe.
            environment = {k: v for k, v in os.environ.items()
                           if k != "SOURCE_DATE_EPOCH"}
            environment.update(TZ=zone, HOME=home, GIT_CONFIG_COUNT="1",
                               GIT_CONFIG_KEY_0="safe.directory",
                               GIT_CONFIG_VALUE_0=source)
            directory = os.path.join(scratch, build_name)
            package = build(source, directory, options.kind, cmake_options,
                            environment, user, umask)
            for name, path in [("package", package),
                               ("executable",
                                os.path.join(directory, options.executable))]:
                pairs.setdefault(name, []).append(path)
            # Time stamps count seconds: the second build is in a later one.
            time.sleep(1.1)

        differing = [name for name, (first, second) in pairs.items()
                     if not filecmp.cmp(first, second, shallow=False)]
        for name in differing:
            first, second = pairs[name]
            print(f"the {name}s differ: {first} {second}")
            if shutil.which("diffoscope"):
                shown = subprocess.run(["diffoscope", "--text", "-", first,
                                        second],
                                       capture_output=True, text=True)
                print(shown.stdout[:20000], shown.stderr[:2000], end="")
        if differing:
            print("FAILED: two builds of one tree differ:", ", ".join(differing))
            return 1
        for name, (first, _) in sorted(pairs.items()):
            print(f"{name} built twice the same: {os.path.basename(first)}, "
                  f"{os.path.getsize(first)} bytes")
        for build_name, user, umask, zone in BUILDERS:
            uid = user if user is not None and as_root else os.geteuid()
            print(f"the {build_name} build: uid {uid}, umask {umask:04o}, "
                  f"TZ={zone}")
    if not as_root:
        return skipped(["needs root, to build the second time as another user"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
