#!/bin/sh
# Runs a test program in a network namespace of its own with only loopback up, so that nothing it starts reaches
# the network: as root a plain one (the programs it starts may change their user), else in a user namespace too.
# Where the kernel refuses the namespace, the program runs with ZELOAD_NETNS_REFUSED set and its tests skip
# themselves.
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
if unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
ZELOAD_NETNS_REFUSED="unshare -rn fails: the kernel refuses a user or network namespace" exec "$@"
