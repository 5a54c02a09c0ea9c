#!/bin/sh
# Makes the run's Wine prefix ($WINEPREFIX) with one persistent server.
# The server is started here, with the standard descriptors open: one that
# a case with closed descriptors started would get its own sockets on them
# and fail its clients. The services wineboot starts outlive it and would
# hold ctest's output pipe open, so both write to logs, shown on failure.
# A server already running for the prefix (a repeated run, as with ctest
# --repeat) is kept: wineserver exits 2, quietly, when another holds its
# lock.
set -u
mkdir -p "$WINEPREFIX" || exit 1
log=$WINEPREFIX/../wine-setup.log
wineserver -p </dev/null >"$log" 2>&1
status=$?
if [ $status -ne 0 ] && [ $status -ne 2 ]; then
  cat "$log"
  exit 1
fi
if ! wineboot --init </dev/null >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
