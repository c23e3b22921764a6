#!/bin/sh
# Runs a program in a network namespace of its own with only loopback up, so that nothing it starts reaches the
# network: as root a plain one (the programs it starts may change their user), else in a user namespace too. Used by
# the tests that start a torrent session or the launcher, by the benchmarks and by the demo.
#
# The program keeps this script's process id, and finds it in KOR_NETNS_PID: a program that runs itself again
# through this script knows by it that it is that run. Paths reach the display: an X client finds the server's
# socket /tmp/.X11-unix/X<n> (the abstract one belongs to the host's namespace), Wayland its socket's path; a TCP
# display such as ssh's localhost:10 is the host's loopback and cannot be reached from here.
#
# Where the kernel refuses both namespaces nothing runs unconfined: a test program's listing of its tests (which
# starts nothing) runs, anything else is reported as skipped with the reason, in the form CTest knows from
# GoogleTest, and the status is 77.
confined='ip link set lo up && KOR_NETNS_PID=$$ && export KOR_NETNS_PID && exec "$@"'
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c "$confined" sh "$@"
fi
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c "$confined" sh "$@"
fi
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
echo "[  SKIPPED ] not run: $*: the kernel refuses a network namespace (unshare -n and unshare -rn fail), and" \
  "outside one it could reach the network" >&2
exit 77
