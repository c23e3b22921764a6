#!/bin/sh
# Runs a test program in a mount namespace of its own, so that the tmpfs folders it mounts are seen by it alone and
# vanish with it. Where the kernel refuses the namespace, the program runs with ZELOAD_MOUNTNS_REFUSED set and its
# tests skip themselves.
if unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private "$@"
fi
ZELOAD_MOUNTNS_REFUSED="unshare -m fails: the kernel refuses a mount namespace" exec "$@"
