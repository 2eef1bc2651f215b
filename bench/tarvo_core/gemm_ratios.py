#!/usr/bin/env python3
"""Table of median time ratios ours/openblas from a gemm_bench JSON run (--benchmark_repetitions=3)."""
import json
import re
import statistics
import sys
from collections import defaultdict

runs = defaultdict(list)
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    m = re.match(r"Gemm/(\w+)/(ours|openblas)/M:(-?\d+)/N:(-?\d+)/K:(-?\d+)", b["run_name"])
    if m:
        runs[(m[1], int(m[3]), int(m[4]), int(m[5]), m[2])].append(b["real_time"])

print(f"{'family':24} {'M':>5} {'N':>5} {'K':>5} {'ours ns':>11} {'openblas ns':>11} {'ratio':>6}")
keys = sorted({k[:4] for k in runs}, key=lambda k: (k[0], k[1], k[2], k[3]))
for fam, M, N, K in keys:
    ours = runs.get((fam, M, N, K, "ours"))
    blas = runs.get((fam, M, N, K, "openblas"))
    if not ours or not blas:
        continue
    o, b = statistics.median(ours), statistics.median(blas)
    print(f"{fam:24} {M:5} {N:5} {K:5} {o:11.0f} {b:11.0f} {o / b:6.2f}")
