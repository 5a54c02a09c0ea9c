# Sourced by the scripts that build: refuses, in one line, a build/ that this
# user cannot write (one left behind by a run as root), before CMake fails
# half-way with "Cannot open file for write".
require_writable_build_dir() {
  local unwritable=
  if [ -e build ]; then
    unwritable=$(find "$PWD/build" ! -writable -print -quit 2>/dev/null || true)
  elif [ ! -w . ]; then
    unwritable=$PWD
  fi
  [ -z "$unwritable" ] && return 0
  echo "$unwritable is not writable by $(id -un) but by $(stat -c %U "$unwritable"), as after a run as root: remove build/ as that user, then run again" >&2
  exit 1
}
