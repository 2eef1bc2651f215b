#!/usr/bin/env python3
"""Median time ratios of gemm_bench JSON runs (--benchmark_repetitions >= 3; several files pool
their repetitions).

First table: per shape, the engine on each kernel path (avx2, avx512) against OpenBLAS on the same
shape. Second table: each size just below an OpenBLAS threshold (our kernels run) against the
OpenBLAS call one size later, the comparison a caller sees when a product grows past the threshold.
"""
import json
import re
import statistics
import sys
from collections import defaultdict

RUNNERS = ("avx2", "avx512", "openblas")

# (family, shape just below the threshold, shape just above it); fixed sizes are written as 0.
THRESHOLD_PAIRS = [
    ("f32_Assign_CCC", (100, 40, 24), (100, 40, 25)),
    ("f32_Assign_CCC", (46, 46, 46), (47, 47, 47)),
    ("f32_Assign_CRC", (46, 46, 46), (47, 47, 47)),
    ("f32_Assign_RRC", (46, 46, 46), (47, 47, 47)),
    ("f32_Subtract_CCC", (46, 46, 46), (47, 47, 47)),
    ("f32_Subtract_CCC_K24", (16, 260, 0), (16, 261, 0)),
    ("f32_Subtract_CCR_N6", (100, 0, 166), (100, 0, 167)),
    ("f32_Subtract_RCR", (40, 50, 49), (40, 50, 50)),
    ("f32_Subtract_RCR_K24", (16, 260, 0), (16, 261, 0)),
    ("f32_Subtract_RCR_M24", (0, 6, 694), (0, 6, 695)),
    ("f64_Subtract_CCC", (20, 50, 99), (20, 50, 100)),
    ("f64_Subtract_CCC", (46, 46, 46), (47, 47, 47)),
    ("f64_Subtract_RRR", (20, 50, 99), (20, 50, 100)),
    ("f64_Subtract_RRR_K24", (16, 260, 0), (16, 261, 0)),
    ("f64_Subtract_RRR_M24", (0, 200, 20), (0, 200, 21)),
]


def load(paths):
    """Median CPU time per (family, shape, runner) over the repetitions of every run given."""
    runs = defaultdict(list)
    for path in paths:
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            m = re.match(r"Gemm/(\w+)/(avx2|avx512|openblas)/M:(-?\d+)/N:(-?\d+)/K:(-?\d+)", b["run_name"])
            if m:
                runs[(m[1], (int(m[3]), int(m[4]), int(m[5])), m[2])].append(b["cpu_time"])
    return {k: statistics.median(v) for k, v in runs.items()}


def ratio(a, b):
    return f"{a / b:6.2f}" if a is not None and b is not None else f"{'-':>6}"


def main():
    med = load(sys.argv[1:])
    print(f"{'family':24} {'M':>5} {'N':>5} {'K':>5} {'avx2 ns':>10} {'avx512 ns':>10} {'openblas ns':>11}"
          f" {'avx2/ob':>7} {'avx512/ob':>9}")
    shapes = sorted({(f, s) for f, s, _ in med})
    for fam, shape in shapes:
        t = {r: med.get((fam, shape, r)) for r in RUNNERS}
        if t["openblas"] is None:
            continue
        cells = [f"{t[r]:10.0f}" if t[r] is not None else f"{'-':>10}" for r in ("avx2", "avx512")]
        print(f"{fam:24} {shape[0]:5} {shape[1]:5} {shape[2]:5} {cells[0]} {cells[1]} {t['openblas']:11.0f}"
              f" {ratio(t['avx2'], t['openblas']):>7} {ratio(t['avx512'], t['openblas']):>9}")

    print()
    print("Just below a threshold (ours) against the OpenBLAS call one size later:")
    print(f"{'family':24} {'below':>15} {'above':>15} {'avx2/ob':>7} {'avx512/ob':>9}")
    for fam, below, above in THRESHOLD_PAIRS:
        blas = med.get((fam, above, "openblas"))
        if blas is None:
            continue
        print(f"{fam:24} {'x'.join(map(str, below)):>15} {'x'.join(map(str, above)):>15}"
              f" {ratio(med.get((fam, below, 'avx2')), blas):>7} {ratio(med.get((fam, below, 'avx512')), blas):>9}")


if __name__ == "__main__":
    main()
