#!/bin/sh
# Makes the run's Wine prefix ($WINEPREFIX) with one persistent server.
# The server is started here, with the standard descriptors open: one that
# a case with closed descriptors started would get its own sockets on them
# and fail its clients. The services wineboot starts outlive it and would
# hold ctest's output pipe open, so both write to logs, shown on failure.
set -u
mkdir -p "$WINEPREFIX" || exit 1
log=$WINEPREFIX/../wine-setup.log
if ! wineserver -p </dev/null >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
if ! wineboot --init </dev/null >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
