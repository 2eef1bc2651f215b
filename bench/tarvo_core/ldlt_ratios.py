#!/usr/bin/env python3
"""Median times and ratios ours/peer from JSON runs (--benchmark_repetitions >= 3; several files
pool their repetitions) of the dense symmetric benchmarks: ldlt_bench (Ldlt/Factor, Ldlt/Solve, one
row per kernel path of ours: ours_avx2, ours_avx512) and sym_inverse_bench (SymInverse/Setup,
SymInverse/Apply).

The first two peers of the factorization and solve do the same work as ours (no pivoting: Cholesky
from LAPACK and Eigen); the last two pivot symmetrically and do more (Eigen's LDLT, Bunch-Kaufman)."""
import json
import re
import statistics
import sys
from collections import defaultdict

runs = defaultdict(list)
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        m = re.match(r"(Ldlt|SymInverse)/(\w+)/([\w-]+)/n:(\d+)", b["run_name"])
        if m:
            runs[(m[1] + "/" + m[2], int(m[4]), m[3])].append(b["cpu_time"])

baselines = {
    "Ldlt/Factor": ["spotrf", "eigen-llt", "eigen", "ssytrf"],
    "Ldlt/Solve": ["spotrs", "eigen-llt", "eigen", "ssytrs"],
    "SymInverse/Setup": ["eigen_ldlt", "eigen_llt"],
    "SymInverse/Apply": ["eigen"],
}
print("ours/peer, medians; like for like: spotrf/spotrs and eigen-llt; pivoting: eigen (LDLT) and ssytrf/ssytrs")
ours_names = sorted({k[2] for k in runs if k[2].startswith("ours")})
for op, names in baselines.items():
    if not any(k[0] == op for k in runs):
        continue
    print(f"{op:17} {'path':12} {'n':>5} {'ours ns':>11} " + " ".join(f"{'ours/' + b:>16}" for b in names))
    for n in sorted({k[1] for k in runs if k[0] == op}):
        for ours_name in ours_names:
            ours = runs.get((op, n, ours_name))
            if not ours:
                continue
            o = statistics.median(ours)
            cells = []
            for b in names:
                t = runs.get((op, n, b))
                cells.append(f"{o / statistics.median(t):16.2f}" if t else f"{'-':>16}")
            print(f"{'':17} {ours_name:12} {n:5} {o:11.0f} " + " ".join(cells))
