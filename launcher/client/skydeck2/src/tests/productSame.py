#!/usr/bin/python3
"""Checks that the launcher a build folder makes is the program a build without the tests makes.

usage: productSame.py BUILD SOURCE INIT_CACHE TARGET...

BUILD is a configured Ninja build folder with the tests, SOURCE the source tree and INIT_CACHE the cache script of
BUILD's settings (written at its configure). A scratch folder is configured from the same sources and settings with
BUILD_TESTING off (a configure only: a few seconds, where building the launcher twice would take many minutes on a
small machine); every command Ninja runs to make each TARGET, the compiler's and linker's flags and the generated
files' commands included, must be the same in both folders once each folder's path is written alike. The built
launcher folder of BUILD must hold none of the test stand-ins' texts either. Exit status 0 when both hold, 1 with
the differences otherwise.
"""
import difflib
import os
import shutil
import subprocess
import sys
import tempfile

# Texts only the tests' stand-ins carry: their environment settings and the loopback services' addresses.
STAND_IN_TEXTS = [b"SKYDECK_TEST_", b"127.0.0.2", b"127.0.0.5"]
# The launcher folder's programs, as the build lays them out.
PRODUCT_FILES = ["korvo-launcher", "libsciter-gtk.so", "libengine_messageBoxFltk.so"]
# Key files a configure makes when they are missing: copied, so that the scratch configure makes none of its own.
CONFIGURE_KEYS = ["launcher/common/zipsign_test_key.pem", "launcher/client/skydeck2/demo/demo_zep_key.pem"]


def commands(build, target):
    """The commands that make target in build, with build's path written as BUILD."""
    out = subprocess.run(["ninja", "-C", build, "-t", "commands", target], capture_output=True, text=True,
                         check=True).stdout
    return out.replace(os.path.realpath(build), "BUILD").replace(build, "BUILD").splitlines()


def stand_ins(build):
    """The product files of build's launcher folder that hold a stand-in's text, with the text."""
    found = []
    for name in PRODUCT_FILES:
        path = os.path.join(build, "launcher", "skydeck2", name)
        if not os.path.exists(path):
            found.append("%s: not built" % path)
            continue
        with open(path, "rb") as f:
            data = f.read()
        found += ["%s: %s" % (path, text.decode()) for text in STAND_IN_TEXTS if text in data]
    return found


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    build, source, init_cache, targets = os.path.abspath(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
    failures = stand_ins(build)
    scratch = tempfile.mkdtemp(prefix="productSame")
    try:
        for key in CONFIGURE_KEYS:
            if os.path.exists(os.path.join(build, key)):
                os.makedirs(os.path.dirname(os.path.join(scratch, key)), exist_ok=True)
                shutil.copy2(os.path.join(build, key), os.path.join(scratch, key))
        configured = subprocess.run(["cmake", "-S", source, "-B", scratch, "-G", "Ninja", "-C", init_cache,
                                     "-DBUILD_TESTING=OFF"], capture_output=True, text=True)
        if configured.returncode != 0:
            sys.exit("the configure without the tests failed:\n" + configured.stdout + configured.stderr)
        for target in targets:
            with_tests, without = commands(build, target), commands(scratch, target)
            if with_tests != without:
                diff = difflib.unified_diff(without, with_tests, "without the tests", "with the tests", lineterm="",
                                            n=0)
                failures.append("%s is made differently:\n%s" % (target, "\n".join(diff)))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for failure in failures:
        print(failure)
    if not failures:
        print("%s: made alike with and without the tests; no stand-in in the launcher folder" % ", ".join(targets))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
