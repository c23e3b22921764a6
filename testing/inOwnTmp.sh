#!/bin/sh
# Runs a test program in a mount namespace of its own with an empty tmpfs on /tmp, for code under test that writes
# fixed names there (the standard folders' /tmp/korvo-<uid>/): what it writes is seen by that program alone and
# vanishes with it, and two suites on one machine never meet there. As root a plain namespace, else in a user
# namespace too. The program finds KOR_OWN_TMP set when it has that /tmp; where the kernel refuses, it runs without
# it and the tests that write there skip themselves.
#
# The trees below /tmp that the program runs from (a checkout made there, as mktemp -d makes one; the program's
# folder; the working folder) are bound back onto the new /tmp at their paths, so that it still finds them. Each is
# kept whole from its folder directly below /tmp.
tops=""
for path in "$(cd "$(dirname "$0")/.." && pwd -P)" "$(cd "$(dirname "$1")" 2>/dev/null && pwd -P)" "$(pwd -P)"; do
  case "$path" in
  /tmp/?*)
    top=${path#/tmp/}
    top=${top%%/*}
    case " $tops " in *" $top "*) ;; *) tops="$tops $top" ;; esac
    ;;
  esac
done
KOR_TMP_KEEP=$tops
export KOR_TMP_KEEP

# In the namespace: the old /tmp stays reachable as the working folder while the tmpfs covers it, so that its kept
# trees are bound from there (mount -c: their paths are not read again through the new /tmp). A bind that fails
# takes the whole tmpfs away again, and the program runs with the shared /tmp.
own='here=$(pwd)
keep_trees() {
  for top in $KOR_TMP_KEEP; do
    mkdir "/tmp/$top" && mount -c --bind "./$top" "/tmp/$top" || return 1
  done
}
if cd /tmp && mount -t tmpfs -o mode=1777,size=64m kortest-tmp /tmp; then
  if keep_trees; then
    KOR_OWN_TMP=1 && export KOR_OWN_TMP
  else
    echo "inOwnTmp.sh: a tree below /tmp could not be kept; running with the shared /tmp" >&2
    umount -R /tmp
  fi
fi
unset KOR_TMP_KEEP
cd "$here" && exec "$@"'
if [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
  exec unshare -m --propagation private sh -c "$own" sh "$@"
fi
if unshare -rm --propagation private true 2>/dev/null; then
  exec unshare -rm --propagation private sh -c "$own" sh "$@"
fi
exec "$@"
