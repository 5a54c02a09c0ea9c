#!/usr/bin/env python3
"""Calls the bash completions the way bash-completion does: the function
that `complete -F` registered, with COMP_WORDS and COMP_CWORD set as for the
command line being typed, and reads back COMPREPLY.

  completion_test.py --completions DIR
"""

import argparse
import os
import stat
import subprocess
import sys
import tempfile

SIZES = [d for d in range(1, 102401) if 102400 % d == 0]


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
                       "--help"]:
            assert option in options, (option, options)
        assert sweep("--ca") == ["--cached"]
        assert sorted(sweep("--target", "sub")) == \
            ["sub.img", "subdir", "subfifo"], sweep("--target", "sub")
        assert sweep("--out", "sub") == ["subdir"]
        assert sweep("--runs", "") == []
    print("completions checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
