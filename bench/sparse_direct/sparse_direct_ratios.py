#!/usr/bin/env python3
"""Summarises a JSON run of tarvo_sparse_direct_bench: medians over the repetitions of every
phase, nnz(L) and residual per workload, solver and thread count, and the ratios of our
factorisation time and nnz(L) to CHOLMOD's for the same workload and threads."""

import json
import re
import statistics
import sys
from collections import defaultdict

SOLVERS = {0: "ours float", 1: "ours double", 2: "CHOLMOD double"}


def main(path):
    with open(path) as f:
        data = json.load(f)
    runs = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        m = re.match(r"SparseDirect(\w+)/n:(\d+)/solver:(\d)/threads:(\d+)", b["run_name"])
        if not m:
            continue
        runs[(m.group(1), int(m.group(2)), int(m.group(4)), int(m.group(3)))].append(b)
    med = {}
    for key, values in runs.items():
        med[key] = {k: statistics.median(v[k] for v in values)
                    for k in ("analysis_s", "factorization_s", "solve_s", "nnzL", "residual")}
        med[key]["count"] = len(values)
    print("| workload | threads | solver | analysis s | factorisation s | solve s | nnz(L) | residual | "
          "factorisation / CHOLMOD | nnz(L) / CHOLMOD | runs |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for key in sorted(med):
        workload, n, threads, solver = key
        m = med[key]
        peer = med.get((workload, n, threads, 2))
        ratio = f"{m['factorization_s'] / peer['factorization_s']:.2f}" if peer and solver != 2 else ""
        fill = f"{m['nnzL'] / peer['nnzL']:.3f}" if peer and solver != 2 else ""
        print(f"| {workload} {n} | {threads} | {SOLVERS[solver]} | {m['analysis_s']:.3g} | "
              f"{m['factorization_s']:.3g} | {m['solve_s']:.3g} | {m['nnzL']:.3g} | {m['residual']:.1e} | "
              f"{ratio} | {fill} | {m['count']} |")


if __name__ == "__main__":
    main(sys.argv[1])
