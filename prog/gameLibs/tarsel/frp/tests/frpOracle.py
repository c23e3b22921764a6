#!/usr/bin/env python3
"""Random graphs of Watched and Computed values checked against this file's own arithmetic.

Each Computed is the sum of its sources modulo 2^31; modes are mixed, some values are subscribed, some unused.
The generated script prints, after every update, the last value each subscriber received and, at the end, how
often the functions ran of unused Computed values that have no used one upstream and feed none that has. Usage:
frpOracle.py TARSELRUN SEED GRAPHS MAX_NODES
"""
import math
import os
import random
import subprocess
import sys
import tempfile

M = 2**31
BATCH = 100


def make_graph(rng, max_nodes):
    n = max(2, int(math.exp(rng.uniform(math.log(2), math.log(max_nodes)))))
    n_watched = max(1, n // 10 + rng.randint(0, 3))
    nodes = []  # (kind, sources, deferred, subscribed)
    for _ in range(min(n_watched, n - 1)):
        nodes.append(("w", [], rng.random() < 0.7, rng.random() < 0.1))
    while len(nodes) < n:
        k = rng.randint(1, 3)
        srcs = sorted(set(rng.randrange(len(nodes)) for _ in range(k)))
        nodes.append(("c", srcs, rng.random() < 0.7, rng.random() < 0.15))
    return nodes


def evaluate(nodes, watched_values):
    vals = []
    for i, (kind, srcs, _, _) in enumerate(nodes):
        vals.append(watched_values[i] if kind == "w" else sum(vals[s] for s in srcs) % M)
    return vals


def used_set(nodes):
    """Computed values that are used: subscribed, or watched by a used Computed."""
    used = [False] * len(nodes)
    for i in reversed(range(len(nodes))):
        kind, srcs, _, sub = nodes[i]
        if kind == "c" and sub:
            used[i] = True
        if kind == "c" and used[i]:
            for s in srcs:
                if nodes[s][0] == "c":
                    used[s] = True
    return used


def script_and_expected(rng, graphs, max_nodes):
    lines = [
        'let { Watched, Computed, update_deferred } = require("frp")',
        "let M = 0x80000000",
        "local runs = {}",
        "let mk = [null,",
        "  @(id, a) Computed(function() { runs[id] <- (runs?[id] ?? 0) + 1; return a.get() % M }),",
        "  @(id, a, b) Computed(function() { runs[id] <- (runs?[id] ?? 0) + 1; return (a.get() + b.get()) % M }),",
        "  @(id, a, b, c) Computed(function() { runs[id] <- (runs?[id] ?? 0) + 1; "
        "return (a.get() + b.get() + c.get()) % M })]",
        "function track(last, i, o) { last[i] <- o.get(); o.subscribe(@(v) last[i] <- v) }",
        "function graph(g, spec, steps, quiet) {",
        "  let obs = []",
        "  let last = {}",
        "  foreach (i, n in spec) {",
        "    local o",
        "    if (n[0] == 0) o = Watched(n[1])",
        "    else if (n[1].len() == 1) o = mk[1](i, obs[n[1][0]])",
        "    else if (n[1].len() == 2) o = mk[2](i, obs[n[1][0]], obs[n[1][1]])",
        "    else o = mk[3](i, obs[n[1][0]], obs[n[1][1]], obs[n[1][2]])",
        "    o.setDeferred(n[2])",
        "    obs.append(o)",
        "  }",
        "  runs.clear()",
        "  foreach (i, n in spec) if (n[3]) track(last, i, obs[i])",
        "  foreach (step in steps) {",
        "    foreach (s in step) obs[s[0]].set(s[1])",
        "    update_deferred()",
        "    println($\"{g}: \" + \" \".join(last.keys().sort().map(@(k) $\"{k}={last[k]}\")))",
        "  }",
        "  println($\"{g} quiet runs {quiet.reduce(@(acc, i) acc + (runs?[i] ?? 0), 0)}\")",
        "}",
    ]
    expected = []
    for g in range(graphs):
        nodes = make_graph(rng, max_nodes)
        wvals = {i: rng.randrange(M) for i, n in enumerate(nodes) if n[0] == "w"}
        spec = []
        for i, (kind, srcs, deferred, sub) in enumerate(nodes):
            if kind == "w":
                spec.append(f"[0,{wvals[i]},{'true' if deferred else 'false'},{'true' if sub else 'false'}]")
            else:
                spec.append(f"[1,[{','.join(map(str, srcs))}],{'true' if deferred else 'false'},"
                            f"{'true' if sub else 'false'}]")
        used = used_set(nodes)
        # Unused Computed values run only when a used one is upstream, or when they feed (through Computed values)
        # one that does; the others may never run after the subscriptions.
        downstream = [False] * len(nodes)
        for i, (kind, srcs, _, _) in enumerate(nodes):
            if kind == "c":
                downstream[i] = any(used[s] or downstream[s] for s in srcs if nodes[s][0] == "c")
        feeds = [False] * len(nodes)
        for i in reversed(range(len(nodes))):
            kind, srcs, _, _ = nodes[i]
            if kind == "c" and (downstream[i] or feeds[i]):
                for s in srcs:
                    feeds[s] = True
        quiet = [i for i, n in enumerate(nodes) if n[0] == "c" and not used[i] and not downstream[i] and not feeds[i]]
        steps = []
        watched_ids = list(wvals)
        subscribed = [i for i, n in enumerate(nodes) if n[3]]
        for _ in range(rng.randint(1, 4)):
            step = []
            for _ in range(rng.randint(1, 4)):
                w = rng.choice(watched_ids)
                wvals[w] = rng.randrange(M)
                step.append((w, wvals[w]))
            steps.append(step)
            vals = evaluate(nodes, wvals)
            expected.append(f"{g}: " + " ".join(f"{i}={vals[i]}" for i in sorted(subscribed)))
        expected.append(f"{g} quiet runs 0")
        steps_text = "[" + ",".join("[" + ",".join(f"[{w},{v}]" for w, v in s) + "]" for s in steps) + "]"
        lines.append(f"graph({g}, [{','.join(spec)}], {steps_text}, [{','.join(map(str, quiet))}])")
    return "\n".join(lines) + "\n", expected


def main():
    runner, seed, graphs, max_nodes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    done = 0
    with tempfile.TemporaryDirectory() as tmp:
        while done < graphs:
            count = min(BATCH, graphs - done)
            script, expected = script_and_expected(rng, count, max_nodes)
            path = os.path.join(tmp, "oracle.nut")
            with open(path, "w") as f:
                f.write(script)
            run = subprocess.run([runner, path], capture_output=True, text=True, timeout=600)
            got = run.stdout.splitlines()
            if run.returncode != 0 or got != expected:
                for i, (a, b) in enumerate(zip(expected, got)):
                    if a != b:
                        print(f"batch from graph {done}, line {i}:\n  expected {a[:300]}\n  got      {b[:300]}")
                        break
                print(f"status {run.returncode}, {len(got)} of {len(expected)} lines\n{run.stderr[-2000:]}")
                return 1
            done += count
    print(f"{graphs} graphs agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
