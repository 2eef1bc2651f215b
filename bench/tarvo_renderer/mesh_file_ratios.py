#!/usr/bin/env python3
"""Median times and ratios ours/peer from a tarvo_renderer_bench JSON run (--benchmark_repetitions=5)."""
import json
import re
import statistics
import sys
from collections import defaultdict

runs = defaultdict(list)
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    m = re.match(r"BM_(\w+?)_(\w+?)/", b["run_name"] + "/")
    if m:
        runs[(m[1], m[2])].append(b["real_time"])

print(f"{'operation':10} {'ours ms':>9} {'peer':>15} {'peer ms':>9} {'ours/peer':>10}")
for op in sorted({k[0] for k in runs}):
    ours = statistics.median(runs[(op, "Ours")])
    peers = [k[1] for k in runs if k[0] == op and k[1] != "Ours"]
    if not peers:
        print(f"{op:10} {ours:9.1f} {'-':>15}")
    for peer in peers:
        p = statistics.median(runs[(op, peer)])
        print(f"{op:10} {ours:9.1f} {peer:>15} {p:9.1f} {ours / p:10.2f}")
