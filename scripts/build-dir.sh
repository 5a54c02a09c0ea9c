# Sourced by the scripts that build: refuses, in one line, a build/ that this
# user cannot write (one left behind by a run as root), before CMake fails
# half-way with "Cannot open file for write".
require_writable_build_dir() {
  local unwritable=
  if [ -e build ]; then
    # A link has no permissions of its own, and a dangling one none at all.
    unwritable=$(find "$PWD/build" ! -type l ! -writable -print -quit 2>/dev/null || true)
  elif [ ! -w . ]; then
    unwritable=$PWD
  fi
  [ -z "$unwritable" ] && return 0
  local owner
  owner=$(stat -c %U "$unwritable")
  echo "$unwritable is $owner's, not writable by $(id -un) (left by a run as $owner): remove $PWD/build as $owner, then run again" >&2
  exit 1
}
