"""The one CSV writer: a header row, then a row of cells per record."""

import csv
import io

from .columns import COLUMNS, RUN_ID


def csv_cell(value):
    """A number as the CSV holds it; text (never expected here) is quoted by
    the csv module and kept from starting a formula."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return int(value)
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return f"{value:.1f}"
    text = str(value)
    return "'" + text if text[:1] in ("=", "+", "-", "@", "\t", "\r") \
        else text


def csv_table(rows, run_id, columns=COLUMNS):
    """A CSV of `columns` and the run's id: one header row, then one row
    of numbers per point (by default) or per row of the columns given."""
    table = io.StringIO()
    writer = csv.writer(table, lineterminator="\n", quoting=csv.QUOTE_MINIMAL)
    writer.writerow([name for name, _, _ in columns] + [RUN_ID[0]])
    for row in rows:
        writer.writerow([csv_cell(value(row)) for _, _, value in columns] +
                        [run_id])
    return table.getvalue()
