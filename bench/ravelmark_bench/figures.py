"""The median, min and max of a figure's runs."""

import statistics


def figures(runs):
    """The median, min and max of a figure's runs, and the runs."""
    return {"median": statistics.median(runs), "min": min(runs),
            "max": max(runs), "every_run": list(runs)}


def process_figures(passes, runner_name, test_type):
    """{kib: figures} of the rates over the whole process of a runner's
    passes of one test type: for ravelmark -rw, the flushed figure."""
    found = {}
    for record in passes:
        if record["runner"] == runner_name and \
                record["test_type"] == test_type:
            found.setdefault(record["block_kib"], []).append(
                record["process_mib_s"])
    return {kib: figures(values) for kib, values in found.items()}
