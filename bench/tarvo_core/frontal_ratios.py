#!/usr/bin/env python3
"""Tables of median times and ratios ours/peer from a frontal_kernels_bench JSON run (repeated)."""
import json
import re
import statistics
import sys
from collections import defaultdict

runs = defaultdict(list)
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("run_type") != "iteration":
        continue
    name = b["run_name"]
    m = re.match(r"Frontal/Ldlt/(\w+)/(\w+)/n:(\d+)", name)
    if m:
        runs[("ldlt", m[1], int(m[3]), m[2])].append(b["real_time"])
        continue
    m = re.match(r"Frontal/Update/(\w+)/(\w+)/(ours|openblas)/M:(\d+)/N:(\d+)/K:(\d+)", name)
    if m:
        runs[("update", m[1], m[2], int(m[4]), int(m[5]), int(m[6]), m[3])].append(b["real_time"])


def median(key):
    times = runs.get(key)
    return statistics.median(times) if times else None


print(f"{'LdltInPlace':12} {'n':>4} {'ours ns':>10} {'ours/potrf':>11} {'ours/sytrf':>11}")
for kind, t, n in sorted({k[:3] for k in runs if k[0] == "ldlt"}):
    ours = median((kind, t, n, "ours"))
    cells = []
    for peer in ("potrf", "sytrf"):
        p = median((kind, t, n, peer))
        cells.append(f"{ours / p:11.2f}" if ours and p else f"{'-':>11}")
    print(f"{t:12} {n:4} {ours:10.0f} " + " ".join(cells))

print()
print(f"{'update':20} {'M':>5} {'N':>4} {'K':>4} {'M*N*K':>9} {'ours ns':>10} {'openblas ns':>11} {'ratio':>6}")
keys = sorted({k[:6] for k in runs if k[0] == "update"}, key=lambda k: (k[1], k[2], k[3] * k[4] * k[5], k[3]))
for kind, t, form, M, N, K in keys:
    o = median((kind, t, form, M, N, K, "ours"))
    b = median((kind, t, form, M, N, K, "openblas"))
    if o and b:
        print(f"{t + ' ' + form:20} {M:5} {N:4} {K:4} {M * N * K:9} {o:10.0f} {b:11.0f} {o / b:6.2f}")
