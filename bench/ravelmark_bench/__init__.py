"""The benchmark scripts, ravelmark-sweep and compare, as one package: a
module a job, in layers that import only downward, so that data flows one
way. bench/sweep and bench/compare start the commands."""

# The layers, lowest first: a module imports from its own layer or those
# below it, never from one above. The commands, last, alone wire the
# layers together, and nothing imports them. The rig makes compare's
# throttled disks at run time, and neither is installed.
LAYERS = [
    ("foundation", ["units", "failures", "text", "streams", "signals",
                    "environment", "children", "entry", "argtypes", "tool",
                    "sysfs"]),
    ("target", ["layers", "drop", "facts", "link", "scratch", "rig"]),
    ("verdict", ["verdict"]),
    ("rounds", ["runners", "rounds", "figures", "drift"]),
    ("results", ["columns", "cell", "csv_writer", "json_writer",
                 "result_directory", "saved", "fleet"]),
    ("shown", ["exporters", "chart", "overlay", "markdown", "report"]),
    ("commands", ["sweep", "compare"]),
]
