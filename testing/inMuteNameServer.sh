#!/bin/sh
# Runs a test program where the name server never answers, as on a machine whose configured name server is out of
# reach: in a mount and a network namespace of its own with only loopback up, /etc/resolv.conf names 192.0.2.1
# (muteResolv.conf), and that address is routed into loopback, where nothing takes it. A name lookup there waits
# out the resolver's time-outs (5 s a try, two tries); the program finds the address in KOR_MUTE_NAME_SERVER.
#
# Where the kernel refuses the namespaces (unshare -mn as root, unshare -rmn otherwise), the program runs as it is,
# without KOR_MUTE_NAME_SERVER and with ZELOAD_MOUNTNS_REFUSED set (see inMountns.sh).
conf="$(dirname "$0")/muteResolv.conf"
mute='mount --bind "$0" /etc/resolv.conf && ip link set lo up && ip route add 192.0.2.0/24 dev lo &&
  KOR_MUTE_NAME_SERVER=192.0.2.1 && export KOR_MUTE_NAME_SERVER && exec "$@"'
if [ "$(id -u)" = 0 ] && unshare -mn --propagation private true 2>/dev/null; then
  exec unshare -mn --propagation private sh -c "$mute" "$conf" "$@"
fi
if unshare -rmn true 2>/dev/null; then
  exec unshare -rmn sh -c "$mute" "$conf" "$@"
fi
ZELOAD_MOUNTNS_REFUSED="unshare -mn and unshare -rmn fail: the kernel refuses a mount namespace" exec "$@"
