# Sourced by the scripts: the command a user runs as root, and the check
# that this user may replace everything in build/.

# The one line that runs "$1" (a command line, already quoted for a shell)
# as root, as this machine lets this user do it: sudo where it is installed
# and the user is in a group Debian's and Ubuntu's sudoers admit (there root
# often has no password at all), su otherwise.
root_command() {
  local group
  if command -v sudo >/dev/null 2>&1; then
    for group in $(id -Gn 2>/dev/null); do
      case $group in
        sudo | admin)
          echo "sudo $1"
          return
          ;;
      esac
    done
  fi
  # su hands its argument to root's shell: quote it once more.
  echo "su -c '${1//\'/\'\\\'\'}'"
}

# What a user does who cannot run that line: su asks for root's password,
# and a minimal install leaves root without one. Nothing where sudo serves.
root_command_fallback() {
  case $(root_command :) in
    su\ *) echo "su asks for root's password: where root has none (a minimal install locks it) or you do not know it, ask an administrator to run the command shown" ;;
  esac
}

# Refuses, in one line, a build/ that holds something another user owns
# (left behind by a run as root), before CMake fails half-way with "Cannot
# open file for write". What is this user's own is theirs to replace, even
# read-only (a Wine prefix leaves such files): it is made writable again,
# so that the build may rewrite or remove it. Root may replace anything.
require_writable_build_dir() {
  [ "$(id -u)" -eq 0 ] && return 0
  local foreign= owner fallback
  if [ -e build ]; then
    # A link is replaced by removing it from its directory, which is
    # checked as a directory of its own.
    foreign=$(find "$PWD/build" ! -user "$(id -u)" -print -quit 2>/dev/null || true)
  elif [ ! -w . ]; then
    owner=$(stat -c %U .)
    echo "$PWD is $owner's, and $(id -un) cannot write in it: run the scripts in a clone of your own" >&2
    exit 1
  fi
  if [ -n "$foreign" ]; then
    owner=$(stat -c %U "$foreign")
    fallback=$(root_command_fallback)
    echo "$foreign is $owner's, and $(id -un) cannot replace it (left by a run as $owner): remove $PWD/build as $owner ($(root_command "$(printf 'rm -rf %q' "$PWD/build")")${fallback:+; $fallback}), then run again" >&2
    exit 1
  fi
  # One at a time, so that a directory is writable before find goes in.
  if [ -e build ]; then
    find "$PWD/build" ! -type l ! -writable -exec chmod u+w {} \; 2>/dev/null || true
  fi
  return 0
}
