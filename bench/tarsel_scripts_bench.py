#!/usr/bin/python3
# Whole-process pairs: tarselRun against lua5.4 on twin scripts of one algorithm; prints each ratio and the
# geometric mean (below 1.0 means tarselRun is faster). Each script must also print the same in the debug-hook loop.
import math, os, shutil, subprocess, sys, time

RUNNER = "@TARSEL_RUN@"
SCRIPTS = "@SCRIPTS_DIR@"
PROGRAMS = ["fib", "binary_trees", "string_keys", "nbody", "spectral_norm", "nbody_calls", "spectral_calls",
            "sort_ints", "sort_cmp", "map_filter_reduce"]
REPEATS = 5

def run(cmd):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    seconds = time.perf_counter() - t0
    if r.returncode != 0:
        sys.exit("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr))
    return seconds, r.stdout

# The two commands alternated, so that a change of the machine's load meets both alike; the fastest run of each.
def best_pair(a, b):
    ta, tb = [], []
    for _ in range(REPEATS):
        t, aout = run(a)
        ta.append(t)
        t, bout = run(b)
        tb.append(t)
    return min(ta), aout, min(tb), bout

lua = shutil.which("lua5.4")
if not lua:
    sys.exit("lua5.4 is not installed")
ratios = []
print("%-14s %10s %10s %8s" % ("program", "tarsel s", "lua5.4 s", "ratio"))
for name in PROGRAMS:
    ts, tout, ls, lout = best_pair([RUNNER, os.path.join(SCRIPTS, name + ".nut")],
                                   [lua, os.path.join(SCRIPTS, name + ".lua")])
    if tout.split() != lout.split():
        sys.exit("%s: outputs differ\n%s\n%s" % (name, tout, lout))
    # The debug instance of the interpreter loop (a debug hook installed) must print the same; it is not timed.
    d = subprocess.run([RUNNER, "--debug-hook", os.path.join(SCRIPTS, name + ".nut")], capture_output=True,
                       text=True, timeout=600)
    if d.returncode != 0 or d.stdout != tout:
        sys.exit("%s: the debug-hook loop prints otherwise\n%s\n%s" % (name, tout, d.stdout))
    ratios.append(ts / ls)
    print("%-14s %10.3f %10.3f %7.2fx" % (name, ts, ls, ts / ls))
print("geometric mean %.2fx (goal: at most 0.9x, no program above 1.1x)" %
      math.exp(sum(math.log(r) for r in ratios) / len(ratios)))
