#!/bin/sh
# inOwnHome.sh HOME [KEEP...] -- COMMAND [ARG...]: runs the command with the folder HOME mounted over the home
# folder that the user database names for this user, so that what the command writes in its home lands in HOME.
# The KEEP folders that lie below that home (the source and build trees a test runs from, its scratch folders) are
# bound back at their own paths first: the command still finds them there, and a checkout below the home folder
# keeps working. For a mount namespace of the caller's own (unshare -m, or -rm): the mounts are made private before
# any is made, so none reaches the caller's namespace. Exits 125 when a mount fails.
set -eu
home=$(realpath "$1")
shift
real=$(getent passwd "$(id -u)" | cut -d: -f6)
real=$(realpath -m "${real:-/nonexistent}")
mount --make-rprivate / || exit 125
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  keep=$(realpath -m "$1")
  shift
  case "$keep" in
    "$real"/*)
      mkdir -p "$home/${keep#"$real"/}"
      mount --rbind "$keep" "$home/${keep#"$real"/}" || exit 125
      ;;
  esac
done
[ $# -gt 0 ] && shift # the --
if [ -d "$real" ]; then
  mount --rbind "$home" "$real" || exit 125
fi
exec "$@"
