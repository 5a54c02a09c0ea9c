"""The results' columns and writers, in-process on constructed data: the
figure cell, the CSV cells and tables, the JSON text, and the overlay's
judgement of two figures."""

import csv
import io
import json
import math

import pytest

from ravelmark_bench.cell import figure_cell
from ravelmark_bench.columns import COLUMNS, COMPARE_COLUMNS, PASS_COLUMNS
from ravelmark_bench.csv_writer import csv_cell, csv_table
from ravelmark_bench.exporters import compare_csv, sweep_json
from ravelmark_bench.json_writer import json_text
from ravelmark_bench.overlay import judgement, overlay_rows


def figures(median, low, high, runs=3):
    return {"median": median, "min": low, "max": high,
            "every_run": [low, median, high][:runs]}


@pytest.mark.parametrize("spread, width, wanted", [
    (True, 0, "1234.6 (1000.0-1300.0)"),
    (False, 0, "1234.6"),
    (True, 9, "   1234.6 (1000.0-1300.0)"),
    (False, 9, "   1234.6")])
def test_figure_cell(spread, width, wanted):
    assert figure_cell(figures(1234.56, 1000.04, 1300.0), spread, width) == \
        wanted


@pytest.mark.parametrize("value, wanted", [
    (None, ""), (True, 1), (False, 0), (64, 64), (2.26, "2.3"),
    ("=HYPERLINK(1)", "'=HYPERLINK(1)"), ("-1", "'-1"), ("@x", "'@x"),
    ("plain", "plain")])
def test_csv_cell(value, wanted):
    assert csv_cell(value) == wanted


def read_csv(text):
    rows = list(csv.reader(io.StringIO(text, newline="")))
    return rows[0], [dict(zip(rows[0], row)) for row in rows[1:]]


def test_sweep_csv_has_a_column_for_each_and_the_run_id():
    points = [
        {"block_kib": 4, "read": figures(100.0, 90.0, 110.0),
         "read_write": None, "read_write_flushed": None,
         "resident_kib": None},
        {"block_kib": 64, "read": figures(400.0, 390.0, 410.0),
         "read_write": figures(200.0, 190.0, 210.0),
         "read_write_flushed": figures(150.0, 140.0, 160.0),
         "resident_kib": 12}]
    header, rows = read_csv(csv_table(points, 42))
    assert header == [name for name, _, _ in COLUMNS] + ["run_id"]
    assert [row["run_id"] for row in rows] == ["42", "42"]
    assert rows[0]["read_mib_s"] == "100.0" and rows[0]["read_max"] == "110.0"
    assert rows[0]["read_write_mib_s"] == "" and rows[0]["resident_kib"] == ""
    assert rows[1]["read_write_flushed_min"] == "140.0"
    assert rows[1]["resident_kib"] == "12" and rows[1]["block_kib"] == "64"


def test_passes_csv_keeps_the_order_they_ran_in():
    passes = [{"pass": number, "round": 1, "started_s": 0.5 * number,
               "test_type": "-rw", "block_kib": 4, "mib_s": 10.0 + number,
               "process_s": 1.25, "process_mib_s": 80.0,
               "written_before_bytes": number * 104857600}
              for number in (1, 2)]
    header, rows = read_csv(csv_table(passes, 7, PASS_COLUMNS))
    assert header == [name for name, _, _ in PASS_COLUMNS] + ["run_id"]
    assert [(row["pass"], row["started_s"], row["test_type"], row["mib_s"])
            for row in rows] == [("1", "0.500", "read_write", "11.0"),
                                 ("2", "1.000", "read_write", "12.0")]
    assert rows[1]["written_before_bytes"] == "209715200"


def test_compare_csv_has_a_row_for_each_tools_figure():
    targets = [
        {"name": "nbd", "rows": [
            {"test_type": "read", "block_kib": 64, "figures": {
                "ravelmark": figures(50.0, 49.0, 51.0),
                "dd": figures(40.0, 39.0, 41.0, runs=2)}}]},
        {"name": "loop", "skipped": "no nbdkit"}]
    header, rows = read_csv(compare_csv(targets, 5))
    assert header == [name for name, _, _ in COMPARE_COLUMNS] + ["run_id"]
    assert [(row["target"], row["tool"], row["mib_s"], row["runs"])
            for row in rows] == [("nbd", "ravelmark", "50.0", "3"),
                                 ("nbd", "dd", "40.0", "2")]


def test_json_text_is_utf8_and_refuses_what_json_has_not():
    text = json_text({"label": "Gerät \u202e", "rate": 1.5})
    assert text.endswith("}\n") and "Gerät" in text
    assert json.loads(text) == {"label": "Gerät \u202e", "rate": 1.5}
    for value in (math.nan, math.inf):
        with pytest.raises(ValueError):
            json_text({"rate": value})


@pytest.mark.parametrize("passes, keys", [
    (None, {"format", "columns", "label"}),
    ([], {"format", "columns", "label", "passes", "pass_columns"})],
    ids=["points only", "with passes"])
def test_sweep_json_says_its_format_and_columns(passes, keys):
    results = {"label": "x"}
    if passes is not None:
        results["passes"] = passes
    document = json.loads(sweep_json(results))
    assert set(document) == keys
    assert document["format"] == "ravelmark-sweep results 2"
    assert set(document["columns"]) == \
        {name for name, _, _ in COLUMNS} | {"run_id"}


def figure(median, low, high):
    return {"median": median, "min": low, "max": high}


# (the first sweep's figure and runs, the other's figure and runs, what the
# ratio of the two says).
JUDGED = [
    (None, 5, figure(100, 90, 110), 5, "no_reference"),
    (figure(100, 90, 110), 1, figure(50, 45, 55), 5, "no_spread"),
    (figure(100, 90, 110), 5, figure(50, 45, 55), 1, "no_spread"),
    (figure(100, None, None), None, figure(50, 45, 55), 5, "no_spread"),
    (figure(100, 100, 100), None, figure(50, 45, 55), 5, "no_spread"),
    (figure(100, 100, 100), 3, figure(50, 45, 55), 5, "differs"),
    (figure(100, 90, 110), 5, figure(105, 95, 115), 5,
     "no_difference_shown"),
    (figure(100, 90, 110), 5, figure(50, 45, 55), 5, "differs"),
    # Apart by less than the 1 % each spread is widened by: not told apart.
    (figure(100, 99, 101), 5, figure(103, 102.5, 104), 5,
     "no_difference_shown"),
    (figure(100, 99, 101), 5, figure(105, 104, 106), 5, "differs"),
]


@pytest.mark.parametrize("first, first_runs, other, runs, wanted", JUDGED)
def test_overlay_judgement(first, first_runs, other, runs, wanted):
    assert judgement(first, first_runs, other, runs) == wanted


def test_overlay_rows_set_each_sweep_against_the_first():
    def sweep(runs, points):
        return ({"runs": runs}, [{"block_kib": kib, "read": read,
                                  "read_write": None}
                                 for kib, read in points])
    sweeps = [sweep(5, [(4, figure(100, 90, 110))]),
              sweep(5, [(4, figure(50, 45, 55)), (64, figure(80, 70, 90))])]
    rows = overlay_rows(sweeps)
    assert [(row["test_type"], row["block_kib"]) for row in rows] == \
        [("read", 4), ("read", 64)]
    first, second = rows[0]["sweeps"]
    assert first["judgement"] == "reference" and first["ratio"] == 1.0
    assert second["judgement"] == "differs" and second["ratio"] == 0.5
    assert rows[1]["sweeps"][0] is None
    assert rows[1]["sweeps"][1]["judgement"] == "no_reference" and \
        rows[1]["sweeps"][1]["ratio"] is None
