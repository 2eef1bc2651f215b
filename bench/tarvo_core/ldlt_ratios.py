#!/usr/bin/env python3
"""Median times and ratios ours/baseline from ldlt_bench JSON runs (--benchmark_repetitions >= 3;
several files pool their repetitions), one row per kernel path of ours (ours_avx2, ours_avx512)."""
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
        m = re.match(r"Ldlt/(Factor|Solve)/(\w+)/n:(\d+)", b["run_name"])
        if m:
            runs[(m[1], int(m[3]), m[2])].append(b["cpu_time"])

baselines = {"Factor": ["eigen", "ssytrf", "spotrf"], "Solve": ["eigen", "ssytrs", "spotrs"]}
paths = sorted({k[2] for k in runs if k[2].startswith("ours")})
for op, names in baselines.items():
    print(f"{op:7} {'path':12} {'n':>5} {'ours ns':>11} " + " ".join(f"{'ours/' + b:>13}" for b in names))
    for n in sorted({k[1] for k in runs if k[0] == op}):
        for path in paths:
            ours = runs.get((op, n, path))
            if not ours:
                continue
            o = statistics.median(ours)
            cells = []
            for b in names:
                t = runs.get((op, n, b))
                cells.append(f"{o / statistics.median(t):13.2f}" if t else f"{'-':>13}")
            print(f"{'':7} {path:12} {n:5} {o:11.0f} " + " ".join(cells))
