#!/usr/bin/env python3
"""Builds the build tree's package with CPack and checks what is in it.

  package_check.py --build DIR --kind deb   the Debian package: its metadata,
      its files, and dpkg -i into a private root, where the installed tool
      and manual page are run
  package_check.py --build DIR --kind zip   the Windows archive: the program,
      the README and the licence, and the program's image checked

Each is packed under a umask of 0002, a Debian user's, and must record
neither it nor the builder: fixed owners, modes and times.

Prints the package's contents.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from unavailable import skipped

# Checks that could not run here, for want of their tool.
UNCHECKED = []
VERSION = None
ARCHITECTURE = None
EMULATOR = []
HERE = os.path.dirname(os.path.abspath(__file__))


# dpkg looks for ldconfig and start-stop-daemon on PATH, and an ordinary
# user's PATH has no sbin.
TOOL_ENVIRONMENT = dict(os.environ, PATH=os.environ.get("PATH", "") +
                        ":/usr/local/sbin:/usr/sbin:/sbin")


def run(command, **kwargs):
    """Runs a tool and returns its standard output; when it fails, the
    failure carries everything the tool printed."""
    done = subprocess.run(command, capture_output=True, text=True,
                          env=kwargs.pop("env", TOOL_ENVIRONMENT), **kwargs)
    assert done.returncode == 0, (
        f"{' '.join(command)} exited {done.returncode}\n"
        f"--- stdout\n{done.stdout}--- stderr\n{done.stderr}")
    return done


def build_package(build, kind, out):
    run(["cpack", "-G", kind.upper(), "-B", out], cwd=build)
    found = glob.glob(os.path.join(out, f"*.{kind}"))
    assert len(found) == 1, found
    # The file name carries the one project version.
    assert f"-{VERSION}-" in found[0] or f"_{VERSION}_" in found[0], found
    return found[0]


def check_ar_members(package):
    """The .deb's own members, as dpkg-deb writes them: mode 0644, owner
    and group 0."""
    with open(package, "rb") as f:
        data = f.read()
    assert data.startswith(b"!<arch>\n"), data[:8]
    offset, names = 8, []
    while offset < len(data):
        header = data[offset:offset + 60]
        name, uid, gid, mode = (header[0:16].strip(), header[28:34].strip(),
                                header[34:40].strip(), header[40:48].strip())
        names.append(name)
        assert (uid, gid, mode) == (b"0", b"0", b"100644"), (
            f"ar member {name!r}: owner {uid!r}, group {gid!r}, mode {mode!r}")
        size = int(header[48:58])
        offset += 60 + size + size % 2
    assert names[0] == b"debian-binary", names


def check_deb(package):
    def field(name):
        return run(["dpkg-deb", "-f", package, name]).stdout.strip()
    assert field("Package") == "ravelmark"
    assert field("Version") == VERSION, field("Version")
    assert field("Section") == "utils", field("Section")
    assert "ravelmark project" in field("Maintainer"), field("Maintainer")
    description = field("Description")
    summary, _, extended = description.partition("\n")
    assert summary and extended.strip(), repr(description)
    assert all(len(line) <= 80 for line in extended.splitlines()), extended

    listing = run(["dpkg-deb", "-c", package]).stdout
    print(listing, end="")
    # Whoever built it, under whatever umask: root's, 0755 and 0644 (0755
    # for a program), as Debian's own packages are.
    for line in listing.splitlines():
        mode, owner = line.split()[:2]
        assert owner == "root/root", line
        assert mode in ("drwxr-xr-x", "-rw-r--r--", "-rwxr-xr-x",
                        "lrwxrwxrwx"), line
    check_ar_members(package)
    # A symbolic link's line ends "NAME -> TARGET".
    files = {line.split(" -> ")[0].split()[-1]
             for line in listing.splitlines()}
    for wanted in ["./usr/bin/ravelmark", "./usr/bin/ravelmark-sweep",
                   "./usr/share/man/man1/ravelmark.1.gz",
                   "./usr/share/man/man1/ravelmark-sweep.1.gz",
                   "./usr/share/doc/ravelmark/copyright",
                   "./usr/share/doc/ravelmark/changelog.gz",
                   "./usr/share/bash-completion/completions/ravelmark",
                   "./usr/share/bash-completion/completions/ravelmark-sweep",
                   "./usr/share/lintian/overrides/ravelmark",
                   "./usr/share/ravelmark/sweep",
                   "./usr/share/ravelmark/ravelmark_bench/__init__.py",
                   "./usr/share/ravelmark/ravelmark_bench/sweep.py"]:
        assert wanted in files, wanted
    # The package as the tree has it, less compare and its rig (the source
    # tree's alone) and any bytecode.
    modules = os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__))), "bench", "ravelmark_bench")
    shipped = {f"./usr/share/ravelmark/ravelmark_bench/{name}"
               for name in os.listdir(modules) if name.endswith(".py")
               and name not in ("compare.py", "rig.py")}
    held = {name for name in files if not name.endswith("/") and
            name.startswith("./usr/share/ravelmark/ravelmark_bench/")}
    assert held == shipped, held ^ shipped
    assert not any("__pycache__" in name or name.endswith(".pyc")
                   for name in files), files
    if ARCHITECTURE:
        assert field("Architecture") == ARCHITECTURE, field("Architecture")
    assert "python3" in field("Depends"), field("Depends")
    assert "python3-matplotlib" in field("Recommends"), field("Recommends")

    # Debian's own checker, as strict as it goes: no error, no warning, and
    # no hardening tag at any level.
    if shutil.which("lintian") is None:
        UNCHECKED.append("lintian is not installed")
    else:
        # lintian leaves its databases in TMPDIR; this one goes with the
        # package's own temporary directory.
        scratch = tempfile.mkdtemp(dir=os.path.dirname(package))
        checked = run(["lintian", "--pedantic", "--display-info", package],
                      env=dict(TOOL_ENVIRONMENT, TMPDIR=scratch))
        print(checked.stdout, end="")
        tags = [line for line in checked.stdout.splitlines()
                if re.match(r"[EWIPX]: ", line)]
        bad = [t for t in tags if t[0] in "EW" or "hardening" in t]
        assert not bad, "lintian:\n" + "\n".join(bad)

    with tempfile.TemporaryDirectory(prefix="ravelmark-dpkg-") as root:
        admin = os.path.join(root, "var/lib/dpkg")
        for sub in ["info", "updates", "triggers"]:
            os.makedirs(os.path.join(admin, sub))
        for name in ["status", "available"]:
            open(os.path.join(admin, name), "w").close()
        # The private root has no libc6 package recorded; the host's serves.
        # A cross build's package is for another architecture; its
        # programs run under the emulator.
        foreign = ["--force-architecture"] if EMULATOR else []
        run(["dpkg", f"--root={root}", "--force-depends", "--force-not-root",
             "--log=/dev/null"] + foreign + ["-i", package])
        tool = os.path.join(root, "usr/bin/ravelmark")
        usage = run(EMULATOR + [tool]).stdout
        assert usage.startswith("Usage:\n\nravelmark [disk]"), usage
        for page_name, title in [("ravelmark", "RAVELMARK(1)"),
                                 ("ravelmark-sweep", "RAVELMARK-SWEEP(1)")]:
            page = run(["man", "--warnings", "-l", os.path.join(
                root, f"usr/share/man/man1/{page_name}.1.gz")],
                env=dict(TOOL_ENVIRONMENT, MANWIDTH="80"))
            assert page.stderr == "", page.stderr
            assert title in page.stdout and "SEE ALSO" in page.stdout

        # The installed sweep finds its module and, by default, runs the
        # installed tool and writes in the current directory; it leaves no
        # bytecode beside itself.
        sweep = os.path.join(root, "usr/bin/ravelmark-sweep")
        # Wide, so that no path is wrapped.
        usage = run([sweep, "--help"],
                    env=dict(TOOL_ENVIRONMENT, COLUMNS="1000")).stdout
        assert "--cached" in usage, usage
        assert f"(default: {tool})" in usage, usage
        # Started as a command, by its first line: a PYTHONPATH of the
        # caller's (kept by sudo -E) adds no code to it.
        with tempfile.TemporaryDirectory(prefix="ravelmark-path-") as path:
            marker = os.path.join(path, "ran")
            with open(os.path.join(path, "sitecustomize.py"), "w") as f:
                f.write(f"open({marker!r}, 'w').close()\n")
            run([sweep, "--help"],
                env=dict(TOOL_ENVIRONMENT, PYTHONPATH=path))
            assert not os.path.exists(marker), "PYTHONPATH's code ran"
        if not EMULATOR:
            with tempfile.TemporaryDirectory(prefix="ravelmark-sweep-") as out:
                # As a user's environment has it: Python free to write
                # bytecode.
                result = run([sweep, "--sizes", "1024", "--runs", "1"],
                             cwd=out, env={
                                 name: value for name, value in
                                 TOOL_ENVIRONMENT.items()
                                 if name != "PYTHONDONTWRITEBYTECODE"}).stdout
                assert "1024 KiB  read" in result, result
                with open(os.path.join(out, "sweep.csv")) as f:
                    assert f.read().startswith("block_kib,"), out

        # Removed, then purged, the package leaves nothing in the root but
        # dpkg's own records.
        for action in ["-r", "-P"]:
            done = run(["dpkg", f"--root={root}", "--force-depends",
                        "--force-not-root", "--log=/dev/null", action,
                        "ravelmark"])
            # After -r a package without conffiles is gone, and -P says so.
            warnings = [line for line in done.stderr.splitlines()
                        if "warning" in line and "isn't installed" not in line]
            assert not warnings, done.stderr
        left = []
        for directory, subdirectories, names in os.walk(root):
            relative = os.path.relpath(directory, root)
            if relative == "var/lib/dpkg":
                subdirectories.clear()
                continue
            if not names and not subdirectories and relative not in (
                    ".", "var", "var/lib"):
                left.append(relative + "/")
            left += [os.path.join(relative, name) for name in names]
        assert not left, f"left behind: {left}"


def check_plain_install(build):
    """What `cmake --install` puts under a prefix such as /usr/local: the
    tool, its pages and completions, but not the files only a Debian
    package may ship."""
    with tempfile.TemporaryDirectory(prefix="ravelmark-install-") as prefix:
        run(["cmake", "--install", build, "--prefix", prefix])
        files = {os.path.relpath(os.path.join(top, name), prefix)
                 for top, _, names in os.walk(prefix) for name in names}
    for wanted in ["bin/ravelmark", "bin/ravelmark-sweep",
                   "share/man/man1/ravelmark.1.gz",
                   "share/bash-completion/completions/ravelmark"]:
        assert wanted in files, (wanted, sorted(files))
    for debian_only in ["share/doc/ravelmark/copyright",
                        "share/lintian/overrides/ravelmark"]:
        assert debian_only not in files, (debian_only, sorted(files))


def check_zip(package):
    with zipfile.ZipFile(package) as archive:
        names = archive.namelist()
        print("\n".join(names))
        # Nothing of the builder's: no user or group (an extra field would
        # hold them), one time for every entry, and the program's mode or
        # a plain file's whatever the umask.
        entries = archive.infolist()
        for entry in entries:
            mode = entry.external_attr >> 16
            wanted = 0o100755 if entry.filename.endswith(".exe") else 0o100644
            assert entry.create_system == 3 and mode == wanted, (
                entry.filename, entry.create_system, oct(mode))
            assert entry.extra == b"", (entry.filename, entry.extra)
        assert len({entry.date_time for entry in entries}) == 1, \
            [(entry.filename, entry.date_time) for entry in entries]
        files = sorted(os.path.basename(n) for n in names if not n.endswith("/"))
        assert files == ["LICENSE", "README.txt", "ravelmark.exe"], files
        # The texts as Windows writes them, each word of the tree's own.
        for name, source in [("README.txt", "packaging/README-windows.txt"),
                             ("LICENSE", "LICENSE")]:
            text = archive.read(next(n for n in names
                                     if os.path.basename(n) == name))
            assert b"\n" in text and b"\n" not in text.replace(b"\r\n", b""), \
                f"{name} has a line that does not end in CR LF"
            with open(os.path.join(HERE, "..", source), "rb") as f:
                assert text == f.read().replace(b"\n", b"\r\n"), \
                    f"{name} is not {source}"
        with tempfile.TemporaryDirectory() as scratch:
            exe = archive.extract(
                next(n for n in names if n.endswith("ravelmark.exe")), scratch)
            print(run([sys.executable, os.path.join(HERE, "pe_check.py"),
                       exe, "--version", VERSION]).stdout, end="")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--kind", choices=["deb", "zip"], required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--architecture",
                        help="the Debian architecture the package is for")
    parser.add_argument("--emulator", default="",
                        help="runs the package's programs (a cross build's)")
    options = parser.parse_args()
    global VERSION, ARCHITECTURE, EMULATOR
    VERSION = options.version
    ARCHITECTURE = options.architecture
    EMULATOR = options.emulator.split()
    # A Debian user's umask (pam_umask gives 0002): group-writable files
    # and directories unless the package sets its own modes.
    os.umask(0o002)
    with tempfile.TemporaryDirectory(prefix="ravelmark-package-") as out:
        package = build_package(options.build, options.kind, out)
        (check_deb if options.kind == "deb" else check_zip)(package)
    if options.kind == "deb":
        check_plain_install(options.build)
    if UNCHECKED:
        return skipped(UNCHECKED)
    print("package checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
