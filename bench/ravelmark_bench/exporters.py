"""The files a sweep and a comparison write: their CSVs and JSON
documents, with the format's name and what each column holds."""

from .columns import (COLUMNS, COMPARE_COLUMNS, COMPARE_FORMAT, FORMAT,
                      PASS_COLUMNS, RUN_ID, ToolFigure)
from .csv_writer import csv_table
from .json_writer import json_text


def sweep_json(results):
    """The JSON beside the CSV: `results` (label, target, cache, context,
    points) with the format's name and the columns' meanings."""
    document = {"format": FORMAT}
    document.update(results)
    document["columns"] = {name: meaning for name, meaning, _ in COLUMNS}
    document["columns"][RUN_ID[0]] = RUN_ID[1]
    if "passes" in document:
        document["pass_columns"] = {name: meaning
                                    for name, meaning, _ in PASS_COLUMNS}
    return json_text(document)


def compare_csv(targets, run_id):
    """compare.csv: one header row, then one row per tool's figure, each
    with the run's id."""
    return csv_table([ToolFigure(target, row, tool) for target in targets
                      for row in target.get("rows", [])
                      for tool in row["figures"]], run_id, COMPARE_COLUMNS)


def compare_json(results):
    """compare.json: `results` (the run, its targets with their context,
    verdict and rows) with the format's name and the CSV's columns."""
    document = {"format": COMPARE_FORMAT}
    document.update(results)
    document["columns"] = {name: meaning
                           for name, meaning, _ in COMPARE_COLUMNS}
    document["columns"][RUN_ID[0]] = RUN_ID[1]
    return json_text(document)
