#!/usr/bin/python3
# Analyzes random programs with tarselRun --analyze, in groups of 20, each group twice: every run must end with
# status 0, 1 or 2 within its time limit (a failed assertion ends the process), print no sanitizer report, and
# repeat its output exactly.
# Usage: randomAnalyze.py RUNNER OUTDIR COUNT SEED
import os, subprocess, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import randomScripts

FAULTS = ("Sanitizer", "runtime error", "Scope corruption")


def main():
    runner, out, count, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    # Programs of an earlier run with a larger count go first.
    if os.path.isdir(out):
        for f in os.listdir(out):
            if f.endswith(".nut"): os.remove(os.path.join(out, f))
    sys.argv = [sys.argv[0], out, str(count), str(seed)]
    randomScripts.main()
    files = sorted(f for f in os.listdir(out) if f.startswith("r") and f.endswith(".nut"))
    failures = 0
    for i in range(0, len(files), 20):
        group = files[i:i + 20]
        runs = [subprocess.run([runner, "--analyze"] + group, cwd=out, capture_output=True, timeout=120)
                for _ in range(2)]
        r = runs[0]
        text = r.stderr.decode(errors="replace")
        problem = None
        if r.returncode not in (0, 1, 2):
            problem = "status %d" % r.returncode
        elif any(f in text for f in FAULTS):
            problem = "a fault report on stderr"
        elif (runs[1].stdout, runs[1].stderr, runs[1].returncode) != (r.stdout, r.stderr, r.returncode):
            problem = "a second run that differs"
        if problem:
            failures += 1
            print("%s ... %s: %s\n%s" % (group[0], group[-1], problem, text[-2000:]))
    print("%d programs in %d groups, %d failing" % (len(files), (len(files) + 19) // 20, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
