"""The one cell a figure is shown in: "median (min-max)"."""


def figure_cell(figures, spread=True, width=0):
    """A figure's median in MiB/s, right-aligned in `width`, and with
    `spread` its slowest and fastest runs (min-max)."""
    text = f"{figures['median']:.1f}".rjust(width)
    if spread:
        text += f" ({figures['min']:.1f}-{figures['max']:.1f})"
    return text
