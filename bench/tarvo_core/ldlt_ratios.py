#!/usr/bin/env python3
"""Table of median times and ratios ours/baseline from an ldlt_bench JSON run (--benchmark_repetitions=3)."""
import json
import re
import statistics
import sys
from collections import defaultdict

runs = defaultdict(list)
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    m = re.match(r"Ldlt/(Factor|Solve)/(\w+)/n:(\d+)", b["run_name"])
    if m:
        runs[(m[1], int(m[3]), m[2])].append(b["real_time"])

baselines = {"Factor": ["eigen", "ssytrf", "spotrf"], "Solve": ["eigen", "ssytrs", "spotrs"]}
for op, names in baselines.items():
    print(f"{op:7} {'n':>5} {'ours ns':>11} " + " ".join(f"{'ours/' + b:>13}" for b in names))
    for n in sorted({k[1] for k in runs if k[0] == op}):
        ours = runs.get((op, n, "ours"))
        if not ours:
            continue
        o = statistics.median(ours)
        cells = []
        for b in names:
            t = runs.get((op, n, b))
            cells.append(f"{o / statistics.median(t):13.2f}" if t else f"{'-':>13}")
        print(f"{'':7} {n:5} {o:11.0f} " + " ".join(cells))
