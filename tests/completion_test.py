#!/usr/bin/env python3
"""Calls the bash completions the way bash-completion does: the function
that `complete -F` registered, with COMP_WORDS and COMP_CWORD set as for the
command line being typed, and reads back COMPREPLY. Then types command lines
with Tab into an interactive bash on a terminal and reads back the words
the shell made of the completed line, for names that need quoting.

  completion_test.py --completions DIR
"""

import argparse
import importlib
import os
import pty
import select
import stat
import subprocess
import sys
import tempfile
import time

SIZES = [d for d in range(1, 102401) if 102400 % d == 0]
# Where the sweep's package lies, for its parsers.
BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))), "bench")


def complete(directory, command, words, cwd):
    """COMPREPLY for the last of `words`, as typed after `command`."""
    script = f"""
source {directory}/{command}
function=$(complete -p {command} | sed -n 's/.*-F \\([^ ]*\\) .*/\\1/p')
[ -n "$function" ] || {{ echo "no completion registered" >&2; exit 2; }}
COMP_WORDS=("$@")
COMP_CWORD=$(( $# - 1 ))
COMP_LINE="$*"
COMP_POINT=${{#COMP_LINE}}
"$function" {command} "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", script,
                           "bash", command] + words, cwd=cwd,
                          capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C"))
    assert done.returncode == 0 and not done.stderr, done
    return [line for line in done.stdout.splitlines() if line]


def typed(directory, keys, cwd):
    """The words of the command line typed as `keys` (Tab completing) into
    an interactive bash with both completions loaded, as the command
    receives them; None when the shell never ran it (waiting for a closing
    quote, say). The commands only print their arguments."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"],
                  {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "HOME": cwd, "INPUTRC": "/dev/null", "TERM": "dumb",
                   "PS1": "$ ", "LC_ALL": "C"})
    setup = "".join(
        f"source {directory}/{command}\n"
        f"{command}() {{ printf 'ARG<%s>\\n' \"$@\"; echo END; }}\n"
        for command in ["ravelmark", "ravelmark-sweep"])
    os.write(terminal, (setup + keys + "\n").encode())
    output = b""
    deadline = time.monotonic() + 10
    while b"END\r\n" not in output and time.monotonic() < deadline:
        if select.select([terminal], [], [], 0.1)[0]:
            try:
                output += os.read(terminal, 4096)
            except OSError:
                break
    os.write(terminal, b"\x03exit\n")
    os.close(terminal)
    os.waitpid(pid, 0)
    lines = output.decode(errors="replace").split("\r\n")
    if "END" not in lines:
        return None
    return [line[4:-1] for line in lines
            if line.startswith("ARG<") and line.endswith(">")]


def listed(directory, keys, cwd):
    """The possibilities an interactive bash lists, one a line, in the order
    it shows them, for the command line typed as `keys` and two Tabs."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"],
                  {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "HOME": cwd, "INPUTRC": "/dev/null", "TERM": "dumb",
                   "PS1": "$ ", "LC_ALL": "C"})
    setup = (f"source {directory}/ravelmark\n"
             "bind 'set completion-display-width 0'\n"
             "bind 'set completion-query-items 0'\n"
             "bind 'set page-completions off'\n"
             "echo READY\n")
    os.write(terminal, setup.encode())
    output = b""
    deadline = time.monotonic() + 10

    def read_until(marker):
        nonlocal output
        while marker not in output and time.monotonic() < deadline:
            if select.select([terminal], [], [], 0.1)[0]:
                try:
                    output += os.read(terminal, 4096)
                except OSError:
                    break

    read_until(b"READY\r\n")
    start = len(output)
    os.write(terminal, (keys + "\t\t").encode())
    time.sleep(0.5)
    os.write(terminal, b"\x15echo DONE\n")
    read_until(b"DONE\r\n")
    os.write(terminal, b"exit\n")
    os.close(terminal)
    os.waitpid(pid, 0)
    return [line.strip() for line in
            output[start:].decode(errors="replace").split("\r\n")
            if line.strip().isdigit()]


def check_typed_names(directory):
    """Names with spaces and quotes complete to one word each, as ordinary
    file completion quotes them; a file gets a space after it, a directory
    none."""
    with tempfile.TemporaryDirectory(prefix="ravelmark completion ") as cwd:
        # Beside each name, one that would match if its quotes were taken
        # away twice or its pattern characters read as a pattern.
        for name in ["my file.img", "it's.img", "its.img", 'say "hi".img',
                     "back\\slash", "star*.img", "starfish.img"]:
            open(os.path.join(cwd, name), "w").close()
        os.mkdir(os.path.join(cwd, "a dir"))
        open(os.path.join(cwd, "a dir", "in.img"), "w").close()
        for keys, wanted in [
                # ravelmark's disk: absolute, whatever was typed.
                ("ravelmark my\t-r", [f"{cwd}/my file.img", "-r"]),
                ("ravelmark it\\'\t-r", [f"{cwd}/it's.img", "-r"]),
                ("ravelmark star\\*\t-r", [f"{cwd}/star*.img", "-r"]),
                ("ravelmark sa\t-r", [f'{cwd}/say "hi".img', "-r"]),
                ("ravelmark ba\t-r", [f"{cwd}/back\\slash", "-r"]),
                ("ravelmark 'my\t-r", [f"{cwd}/my file.img", "-r"]),
                ('ravelmark "it\'\t-r', [f"{cwd}/it's.img", "-r"]),
                ("ravelmark my\\ f\t-r", [f"{cwd}/my file.img", "-r"]),
                ("ravelmark " + cwd.replace(" ", "\\ ") + "/it\\'\t-r",
                 [f"{cwd}/it's.img", "-r"]),
                # A directory: no space, so the next name goes on in it.
                ("ravelmark a\tX", [f"{cwd}/a dir/X"]),
                ("ravelmark a\tin\t-r", [f"{cwd}/a dir/in.img", "-r"]),
                ("ravelmark-sweep --target my\t--yes",
                 ["--target", "my file.img", "--yes"]),
                ("ravelmark-sweep --target it\\'\t--yes",
                 ["--target", "it's.img", "--yes"]),
                ("ravelmark-sweep --tool sa\t--yes",
                 ["--tool", 'say "hi".img', "--yes"]),
                ('ravelmark-sweep --target "it\'\t--yes',
                 ["--target", "it's.img", "--yes"]),
                ("ravelmark-sweep --target a\tin\t--yes",
                 ["--target", "a dir/in.img", "--yes"]),
                ("ravelmark-sweep --out a\tX", ["--out", "a dir/X"]),
                ("ravelmark-sweep --ca\t--yes", ["--cached", "--yes"])]:
            got = typed(directory, keys, cwd)
            assert got == wanted, (keys, got, wanted)


def long_options(parser):
    return {option for action in parser._actions
            for option in action.option_strings if option.startswith("--")}


def check_options_are_the_parsers(directory, cwd):
    """Each option the sweep's parsers take is offered, and no other: the
    main command's, then those after `overlay`, which is offered first."""
    sys.dont_write_bytecode = True
    sys.path.insert(0, BENCH)
    sweep = importlib.import_module("ravelmark_bench.sweep")
    for words, parser in [(["--"], sweep.argument_parser()),
                          (["overlay", "--"], sweep.overlay_parser())]:
        offered = set(complete(directory, "ravelmark-sweep", words, cwd))
        taken = long_options(parser)
        assert offered == taken, (words, sorted(offered ^ taken))
    assert "overlay" in complete(directory, "ravelmark-sweep", ["o"], cwd)
    assert "overlay" not in complete(directory, "ravelmark-sweep",
                                     ["--runs", "1", "o"], cwd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--completions", required=True)
    directory = os.path.abspath(parser.parse_args().completions)

    with tempfile.TemporaryDirectory(prefix="ravelmark-completion-") as cwd:
        open(os.path.join(cwd, "sub.img"), "w").close()
        os.mkdir(os.path.join(cwd, "subdir"))
        os.mkfifo(os.path.join(cwd, "subfifo"))

        def ravelmark(*words):
            return complete(directory, "ravelmark", list(words), cwd)

        # A relative name would be read as a drive letter: files come back
        # absolute; a FIFO is no device, a directory a step on the way.
        assert sorted(ravelmark("sub")) == [f"{cwd}/sub.img", f"{cwd}/subdir/"], \
            ravelmark("sub")
        assert ravelmark(f"{cwd}/subd") == [f"{cwd}/subdir/"]
        block_devices = sorted(
            f"/dev/{name}" for name in os.listdir("/dev")
            if stat.S_ISBLK(os.lstat(f"/dev/{name}").st_mode))
        offered = ravelmark("/dev/")
        assert set(block_devices) <= set(offered), (block_devices, offered)
        for path in offered:
            mode = os.stat(path).st_mode
            assert (stat.S_ISBLK(mode) or stat.S_ISREG(mode)
                    or (stat.S_ISDIR(mode) and path.endswith("/"))), path
        # Nothing typed yet: the block devices come first.
        first = ravelmark("")
        assert first[:len(block_devices)] == block_devices, first

        for words, wanted in [
                (["/dev/sda", ""], ["-r", "-rw"]),
                (["/dev/sda", "-rw"], ["-rw"]),
                (["/dev/sda", "-r", ""], ["-b"]),
                (["/dev/sda", "-r", "-b", ""], [str(s) for s in SIZES]),
                (["/dev/sda", "-r", "-B", "10"],
                 ["10", "100", "1024", "10240", "102400"]),
                (["/dev/sda", "-r", "-x", ""], []),
                (["/dev/sda", "-r", "-b", "64", ""], [])]:
            got = ravelmark(*words)
            assert got == wanted, (words, got)

        def sweep(*words):
            return complete(directory, "ravelmark-sweep", list(words), cwd)

        options = sweep("--")
        for option in ["--target", "--yes", "--read-only", "--cached",
                       "--runs", "--sizes", "--out", "--tool", "--label",
                       "--expect", "--help"]:
            assert option in options, (option, options)
        assert sweep("--ca") == ["--cached"]
        assert sorted(sweep("--target", "sub")) == \
            ["sub.img", "subdir", "subfifo"], sweep("--target", "sub")
        assert sweep("--out", "sub") == ["subdir"]
        assert sweep("--runs", "") == []
        # A saved sweep to expect the rates of.
        assert sorted(sweep("--expect", "sub")) == \
            ["sub.img", "subdir", "subfifo"], sweep("--expect", "sub")
        assert sweep("--seed", "") == []
        check_options_are_the_parsers(directory, cwd)
        # Saved sweeps are file names, after --overlay as after overlay.
        for words in [["--overlay", "sub"], ["--overlay", "a.csv", "sub"],
                      ["overlay", "sub"], ["overlay", "--out", "x", "sub"]]:
            assert sorted(sweep(*words)) == \
                ["sub.img", "subdir", "subfifo"], (words, sweep(*words))
        assert sweep("--overlay", "a.csv", "--ru") == ["--runs"]
        # Shown as bash lists them: in numeric order, where bash can be told
        # not to sort them (4.4 and later).
        if subprocess.run(["bash", "-c", "compopt -o nosort 2>&1"],
                          capture_output=True, text=True).stdout.find(
                              "invalid option name") < 0:
            shown = listed(directory, "ravelmark /dev/sda -r -b ", cwd)
            assert shown == [str(s) for s in SIZES], shown
    check_typed_names(directory)
    print("completions checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
