"""The benchmark scripts, ravelmark-sweep and compare, as one package whose
modules each do one job, in layers that import only downward (doc/
DEVELOPING.md shows them):

1. foundation: units, failures, text, streams, signals, environment,
   children, entry, argtypes, tool, sysfs;
2. the target and its layers: layers, drop, facts, link, scratch, rig
   (compare's throttled disks, never installed);
3. the verdict: verdict;
4. the measuring rounds: runners, rounds, figures, drift;
5. results: columns, cell, csv_writer, json_writer, result_directory,
   saved;
6. what is shown of them: exporters, chart, overlay, markdown, report;
7. the commands: sweep, compare, which alone wire the layers together and
   which nothing imports.

bench/sweep and bench/compare start them."""
