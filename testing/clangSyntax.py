#!/usr/bin/env python3
"""Compiles the sources of the given programs with clang, syntax only, as the fuzz build compiles them.

usage: clangSyntax.py BUILD_DIR CLANGXX PROGRAM...

The fuzz build (`./dev.sh fuzz`) compiles with Debian's clang, the other builds with gcc; what clang refuses must
fail the suite before it lands. The translation units are those the PROGRAMs (paths below BUILD_DIR: the replay
programs of the fuzz targets, made of the same sources and libraries) are linked from, per `ninja -t inputs`,
without the tests' own support (testing/) and the files the test build generates. Each is checked by its command
of BUILD_DIR/compile_commands.json with clang in place of gcc and without the flags that only gcc knows, only shape
code or need a file gcc made. Prints each refused unit with clang's errors; the status is 1 when any was refused.

Most of a unit's time goes to the headers (libtorrent's and Boost.Asio's take seconds), so the units of one command
line share a precompiled header of the headers that they and the headers of this tree include in <> form; a unit
refused with it is checked again without it, and only that answer counts.
"""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading

# Flags of the gcc command that clang does not take or a syntax check needs no equal of: sanitizers (their clang
# run-time files come with the fuzz packages only), warnings as errors (the fuzz build keeps warnings), gcc's
# optimisation switches and its precompiled header.
DROPPED = ("-Werror", "-fno-gnu-unique", "-fno-crossjumping", "-fno-gcse", "-Winvalid-pch")
DROPPED_PREFIXES = ("-fsanitize", "-fno-sanitize", "-fira-", "-Werror=")
# The headers a shared precompiled header takes: every one named in <> form but those of X11, GTK and GLib, whose
# macros (None, Status, Bool, ...) break code that does not expect them.
SHARED_HEADER = re.compile(r"^\s*#\s*include\s*<((?!X11/|gtk/|gdk/|glib)[^>]+)>", re.M)
# A precompiled header costs about as much as two units that it speeds up: fewer units compile without one.
SHARED_HEADER_UNITS = 3
# Each clang run gets this long: the largest units take seconds alone, far longer on a loaded machine.
RUN_SECONDS = 300


def clang_command(entry, clangxx):
    """The unit's compile command for clang, without its output and with its arguments split."""
    args = shlex.split(entry["command"])
    out = [clangxx if entry["file"].endswith(".cpp") else clangxx.replace("clang++", "clang")]
    i = 1
    while i < len(args):
        a = args[i]
        i += 1
        if a in DROPPED or a.startswith(DROPPED_PREFIXES):
            continue
        if a == "-o" or (a == "-include" and args[i].endswith("cmake_pch.hxx")):
            i += 1
            continue
        out.append(a)
    return out + ["-Wno-unknown-warning-option"]


def object_file(entry):
    """What the unit's command writes (its -o argument), as ninja names it."""
    args = shlex.split(entry["command"])
    return args[args.index("-o") + 1] if "-o" in args else None


def ninja_tool(build_dir, tool, targets):
    return subprocess.run(["ninja", "-C", build_dir, "-t", tool] + targets, check=True, capture_output=True,
                          text=True).stdout


def units(build_dir, source, programs):
    """The compile_commands.json entries of the product's object files that the programs are made of."""
    wanted = set(ninja_tool(build_dir, "inputs", programs).split())
    skipped = (os.path.join(source, "testing") + os.sep, os.path.abspath(build_dir) + os.sep)
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    return [e for e in entries if object_file(e) in wanted and not os.path.abspath(e["file"]).startswith(skipped)]


def header_deps(build_dir, todo):
    """The files each unit's object was made from, by the gcc build's deps log, as absolute paths."""
    deps, current = {}, None
    for line in ninja_tool(build_dir, "deps", [object_file(e) for e in todo]).splitlines():
        if line and not line[0].isspace():
            current = deps.setdefault(line.split(":")[0], [])
        elif line.strip() and current is not None:
            current.append(os.path.normpath(os.path.join(build_dir, line.strip())))
    return deps


def run(cmd, cwd):
    """Clang's errors, or None when it accepts."""
    try:
        done = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        return "clang did not finish in %d s: %s" % (RUN_SECONDS, " ".join(cmd))
    return None if done.returncode == 0 else " ".join(shlex.quote(a) for a in cmd) + "\n" + done.stderr


class Group:
    """The C++ units of one command line and the header they share, made by the first unit that needs it and
    removed after the last (the headers of all groups together take half a gigabyte)."""

    def __init__(self, flags, cwd, path):
        self.flags, self.cwd, self.path = flags, cwd, path
        self.headers = []
        self.units = 0
        self.checked = 0
        self.made = None
        self.lock = threading.Lock()

    def pch(self):
        """The precompiled header's path, or None when the group has none."""
        with self.lock:
            if self.made is None:
                self.made = self.units >= SHARED_HEADER_UNITS and self.make() is None
            return self.path if self.made else None

    def unit_checked(self):
        with self.lock:
            self.checked += 1
            if self.checked == self.units:
                for path in (self.path, self.path + ".hpp"):
                    if os.path.exists(path):
                        os.remove(path)

    def make(self):
        with open(self.path + ".hpp", "w") as f:
            f.writelines("#include <%s>\n" % h for h in self.headers)
        # The templates the headers use are instantiated once here, not again in every unit.
        return run(self.flags + ["-x", "c++-header", "-fpch-instantiate-templates", self.path + ".hpp", "-o",
                                 self.path], self.cwd)


def groups(build_dir, source, todo, clangxx, folder):
    """The shared-header group of each C++ unit (None for C), by its command line without the source file."""
    deps = header_deps(build_dir, todo)
    named = {}  # file -> the shared headers it includes

    def includes(path):
        if path not in named:
            with open(path, errors="replace") as f:
                named[path] = SHARED_HEADER.findall(f.read())
        return named[path]

    by_flags, of_unit = {}, []
    for entry in todo:
        if not entry["file"].endswith(".cpp"):
            of_unit.append(None)
            continue
        flags = [a for a in clang_command(entry, clangxx) if a not in ("-c", entry["file"])]
        key = (entry["directory"], tuple(flags))
        if key not in by_flags:
            by_flags[key] = Group(flags, entry["directory"], os.path.join(folder, "group%d.pch" % len(by_flags)))
        group = by_flags[key]
        group.units += 1
        for path in [os.path.abspath(entry["file"])] + deps.get(object_file(entry), []):
            if path.startswith(source + os.sep):
                group.headers += [h for h in includes(path) if h not in group.headers]
        of_unit.append(group)
    return of_unit


def check(entry, clangxx, group):
    """Clang's errors for the unit, or None when it compiles."""
    cmd = clang_command(entry, clangxx) + ["-fsyntax-only"]
    if not group:
        return run(cmd, entry["directory"])
    pch = group.pch()
    accepted = pch and run(cmd + ["-include-pch", pch], entry["directory"]) is None
    errors = None if accepted else run(cmd, entry["directory"])
    group.unit_checked()
    return errors


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    build_dir, clangxx, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
    if not shutil.which(clangxx):
        sys.exit("clangSyntax: %s not found; ./dev.sh deps installs it (the Debian package clang)" % clangxx)
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    todo = units(build_dir, source, programs)
    if not todo:
        sys.exit("clangSyntax: no compile commands for %s" % " ".join(programs))
    refused = 0
    with tempfile.TemporaryDirectory(prefix="clangSyntax-", dir=build_dir) as folder:
        of_unit = groups(build_dir, source, todo, clangxx, folder)
        with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
            answers = pool.map(lambda pair: check(pair[0], clangxx, pair[1]), zip(todo, of_unit))
            for entry, errors in zip(todo, answers):
                if errors is not None:
                    refused += 1
                    print("clang refuses %s:\n%s" % (entry["file"], errors))
    print("clangSyntax: %d of %d units refused by %s" % (refused, len(todo), clangxx))
    sys.exit(1 if refused else 0)


if __name__ == "__main__":
    main()
