"""Many runs set against their own kind: runs grouped by the disk's model
and firmware, each group's median at every block size and test type, and
the runs below it by more than the group's own spread. Pure statistics on
the runs' figures, no I/O."""

import statistics

# Below this many runs with a figure, a group's median and spread are two
# or three numbers' whim: the group is too few to judge.
SMALLEST_GROUP = 3

# The spread is the median absolute deviation, scaled to stand for a
# standard deviation where the figures are normal. It, not the
# interquartile range, because half a group may be slow before it moves
# (a quarter for the range), and because with a handful of runs the
# quartiles are an interpolation between two figures while the deviation
# still uses every one. A run is below where it lies more than LIMIT such
# deviations under the median: a limit past which a normal figure falls
# once in 700 runs, so that a fleet of a thousand disks lists one or two
# by chance, not dozens.
MAD_SCALE = 1.4826
LIMIT = 3.0

# A group of like disks can agree to a fraction of a per cent, so that its
# deviation is smaller than what separates two passes of one disk: a run
# is not listed unless it is also this share under the median, more than
# the few per cent that a disk's own passes differ by.
FLOOR_SHARE = 0.05


def spread(values):
    """The median of `values` and their scaled median absolute
    deviation."""
    median = statistics.median(values)
    return median, MAD_SCALE * statistics.median(abs(v - median)
                                                 for v in values)


def below_under(median, deviation):
    """The figure under which a run is below its group."""
    return median - max(LIMIT * deviation, FLOOR_SHARE * median)


def _group_key(key):
    # Groups of a known model first, in order; a model or firmware that no
    # result gives sorts after every one that some result does.
    return tuple((value is None, value or "") for value in key)


def compared(runs):
    """`runs`: for each, (its group's key, {figure's key: MiB/s}, whether it
    is set apart). The groups, in order of their keys, each {"key", "runs"
    (indices), "judged", "figures": [{"figure", "median", "spread",
    "below_under", "runs", "judged"}]}, the figures in order of their keys;
    "below": each figure of a run below its group, {"run", "figure",
    "mib_s", "median", "share"}, the worst share first; and "apart": the
    indices of the runs set apart, which no group holds."""
    members = {}
    apart = []
    for index, (key, _, set_apart) in enumerate(runs):
        if set_apart:
            apart.append(index)
        else:
            members.setdefault(key, []).append(index)
    groups = []
    below = []
    for key in sorted(members, key=_group_key):
        indices = members[key]
        held = {}
        for index in indices:
            for figure, value in runs[index][1].items():
                held.setdefault(figure, []).append((index, value))
        figures = []
        for figure in sorted(held):
            found = held[figure]
            median, deviation = spread([value for _, value in found])
            judged = len(found) >= SMALLEST_GROUP
            under = below_under(median, deviation) if judged else None
            figures.append({"figure": figure, "median": median,
                            "spread": deviation, "below_under": under,
                            "runs": len(found), "judged": judged})
            if not judged or median <= 0:
                continue
            below += [{"run": index, "figure": figure, "mib_s": value,
                       "median": median, "share": value / median}
                      for index, value in found if value < under]
        groups.append({"key": key, "runs": indices,
                       "judged": len(indices) >= SMALLEST_GROUP,
                       "figures": figures})
    below.sort(key=lambda entry: (entry["share"], entry["run"],
                                  entry["figure"]))
    return {"groups": groups, "below": below, "apart": apart}
