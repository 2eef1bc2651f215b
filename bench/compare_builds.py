#!/usr/bin/env python3
"""Times the ratio table's engine workloads in two builds of the project, run alternately.

    python3 bench/compare_builds.py BASE_BIN HEAD_BIN [--rounds 3] [--repetitions 3]
                                    [--only REGEX] [--quick] [--json OUT]

BASE_BIN and HEAD_BIN are two build/release/bin folders. Each round runs every program once in each
build, the builds' order swapped from one round to the next (base, head; head, base; ...), each run
with --benchmark_repetitions, random interleaving and a JSON output file. Per workload it prints the
medians of every repetition of all rounds, head / base, the range of the rounds' own head / base
ratios and each build's spread (half its min-max range over its median). A workload is marked
"slower" when head / base exceeds 1 by more than the larger of the two spreads and every round has
the head slower. Workloads missing in either build (checked with --benchmark_list_tests) are skipped
and listed. --quick is a dry run to check the set-up: one round, one repetition, a short
--benchmark_min_time (the fixed-step workloads still run all their steps). The load average is
printed before and after: on a shared machine read the figures as coarse.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

# (label, program, benchmark name): the ratio table's workloads of the engine itself.
_PILE = "samples:3/newton:4/strip_mm:0/smoothing_um:0/iterations:{}/real_time"
WORKLOADS = [
    ("free cubes 100, 0 workers", "tarvo_free_bodies_vs_mujoco_bench", "BM_TarvoFreeBodies/n:100/workers:0/brick:0"),
    ("free cubes 100, 16 workers", "tarvo_free_bodies_vs_mujoco_bench", "BM_TarvoFreeBodies/n:100/workers:16/brick:0"),
    ("free cubes 1000, 0 workers", "tarvo_free_bodies_vs_mujoco_bench", "BM_TarvoFreeBodies/n:1000/workers:0/brick:0"),
    ("free cubes 1000, 16 workers", "tarvo_free_bodies_vs_mujoco_bench", "BM_TarvoFreeBodies/n:1000/workers:16/brick:0"),
    ("free cubes 10000, 0 workers", "tarvo_free_bodies_vs_mujoco_bench", "BM_TarvoFreeBodies/n:10000/workers:0/brick:0"),
    ("free cubes 10000, 16 workers", "tarvo_free_bodies_vs_mujoco_bench",
     "BM_TarvoFreeBodies/n:10000/workers:16/brick:0"),
    ("ten-cube stack, 1 thread", "tarvo_box_stack_pile_vs_bullet_bench",
     "TarvoBoxes/columns:0/threads:1/" + _PILE.format(2500)),
    ("ten-cube stack, 16 threads", "tarvo_box_stack_pile_vs_bullet_bench",
     "TarvoBoxes/columns:0/threads:16/" + _PILE.format(2500)),
    ("250-cube pile, 1 thread", "tarvo_box_stack_pile_vs_bullet_bench",
     "TarvoBoxes/columns:5/threads:1/" + _PILE.format(1000)),
    ("250-cube pile, 16 threads", "tarvo_box_stack_pile_vs_bullet_bench",
     "TarvoBoxes/columns:5/threads:16/" + _PILE.format(1000)),
    ("1000-cube pile, 16 threads", "tarvo_box_stack_pile_vs_bullet_bench",
     "TarvoBoxes/columns:10/threads:16/" + _PILE.format(1000)),
    ("soft cube, 1 thread", "tarvo_soft_cube_landing_vs_bullet_bench", "TarvoSoftCube/threads:1/iterations:480/real_time"),
    ("soft cube, 16 threads", "tarvo_soft_cube_landing_vs_bullet_bench",
     "TarvoSoftCube/threads:16/iterations:480/real_time"),
    ("arm, 0 workers", "tarvo_arm_vs_peers_bench", "BM_TarvoArm/arms:1/workers:0"),
    ("64 arms, 16 workers", "tarvo_arm_vs_peers_bench", "BM_TarvoArm/arms:64/workers:16"),
    ("arm with tendons, 0 workers", "tarvo_arm_vs_peers_bench", "BM_TarvoArmWithTendons"),
    ("held arm, 0 workers", "tarvo_arm_vs_peers_bench", "BM_TarvoHeldArm"),
    ("pinned rod, 1 thread", "tarvo_rod_vs_bullet_bench", "TarvoRod/threads:1/iterations:480/real_time"),
    ("pinned rod, 16 threads", "tarvo_rod_vs_bullet_bench", "TarvoRod/threads:16/iterations:480/real_time"),
    ("rod drape, 1 thread", "tarvo_rod_drape_vs_bullet_bench", "TarvoRod/threads:1/iterations:600/real_time"),
    ("rod drape, 16 threads", "tarvo_rod_drape_vs_bullet_bench", "TarvoRod/threads:16/iterations:600/real_time"),
    ("cloth drape, 1 thread", "tarvo_shell_drape_vs_bullet_bench", "TarvoShell/threads:1/iterations:960/real_time"),
    ("cloth drape, 16 threads", "tarvo_shell_drape_vs_bullet_bench", "TarvoShell/threads:16/iterations:960/real_time"),
]

_UNIT_US = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}


def listed_tests(program):
    """The benchmark names a program lists, or None when it cannot be run."""
    if not os.access(program, os.X_OK):
        return None
    out = subprocess.run([program, "--benchmark_list_tests"], capture_output=True, text=True, check=False)
    return set(out.stdout.split()) if out.returncode == 0 else None


def run_program(program, names, repetitions, min_time):
    """Runs the named benchmarks of one program once; {name: [real time in us of each repetition]}."""
    pattern = "^(" + "|".join(re.escape(n) for n in names) + ")$"
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    try:
        command = [program, "--benchmark_filter=" + pattern, "--benchmark_repetitions=%d" % repetitions,
                   "--benchmark_enable_random_interleaving=true", "--benchmark_format=json",
                   "--benchmark_out=" + path, "--benchmark_out_format=json"]
        if min_time is not None:
            command.append("--benchmark_min_time=%g" % min_time)
        run = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False)
        if run.returncode != 0:
            sys.exit("%s failed (exit %d): %s" % (program, run.returncode, run.stderr.strip()[-2000:]))
        with open(path, encoding="utf-8") as f:
            report = json.load(f)
    finally:
        os.unlink(path)
    times = {n: [] for n in names}
    for b in report["benchmarks"]:
        if b.get("run_type") != "iteration" or b["name"] not in times:
            continue
        if b.get("error_occurred"):
            sys.exit("%s: %s reported an error: %s" % (program, b["name"], b.get("error_message", "")))
        times[b["name"]].append(b["real_time"] * _UNIT_US[b["time_unit"]])
    for n, t in times.items():
        if not t:
            sys.exit("%s: no result for %s" % (program, n))
    return times


def spread(values):
    """Half the min-max range over the median."""
    return (max(values) - min(values)) / (2.0 * statistics.median(values))


def load_average():
    return " ".join("%.1f" % v for v in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("base_bin")
    parser.add_argument("head_bin")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--only", default="", help="a regular expression over the workloads' labels")
    parser.add_argument("--quick", action="store_true", help="one round, one repetition, short runs")
    parser.add_argument("--json", help="also write every time measured to this file")
    args = parser.parse_args()
    rounds, repetitions, min_time = (1, 1, 0.01) if args.quick else (args.rounds, args.repetitions, None)
    if rounds < 1 or repetitions < 1:
        sys.exit("--rounds and --repetitions must be at least 1")
    builds = {"base": args.base_bin, "head": args.head_bin}

    chosen = [w for w in WORKLOADS if re.search(args.only, w[0])]
    programs = sorted({w[1] for w in chosen})
    listed = {(b, p): listed_tests(os.path.join(d, p)) for b, d in builds.items() for p in programs}
    present, missing = [], []
    for w in chosen:
        where = [b for b in builds if listed[(b, w[1])] is None or w[2] not in listed[(b, w[1])]]
        (missing if where else present).append((w, where))
    present = [w for w, _ in present]
    if not present:
        sys.exit("no workload exists in both builds")

    print("load average before: %s" % load_average())
    started = time.time()
    times = {(b, w[2]): [[] for _ in range(rounds)] for b in builds for w in present}
    for r in range(rounds):
        order = ["base", "head"] if r % 2 == 0 else ["head", "base"]
        for p in sorted({w[1] for w in present}):
            names = [w[2] for w in present if w[1] == p]
            for b in order:
                for n, t in run_program(os.path.join(builds[b], p), names, repetitions, min_time).items():
                    times[(b, n)][r] = t
        print("round %d of %d done, %.0f s, load average %s" % (r + 1, rounds, time.time() - started,
                                                               load_average()), flush=True)
    print("load average after: %s" % load_average())
    print("rounds %d, repetitions %d%s\n" % (rounds, repetitions, ", quick" if args.quick else ""))

    print("| workload | head (us) | base (us) | head / base | rounds' head / base | base spread | head spread | |")
    print("|---|---|---|---|---|---|---|---|")
    record = []
    for label, program, name in present:
        base = [t for r in times[("base", name)] for t in r]
        head = [t for r in times[("head", name)] for t in r]
        ratio = statistics.median(head) / statistics.median(base)
        per_round = [statistics.median(h) / statistics.median(b)
                     for h, b in zip(times[("head", name)], times[("base", name)])]
        noise = max(spread(base), spread(head))
        # A single run has no spread to judge by.
        slower = len(base) > 1 and ratio - 1.0 > noise and min(per_round) > 1.0
        print("| %s | %.4g | %.4g | %.3f | %.3f – %.3f | ±%.1f %% | ±%.1f %% | %s |" % (
            label, statistics.median(head), statistics.median(base), ratio, min(per_round), max(per_round),
            100.0 * spread(base), 100.0 * spread(head), "slower" if slower else ""))
        record.append({"workload": label, "program": program, "benchmark": name,
                       "base_us": times[("base", name)], "head_us": times[("head", name)]})
    if missing:
        print("\nskipped, missing in a build:")
        for (label, program, name), where in missing:
            print("  %s (%s %s): not in %s" % (label, program, name, " and ".join(where)))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump({"base_bin": args.base_bin, "head_bin": args.head_bin, "rounds": rounds,
                       "repetitions": repetitions, "workloads": record}, f, indent=1)


if __name__ == "__main__":
    main()
