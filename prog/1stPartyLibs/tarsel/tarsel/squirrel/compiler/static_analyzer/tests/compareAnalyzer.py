#!/usr/bin/python3
# Runs two tarselRun builds with --analyze over the same files and reports every difference of stdout, stderr or
# exit status: each file alone, then the files in groups of GROUP in one run (cross-file global names, one VM).
# Usage: compareAnalyzer.py REFERENCE CANDIDATE [--group N] [--jobs N] [--args "ARGS"] FILE...
# Paths are given to both runs as written, from the current folder; the exit status is the number of differences.
import argparse, concurrent.futures, subprocess, sys


def run(binary, args, files):
    r = subprocess.run([binary, "--analyze"] + args + files, capture_output=True, timeout=600)
    return r.stdout, r.stderr, r.returncode


def compare(reference, candidate, args, files):
    a, b = run(reference, args, files), run(candidate, args, files)
    if a == b:
        return None
    what = [name for name, x, y in zip(("stdout", "stderr", "status"), a, b) if x != y]
    return "%s: %s differ" % (" ".join(files) if len(files) < 4 else "%s ... (%d files)" % (files[0], len(files)),
                              ", ".join(what))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("reference")
    p.add_argument("candidate")
    p.add_argument("--group", type=int, default=0)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--args", default="")
    p.add_argument("files", nargs="+")
    o = p.parse_args()
    args = o.args.split()
    runs = [[f] for f in o.files]
    if o.group > 1:
        runs += [o.files[i:i + o.group] for i in range(0, len(o.files), o.group)]
    with concurrent.futures.ThreadPoolExecutor(o.jobs) as pool:
        diffs = [d for d in pool.map(lambda files: compare(o.reference, o.candidate, args, files), runs) if d]
    for d in diffs:
        print(d)
    print("%d runs over %d files, %d differences" % (len(runs), len(o.files), len(diffs)))
    sys.exit(min(len(diffs), 100))


if __name__ == "__main__":
    main()
