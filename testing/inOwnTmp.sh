#!/bin/sh
# Runs a test program in a mount namespace of its own with an empty tmpfs on /tmp, for code under test that writes
# fixed names there (the standard folders' /tmp/korvo-<uid>/): what it writes is seen by that program alone and
# vanishes with it, and two suites on one machine never meet there. As root a plain namespace, else in a user
# namespace too. The program finds KOR_OWN_TMP set when it has that /tmp; where the kernel refuses, it runs without
# it and the tests that write there skip themselves.
own='if mount -t tmpfs -o mode=1777,size=64m kortest-tmp /tmp; then KOR_OWN_TMP=1 && export KOR_OWN_TMP; fi; exec "$@"'
if [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private sh -c "$own" sh "$@"
fi
if unshare -rm --propagation private true 2>/dev/null; then
  exec unshare -rm --propagation private sh -c "$own" sh "$@"
fi
exec "$@"
