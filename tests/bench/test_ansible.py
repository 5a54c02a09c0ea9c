"""examples/ansible/sweep.yml run by Debian's ansible-playbook over an
inventory of hosts on this machine (ansible_connection: local), with a
clean environment whose home, configuration and scratch directories are
the case's: what each host's sweep was given, what came back, what the
comparison made of it, and what the playbook refuses. The rig's case times
its disks: it carries the serial mark."""

import contextlib
import json
import os
import statistics
import subprocess

import pytest

from ravelmark_bench.rig import configured_mib_s, throttled_block_device

from bench.scripts import (RATE, SWEEP, fake_calls, judged_as_a_disks, run,
                           saved)
from support import MIB
from support.files import filled, new_directory
from support.needs import needs_loop_device, needs_nbd_disk, needs_programs
from support.oracles import TOLERANCE, TRIES, check_rate, dd_read_rate
from support.programs import find_program

PLAYBOOK_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                            "..", "examples", "ansible")
PLAYBOOK = os.path.join(PLAYBOOK_DIR, "sweep.yml")
CONFIG = os.path.join(PLAYBOOK_DIR, "ansible.cfg")

needs_ansible = needs_programs("ansible-playbook")

# An ansible.cfg in the caller's directory that, were it read, would run a
# plugin of its own on this machine, which leaves a mark.
PLANTED_CONFIG = """[defaults]
callback_plugins = ./planted
callbacks_enabled = planted
"""
PLANTED_PLUGIN = """from ansible.plugins.callback import CallbackBase
open(__file__ + ".ran", "w").close()
class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_NAME = "planted"
"""


def plant_configuration(directory):
    """The planted ansible.cfg and its plugin in `directory`; the mark the
    plugin leaves where it runs."""
    with open(os.path.join(directory, "ansible.cfg"), "w") as f:
        f.write(PLANTED_CONFIG)
    plugin = os.path.join(new_directory(directory, "planted"), "planted.py")
    with open(plugin, "w") as f:
        f.write(PLANTED_PLUGIN)
    return plugin + ".ran"


def playbook(scratch, hosts, extra, configured=True, environment=()):
    """ansible-playbook of sweep.yml over `hosts` ({inventory name: its
    variables}, each a host on this machine) with the extra variables
    `extra`, started in `scratch` with nothing of the caller's environment
    but `environment` ({name: value}): HOME, ANSIBLE_CONFIG (unless not `configured`), Ansible's scratch
    directories and TMPDIR, which the hosts' own scratch directories go in,
    are the case's. Returns its exit status, its output, the results and
    comparison directories, and the hosts' scratch directory."""
    run_dir = new_directory(scratch, f"run-{len(os.listdir(scratch))}")
    inventory = os.path.join(run_dir, "inventory.json")
    with open(inventory, "w") as f:
        json.dump({"all": {"hosts": {
            name: dict(variables, ansible_connection="local")
            for name, variables in hosts.items()}}}, f)
    results = os.path.join(run_dir, "results")
    comparison = os.path.join(run_dir, "comparison")
    variables = os.path.join(run_dir, "variables.json")
    with open(variables, "w") as f:
        json.dump({"ravelmark_sweep": os.path.abspath(SWEEP),
                   "ravelmark_results": results,
                   "ravelmark_comparison": comparison, **extra}, f)
    host_temp = new_directory(run_dir, "host-tmp")
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
           "HOME": new_directory(run_dir, "home"),
           "ANSIBLE_LOCAL_TEMP": new_directory(run_dir, "ansible-local"),
           "ANSIBLE_REMOTE_TEMP": new_directory(run_dir, "ansible-remote"),
           "TMPDIR": host_temp, **dict(environment)}
    if configured:
        env["ANSIBLE_CONFIG"] = CONFIG
    done = subprocess.run(
        [find_program("ansible-playbook"), "-i", inventory, "-e",
         "@" + variables, PLAYBOOK], cwd=scratch, env=env,
        stdin=subprocess.DEVNULL, capture_output=True, text=True)
    print(done.stdout, done.stderr)
    return (done.returncode, done.stdout + done.stderr, results, comparison,
            host_temp)


def comparison_document(comparison):
    with open(os.path.join(comparison, "overlay.json"),
              encoding="utf-8") as f:
        return json.load(f)


# A target whose name a shell would split, expand and run.
AWKWARD_NAME = "it's a \"disk\" $(touch pwned); `id` *"


@needs_ansible
def test_each_host_swept_and_a_failed_one_reported(scratch, fake):
    """Three hosts through the stand-in tool, one at a time, the second's
    disk missing: the first's target reaches the tool as it was written,
    the third, which asks for -rw, is swept after the failure, both their
    results are fetched and compared, the run fails naming the second, and
    nothing is left in the hosts' scratch directory. A planted ansible.cfg
    in the caller's directory is not read."""
    tool, log = fake
    mark = plant_configuration(scratch)
    awkward = filled(os.path.join(scratch, AWKWARD_NAME), MIB)
    hosts = {"alpha": {"ravelmark_target": awkward},
             "bravo": {"ravelmark_target": os.path.join(scratch, "gone")},
             "charlie": {"ravelmark_target": tool, "ravelmark_rewrite": True}}
    status, out, results, comparison, host_temp = playbook(
        scratch, hosts, {"ravelmark_tool": tool, "ravelmark_sizes": "4",
                         "ravelmark_runs": 1},
        environment={"FAKE_LOG": log})
    assert status == 2, out
    assert "the sweep failed on bravo (exit status 2)" in out, out
    assert "the sweep failed on bravo; compared: alpha, charlie" in out, out
    assert out.count("PLAY [Sweep each host's disk]") == len(hosts), out
    calls = sorted({tuple(call[-4:-2]) for call in fake_calls(log)})
    assert calls == sorted([(os.fsencode(awkward), b"-r"),
                            (os.fsencode(tool), b"-r"),
                            (os.fsencode(tool), b"-rw")]), calls
    assert not os.path.exists(os.path.join(scratch, "pwned"))
    assert sorted(os.listdir(results)) == ["alpha", "charlie"]
    for host in ["alpha", "charlie"]:
        document, _ = saved(os.path.join(results, host))
        assert document["label"] == host, document
        assert document["target"] == hosts[host]["ravelmark_target"]
        assert (document["points"][0]["read_write"] is None) == \
            (host == "alpha"), document
    labels = [s["label"] for s in comparison_document(comparison)["sweeps"]]
    assert labels == ["alpha", "charlie"], labels
    assert os.listdir(host_temp) == [], "left on the host"
    assert not os.path.exists(mark), "the planted ansible.cfg was read"


REFUSED = [
    # Each host, and whether it names its disk.
    ("a planted ansible.cfg", {"alpha": True}, False, False,
     "the configuration is {scratch}/ansible.cfg, not"),
    ("a host name that is a path", {"alpha": True, "../../escape": True},
     True, False, "not so: ../../escape"),
    ("a host without a disk", {"alpha": True, "bravo": False}, True, False,
     "not so: bravo"),
    ("earlier results", {"alpha": True}, True, True,
     "an earlier run is there ({results}): move it away"),
]


@pytest.mark.parametrize("hosts, configured, earlier, said",
                         [row[1:] for row in REFUSED],
                         ids=[row[0] for row in REFUSED])
@needs_ansible
def test_refused_before_any_host(scratch, fake, hosts, configured, earlier,
                                 said):
    """What would run with another configuration, write outside the results
    or mix an earlier run's files in is refused, in one message, before any
    host is touched."""
    tool, log = fake
    plant_configuration(scratch)
    hosts = {name: {"ravelmark_target": tool} if disk else {}
             for name, disk in hosts.items()}
    extra = {"ravelmark_tool": tool}
    if earlier:
        extra["ravelmark_results"] = new_directory(scratch, "earlier")
    status, out, results, _, _ = playbook(scratch, hosts, extra, configured,
                                          {"FAKE_LOG": log})
    assert status == 2, out
    assert said.format(scratch=os.path.realpath(scratch),
                       results=extra.get("ravelmark_results")) in out, out
    assert "PLAY [Sweep each host's disk]" not in out, out
    assert not os.path.exists(log), "the tool ran"
    assert not os.path.exists(results) or earlier


def half_of(rate):
    return f"{round(configured_mib_s(rate) * MIB * 8 / 2 / 1024)}K"


@pytest.mark.serial
@needs_nbd_disk
@needs_loop_device
@needs_programs("dd")
@needs_ansible
def test_the_slow_host_named(tool, scratch):
    """Four hosts, each with a disk of its own, the third at half the rate,
    swept one at a time: each host's figure lies within 5 % of dd's reads of
    its disk right before and after the run, and the comparison lists the
    slow host, and it alone, as below the group of the four. A run the rig did not hold steady over, or whose figures
    strayed from dd's, is run again, TRIES times at most."""
    rates = {"disk-a": RATE, "disk-b": RATE, "disk-c": half_of(RATE),
             "disk-d": RATE}
    devices = {}
    with contextlib.ExitStack() as stack:
        for host, rate in rates.items():
            devices[host] = filled(stack.enter_context(
                throttled_block_device(rate)))
        tries = []
        for _ in range(TRIES):
            before = {host: dd_read_rate(d) for host, d in devices.items()}
            status, out, results, comparison, _ = playbook(
                scratch, {host: {"ravelmark_target": device}
                          for host, device in devices.items()},
                {"ravelmark_tool": tool, "ravelmark_sizes": "1024",
                 "ravelmark_runs": 3})
            assert status == 0, out
            after = {host: dd_read_rate(d) for host, d in devices.items()}
            figures = {}
            for host, device in devices.items():
                document, _ = saved(os.path.join(results, host))
                assert document["label"] == host, document
                assert document["target"] == device, document
                figures[host] = document["points"][0]["read"]["median"]
            oracles = {host: [before[host], after[host]] for host in devices}
            tries.append((figures, oracles, results, comparison))
            steady = all(max(pair) / min(pair) - 1 <= TOLERANCE
                         for pair in oracles.values())
            if steady and all(
                    abs(figures[h] / statistics.fmean(oracles[h]) - 1)
                    <= TOLERANCE for h in devices):
                break
    shown = "".join(f"\ntry {n}: figures {f}, dd {o}"
                    for n, (f, o, _, _) in enumerate(tries, 1))
    figures, oracles, results, comparison = tries[-1]
    for host in devices:
        assert max(oracles[host]) / min(oracles[host]) - 1 <= TOLERANCE, \
            "the rig did not hold steady over any try" + shown
        check_rate(figures[host], oracles[host], rates[host], host, shown)
    # The rig's disk is a loop device over a file on FUSE, whose other side
    # may cache: the comparison sets each run apart, saying so.
    document = comparison_document(comparison)
    assert sorted(run["label"] for run in document["sweeps"]) == \
        sorted(devices), document["sweeps"]
    assert document["groups"] == [] and document["below"] == [], document
    assert sorted((entry["label"], "FUSE" in entry["why"])
                  for entry in document["apart"]) == \
        [(host, True) for host in sorted(devices)], document["apart"]
    # The same results, judged as a disk's with no such layer under it: the
    # four are one group (their disks give no model or firmware), and the
    # slow host, alone, is below it, by the share dd's reads give it of the
    # group's median.
    for host in devices:
        judged_as_a_disks(os.path.join(results, host))
    judged = os.path.join(scratch, "judged")
    status, out, err = run(SWEEP, "overlay", "--out", judged, results)
    assert status == 0, out + err
    document = comparison_document(judged)
    [group] = document["groups"]
    assert group["runs"] == len(devices) and group["judged"], group
    below = document["below"]
    assert [entry["label"] for entry in below] == ["disk-c"], (below, shown)
    dd_median = statistics.median(statistics.fmean(timings)
                                  for timings in oracles.values())
    expected = statistics.fmean(oracles["disk-c"]) / dd_median
    assert abs(below[0]["share"] / expected - 1) <= TOLERANCE, \
        (below, shown)
