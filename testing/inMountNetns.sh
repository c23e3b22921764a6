#!/bin/sh
# Runs a test program in a mount namespace and a network namespace of its own (see inMountns.sh and inNetns.sh).
here=$(dirname "$0")
exec "$here/inMountns.sh" "$here/inNetns.sh" "$@"
