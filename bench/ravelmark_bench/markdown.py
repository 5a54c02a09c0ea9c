"""Markdown tables as the reports print them."""

from .text import one_line, shown


def table_cell(text):
    """A Markdown table's cell: one line, no column separator, the name
    shown."""
    return shown(one_line(text)).replace("|", "/")


def table_header(names, right_aligned_from):
    """A Markdown table's header and rule: columns from the index
    `right_aligned_from` on hold numbers, aligned right."""
    rule = ["---" if i < right_aligned_from else "---:"
            for i in range(len(names))]
    return ["| " + " | ".join(names) + " |", "|" + "|".join(rule) + "|"]


def table_row(cells):
    return "| " + " | ".join(cells) + " |"
