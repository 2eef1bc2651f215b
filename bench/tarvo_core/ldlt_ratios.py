#!/usr/bin/env python3
"""Median times and ratios ours/peer from an ldlt_bench JSON run (with --benchmark_repetitions).

The first two peers of each operation do the same work as ours (no pivoting: Cholesky from
LAPACK and Eigen); the last two pivot symmetrically and do more (Eigen's LDLT, Bunch-Kaufman)."""
import json
import re
import statistics
import sys
from collections import defaultdict

runs = defaultdict(list)
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    m = re.match(r"Ldlt/(Factor|Solve)/([\w-]+)/n:(\d+)", b["run_name"])
    if m:
        runs[(m[1], int(m[3]), m[2])].append(b["real_time"])

peers = {
    "Factor": ["spotrf", "eigen-llt", "eigen", "ssytrf"],
    "Solve": ["spotrs", "eigen-llt", "eigen", "ssytrs"],
}
print("ours/peer, medians; like for like: spotrf/spotrs and eigen-llt; pivoting: eigen (LDLT) and ssytrf/ssytrs")
for op, names in peers.items():
    print(f"{op:7} {'n':>5} {'ours ns':>11} " + " ".join(f"{'ours/' + b:>15}" for b in names))
    for n in sorted({k[1] for k in runs if k[0] == op}):
        ours = runs.get((op, n, "ours"))
        if not ours:
            continue
        o = statistics.median(ours)
        cells = []
        for b in names:
            t = runs.get((op, n, b))
            cells.append(f"{o / statistics.median(t):15.2f}" if t else f"{'-':>15}")
        print(f"{'':7} {n:5} {o:11.0f} " + " ".join(cells))
