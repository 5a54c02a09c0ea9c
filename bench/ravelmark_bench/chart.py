"""The chart: rate against block size on a logarithmic axis, the spread
as a band, each series with its verdict, to PNG and SVG with
matplotlib."""

import io
import textwrap
import warnings

from .columns import TEST_TYPES, chart_identifier
from .failures import Failure
from .text import one_line, shown


def figure_library():
    """matplotlib's Figure, or None where it is not installed."""
    try:
        from matplotlib.figure import Figure
    except ImportError:
        return None
    return Figure


def size_label(kib):
    if kib >= 1024 and kib % 1024 == 0:
        return f"{kib // 1024} MiB"
    return f"{kib} KiB"


def band_label(runs):
    if runs is None:
        return "min–max of its runs"
    return f"min–max of {runs} runs"


def verdict_text(verdict, reason):
    """A sweep's verdict as the chart's legend says it, wrapped; "" where
    the results hold none (a sweep saved before the verdict)."""
    if verdict not in ("the device's", "not the device's"):
        return ""
    text = verdict if not reason else f"{verdict}: {shown(one_line(reason))}"
    return "\n".join(textwrap.wrap(text, 90))


def draw(series, title, notes, lines=(), run_id=None):
    """Rate against block size, one line and band (min to max) per series
    (label, runs, [(kib, median, min, max)], its verdict's text, its
    colour and line style or None), as PNG and SVG bytes; the verdict goes
    under the series' name in the legend. Series given colours are several
    sweeps': each sweep's curves share its colour, told apart by their
    line, and the legend stands beside the plot, not over it.
    `lines` are horizontal ones, (MiB/s, label, line style): the link's
    ceiling and the rate expected.
    A series of three sizes or fewer is points with their spread, not a
    line that suggests values between them. Names are drawn as text, never
    read as markup."""
    Figure = figure_library()
    import matplotlib
    figure = Figure(figsize=(9.6, 6.4), dpi=100)
    axes = figure.subplots()
    sizes = set()
    several = any(style for *_, style in series)
    for label, runs, points, verdict, style in series:
        said = f"\n{verdict}" if verdict else ""
        drawn = style or {}
        kib = [p[0] for p in points]
        sizes.update(kib)
        median = [p[1] for p in points]
        low = [p[2] for p in points]
        high = [p[3] for p in points]
        if len(points) <= 3:
            errors = [[m - lo for m, lo in zip(median, low)],
                      [hi - m for m, hi in zip(median, high)]]
            # One run has no spread to show: its point is its figure.
            axes.errorbar(kib, median, yerr=errors, linestyle="none",
                          marker="o", markersize=5, capsize=4,
                          color=drawn.get("color"),
                          label=f"{label}: one run{said}" if runs == 1 else
                          f"{label}: median, bars {band_label(runs)}{said}")
            continue
        line, = axes.plot(kib, median, marker="o", markersize=3, **drawn,
                          label=f"{label}: one run{said}" if runs == 1 else
                          f"{label}: median{said}")
        if runs != 1:
            # Several sweeps' bands are one entry each in the legend,
            # which has no room for a second.
            axes.fill_between(kib, low, high, color=line.get_color(),
                              alpha=0.15 if several else 0.25, linewidth=0,
                              label="_band" if several
                              else f"{label}: {band_label(runs)}")
    for value, label, style in lines:
        axes.axhline(value, linestyle=style, linewidth=1.2, color="0.3",
                     label=label)
    axes.set_xscale("log", base=2)
    ticks = [k for k in (1, 4, 16, 64, 256, 1024, 4096, 16384, 102400)
             if min(sizes) / 2 <= k <= max(sizes) * 2]
    if len(sizes) <= 3 or len(ticks) < 2:
        ticks = sorted(sizes)
    axes.set_xticks(ticks, labels=[size_label(t) for t in ticks])
    axes.minorticks_off()
    axes.set_ylim(bottom=0)
    if lines:
        # Room above the highest line, which would sit on the frame.
        highest = max(value for value, _, _ in lines)
        axes.set_ylim(top=max(axes.get_ylim()[1], highest * 1.08))
    axes.grid(True)
    axes.set_xlabel("block size (logarithmic scale)")
    axes.set_ylabel("rate (MiB/s)")
    axes.set_title(title, parse_math=False)
    legend = axes.legend(loc="upper left", fontsize="small") if not several \
        else axes.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0),
                         fontsize="small", borderaxespad=0)
    for text in legend.get_texts():
        text.set_parse_math(False)
    figure.text(0.01, 0.01, "\n".join(notes), fontsize="small",
                va="bottom", parse_math=False)
    figure.subplots_adjust(bottom=0.1 + 0.035 * len(notes))
    identifier = {} if run_id is None \
        else {"Identifier": chart_identifier(run_id)}
    # A legend beside the plot widens the picture to hold it.
    bounds = {"bbox_inches": "tight"} if several else {}
    png = io.BytesIO()
    figure.savefig(png, format="png", metadata=identifier, **bounds)
    svg = io.BytesIO()
    # Text stays text in the SVG, so that the names can be found there.
    with matplotlib.rc_context({"svg.fonttype": "none"}):
        figure.savefig(svg, format="svg",
                       metadata=dict(identifier, Date=None), **bounds)
    return png.getvalue(), svg.getvalue()


def write_charts(results, stem, series, title, notes, lines=(), beside=True,
                 run_id=None):
    """stem.png and stem.svg: True if drawn, with `lines` (the ceiling and
    the rate expected) across them. Where they cannot be drawn,
    beside results just written (`beside`), neither is left, since an older
    chart would not match the new figures; where the chart is all there is
    to write (--overlay), the older one stays and nothing is written."""
    names = [f"{stem}.png", f"{stem}.svg"]
    if figure_library() is None:
        for name in names:
            results.remove(name)
        return False
    try:
        # matplotlib's and numpy's warnings (an overflow in the ticks of
        # figures near the largest float, a glyph the font lacks) are lines
        # of their own on standard error, past the one a failure gives.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            png, svg = draw(series, title, notes, lines, run_id)
    except Exception as e:  # matplotlib's own, whatever it raises
        why = f"cannot draw the chart ({type(e).__name__}: " \
              f"{shown(one_line(e))[:200]})"
        if not beside:
            raise Failure(f"{why}: nothing was written")
        for name in names:
            results.remove(name)
        raise Failure(f"{why}; the results are written all the same")
    results.write(names[0], png)
    results.write(names[1], svg)
    return True


def _or_median(figure, which):
    return figure["median"] if figure[which] is None else figure[which]


# Several sweeps on one chart: a colour each (the ten of matplotlib's
# tab10 palette, each far from the others, more than the chart holds), and
# a line for each curve of a sweep, as its legend begins.
SWEEP_COLOURS = [f"C{n}" for n in range(10)]
LINE_STYLES = {"read": "-", "read_write_flushed": "--", "read_write": ":"}


# What each of a sweep's curves is, as its chart's legend and sweep.json
# ("curves") say it. The tool's own -rw figure ends when its writes are in
# the page cache; what reached the device is the flushed figure.
CURVES = {
    "read": "read (-r)",
    "read_write_flushed": "read/write (-rw), flushed: what reached the "
                          "device",
    "read_write": "read/write (-rw), the tool's figure: what the page cache "
                  "took"}

# The tool's -rw curve beside a flushed one: the page cache's, never the
# device's, whatever the sweep's verdict.
PAGE_CACHE_VERDICT = "not the device's: its writes end in the page cache"


def series_of(points, runs, verdict, name=None, colour=None):
    """The chart's series of a sweep's points: one per test type it has,
    each with the sweep's verdict as the legend says it. Where the -rw
    runs have flushed figures, those are the -rw curve that the verdict
    is of, and the tool's own -rw figures are drawn beside them as what
    the page cache took (a sweep saved without them draws its -rw figures
    as they are). `colour`, for one of several sweeps, is its number among
    them."""
    flushed = any(p.get("read_write_flushed") is not None for p in points)
    found = []
    keys = ["read", "read_write_flushed", "read_write"] if flushed \
        else [key for _, key, _ in TEST_TYPES]
    for key in keys:
        test = CURVES[key] if flushed else dict(
            (k, t) for _, k, t in TEST_TYPES)[key]
        # A spread an older CSV did not keep is drawn as none.
        drawn = [(p["block_kib"], p[key]["median"],
                  _or_median(p[key], "min"), _or_median(p[key], "max"))
                 for p in points if p.get(key) is not None]
        said = PAGE_CACHE_VERDICT if flushed and key == "read_write" \
            else verdict
        if drawn:
            style = None if colour is None else {
                "color": SWEEP_COLOURS[colour % len(SWEEP_COLOURS)],
                "linestyle": LINE_STYLES[key]}
            found.append((f"{test}: {name}" if name else test, runs, drawn,
                          said, style))
    return found
