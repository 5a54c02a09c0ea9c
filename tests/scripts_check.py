#!/usr/bin/env python3
"""The set-up scripts' checks, as an ordinary user meets them: the summary
names each failed case with the end of its output and each skipped case
with its reason; a build/ of the user's own,
read-only parts and all, is theirs to replace, one with a file of root's
is refused naming root, and the root command printed is sudo where the
user may use it, su otherwise (with whom to ask where that fails), the
native build's alone beside the whole where the native build is missing. Those last need root, to act as another
user.

  scripts_check.py --scripts DIR
"""

import argparse
import grp
import os
import shutil
import subprocess
import sys
import tempfile

from unavailable import skipped

NOBODY = 65534


def as_user(scripts, cwd, code, groups=(), path=None):
    """Runs `code` in bash as nobody, with scripts/build-dir.sh sourced."""
    environment = {"PATH": path or os.environ.get("PATH", "/usr/bin:/bin"),
                   "LC_ALL": "C"}
    setpriv = [shutil.which("setpriv") or "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}"]
    setpriv.append("--groups=" + ",".join(map(str, groups)) if groups
                   else "--clear-groups")
    return subprocess.run(
        setpriv + ["/bin/bash", "-c",
                   f'source "$1"/build-dir.sh && {code}', "bash", scripts],
        cwd=cwd, capture_output=True, text=True, env=environment, timeout=60)


def check_build_dir(scripts, clone):
    build = os.path.join(clone, "build")
    prefix = os.path.join(build, "windows-x86", "wineprefix")
    kept = os.path.join(build, "native", "kept")
    os.makedirs(prefix)
    os.makedirs(kept)
    server = os.path.join(prefix, "wineserver")
    with open(server, "w") as f:
        f.write("x")
    with open(os.path.join(kept, "file"), "w") as f:
        f.write("x")
    for top, directories, files in os.walk(clone):
        for name in [top] + [os.path.join(top, n) for n in files]:
            os.chown(name, NOBODY, NOBODY)
    os.chmod(server, 0o400)
    os.chmod(os.path.join(kept, "file"), 0o400)
    os.chmod(kept, 0o500)

    done = as_user(scripts, clone, "require_writable_build_dir && echo ready")
    assert done.returncode == 0 and done.stdout == "ready\n", done
    assert not done.stderr, done
    # Now the build can replace them, as their owner.
    done = as_user(scripts, clone,
                   "rm -rf build/native/kept && echo y > build/windows-x86/wineprefix/wineserver")
    assert done.returncode == 0, done

    with open(os.path.join(prefix, "left-by-root"), "w") as f:
        f.write("x")
    done = as_user(scripts, clone, "require_writable_build_dir && echo ready")
    assert done.returncode == 1 and not done.stdout, done
    message = done.stderr
    assert message.count("\n") == 1, message
    assert "left-by-root is root's" in message, message
    assert "rm -rf" in message and build in message, message
    assert "nobody's" not in message, message


def check_root_command(scripts, scratch):
    bin_with_sudo = os.path.join(scratch, "with-sudo")
    bin_without = os.path.join(scratch, "without-sudo")
    for directory in bin_with_sudo, bin_without:
        os.makedirs(directory)
        os.symlink(shutil.which("id"), os.path.join(directory, "id"))
    sudo = os.path.join(bin_with_sudo, "sudo")
    with open(sudo, "w") as f:
        f.write("#!/bin/sh\nexit 1\n")
    os.chmod(sudo, 0o755)
    sudo_group = grp.getgrnam("sudo").gr_gid
    rows = [
        (bin_with_sudo, [sudo_group], "sudo /x/install-deps\n"),
        (bin_with_sudo, [], "su -c '/x/install-deps'\n"),
        (bin_without, [sudo_group], "su -c '/x/install-deps'\n"),
    ]
    for path, groups, wanted in rows:
        done = as_user(scripts, scratch, "root_command /x/install-deps",
                       groups, path)
        assert done.stdout == wanted, (path, groups, done)
    # Quoted once more for root's shell.
    done = as_user(scripts, scratch, "root_command \"rm -rf /a'b\"",
                   path=bin_without)
    assert done.stdout == "su -c 'rm -rf /a'\\''b'\n", done
    assert subprocess.run(["sh", "-c", done.stdout.replace("su -c ", "echo ", 1)],
                          capture_output=True, text=True).stdout == "rm -rf /a'b\n"


# dpkg-query for a machine that has only the packages named in the file
# beside it.
DPKG_QUERY = """#!/bin/sh
for package; do :; done
if grep -qx -- "$package" "$(dirname "$0")/installed"; then
  echo installed
fi
"""
NATIVE_PACKAGES = "cmake ninja-build g++ libgtest-dev python3 dpkg-dev man-db file"


def check_install_deps(scripts, scratch):
    """What an ordinary user is told to run: the native build alone (the
    demo's) where it is missing, beside everything, each with its cost,
    and whom to ask where only su would do."""
    machines = {}
    for name, has_sudo in [("sudo", True), ("plain", False)]:
        directory = os.path.join(scratch, f"deps-{name}")
        os.makedirs(directory)
        for program in ["bash", "id", "dirname", "grep"]:
            os.symlink(shutil.which(program), os.path.join(directory, program))
        for program, text in [("dpkg-query", DPKG_QUERY)] + (
                [("sudo", "#!/bin/sh\nexit 1\n")] if has_sudo else []):
            with open(os.path.join(directory, program), "w") as f:
                f.write(text)
            os.chmod(os.path.join(directory, program), 0o755)
        machines[name] = directory
    sudo_group = grp.getgrnam("sudo").gr_gid
    command = os.path.join(scripts, "install-deps")
    # Where the native build's packages are installed, which argument,
    # sudo or not: the commands offered and the exit status.
    rows = [
        ("", "", "sudo", ["sudo {} native", "sudo {}"], 1),
        ("", "native", "plain", ["su -c '{} native'", "su -c '{}'"], 1),
        (NATIVE_PACKAGES, "", "plain", ["su -c '{}'"], 0),
        (NATIVE_PACKAGES, "", "sudo", ["sudo {}"], 0),
    ]
    for installed, argument, machine, commands, status in rows:
        with open(os.path.join(machines[machine], "installed"), "w") as f:
            f.write("\n".join(installed.split()) + "\n")
        done = as_user(scripts, scratch, f'"$1"/install-deps {argument}',
                       [sudo_group], machines[machine])
        row = (installed[:5], argument, machine, done)
        assert done.returncode == status and not done.stdout, row
        lines = done.stderr.splitlines()
        assert lines[0] == "not installed, and only root can install them:", row
        offered = [line[2:] for line in lines if line.startswith("  ") and
                   not line.startswith("  for ")]
        assert offered == [c.format(command) for c in commands], row
        costs = [line for line in lines if "MB to download" in line]
        assert len(costs) == len(commands), row
        if len(commands) == 2:
            assert "scripts/demo" in costs[0] and "root is needed once more" \
                in costs[1], row
        asks = [line for line in lines if "ask an administrator" in line]
        assert len(asks) == (machine == "plain"), row


# A ctest JUnit report: a pytest case skipped with two reasons over its
# rows, one reported through unavailable.py, one that says nothing, one
# that passed, and one whose reason holds a control character; a pytest
# case that failed with more to say than the summary shows, a check that
# failed with a control character in its last line, one whose output
# matched a failing expression, and one that said nothing (a timeout).
PYTEST_FAILURE = "".join(f"line {n} of the traceback\n" for n in range(1, 13))
REPORT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="x" tests="9" failures="4" disabled="0" skipped="4">
<testcase name="blackbox.faults.bad_sector" status="fail">
<failure message=""/>
<system-out>F.
""" + PYTEST_FAILURE + """
FAILED test_faults.py::test_bad_sector[1024] - assert 'disk read error'
1 failed, 1 passed in 0.2s
</system-out></testcase>
<testcase name="package.deb" status="fail"><failure message=""/>
<system-out>AssertionError: lintian:
W: ravelmark: a tag with &#x9b;2J in it
</system-out></testcase>
<testcase name="lint.cppcheck.posix" status="fail">
<failure message="Error regular expression found in output. Regex=[: warning: ]"/>
<system-out>a.cc:1: warning: x
</system-out></testcase>
<testcase name="slow" status="fail"><failure message=""/>
<system-out></system-out></testcase>
<testcase name="blackbox.devices.loop" status="notrun">
<skipped message="SKIP_RETURN_CODE=77"/>
<system-out>ss
SKIPPED [2] test_devices.py:40: mkfs.ext4 is not installed
SKIPPED [1] test_devices.py:52: needs root, for loop devices
2 skipped in 0.1s
</system-out></testcase>
<testcase name="lint.cppcheck.posix" status="notrun">
<skipped message="SKIP_RETURN_CODE=77"/>
<system-out>skipped: cppcheck is not installed
</system-out></testcase>
<testcase name="silent" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>
<system-out></system-out></testcase>
<testcase name="unit" status="run"><system-out>ok</system-out></testcase>
<testcase name="odd" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>
<system-out>skipped: a name with &#x9b;2J in it
</system-out></testcase>
</testsuite>
"""


def check_case_report(scripts, scratch):
    report = os.path.join(scratch, "cases.xml")
    with open(report, "w") as f:
        f.write(REPORT)
    done = subprocess.run([os.path.join(scripts, "case-report"), report],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and not done.stderr, done
    assert done.stdout == (
        "  failed blackbox.faults.bad_sector, its output ending:\n" +
        "".join(f"    line {n} of the traceback\n" for n in range(5, 13)) +
        "    FAILED test_faults.py::test_bad_sector[1024] - "
        "assert 'disk read error'\n"
        "    1 failed, 1 passed in 0.2s\n"
        "  failed package.deb, its output ending:\n"
        "    AssertionError: lintian:\n"
        "    W: ravelmark: a tag with \\x9b2J in it\n"
        "  failed lint.cppcheck.posix (Error regular expression found in "
        "output. Regex=[: warning: ]), its output ending:\n"
        "    a.cc:1: warning: x\n"
        "  failed slow, its output ending:\n"
        "    (no output)\n"
        f"  (all of each failed case's output: {report})\n"
        "  skipped blackbox.devices.loop: mkfs.ext4 is not installed; "
        "needs root, for loop devices\n"
        "  skipped lint.cppcheck.posix: cppcheck is not installed\n"
        "  skipped silent: no reason given\n"
        "  skipped odd: a name with \\x9b2J in it\n"), done.stdout
    # A build that failed before its tests wrote no report.
    done = subprocess.run([os.path.join(scripts, "case-report"),
                           os.path.join(scratch, "none.xml")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and not done.stdout + done.stderr, done


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scripts", required=True)
    scripts = os.path.abspath(parser.parse_args().scripts)
    with tempfile.TemporaryDirectory(prefix="ravelmark-scripts-") as scratch:
        check_case_report(scripts, scratch)
    if os.geteuid() != 0:
        return skipped(["needs root, to run the scripts as another user"])
    with tempfile.TemporaryDirectory(prefix="ravelmark-scripts-") as scratch:
        os.chmod(scratch, 0o755)
        # The other user runs a copy: the clone itself may lie where only
        # its owner can look (root's home is 0700).
        readable = os.path.join(scratch, "scripts")
        shutil.copytree(scripts, readable)
        clone = os.path.join(scratch, "clone")
        os.makedirs(clone)
        check_build_dir(readable, clone)
        check_root_command(readable, scratch)
        check_install_deps(readable, scratch)
    print("scripts checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
