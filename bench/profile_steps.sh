#!/usr/bin/env bash
# Instruction counts and cache misses of the step on one thread, for one build:
#   bench/profile_steps.sh BIN_DIR [OUT_DIR]
# BIN_DIR holds tarvo_step_profile (a build/release/bin folder); OUT_DIR (default
# profile-steps) receives the valgrind output files and summary.md, which gives for each scene the
# instructions a step, the Newton iterations and line-search stages a step, and the ten functions
# with the most instructions of their own (callgrind, only the counted steps), for the 1000
# free cubes the first-level and last-level data and instruction cache misses a body a step, and
# for the soft cube's first 120 steps the misses a step of a 1 MiB last level, in all and in the
# ten functions that miss the most (cachegrind: a run of the counted steps less the same run
# without them, so the set-up drops out). Run it for two builds and compare the summaries.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
    echo "usage: $0 BIN_DIR [OUT_DIR]" >&2
    exit 2
fi
bin="$1"
out="${2:-profile-steps}"
driver="$bin/tarvo_step_profile"
if [[ ! -x "$driver" ]]; then
    echo "$0: no $driver (build the target tarvo_step_profile)" >&2
    exit 1
fi
for tool in valgrind callgrind_annotate python3; do
    command -v "$tool" > /dev/null || { echo "$0: $tool not found (Debian's valgrind, python3)" >&2; exit 1; }
done
mkdir -p "$out"

# scene, counted steps, warm-up steps before them
scenes=("free1000 20 2" "pile250 300 0" "softcube 120 0")
free_steps=20
free_warmup=2

for entry in "${scenes[@]}"; do
    read -r scene steps warmup <<< "$entry"
    echo "callgrind: $scene, $steps steps after $warmup" >&2
    valgrind --tool=callgrind --toggle-collect='ProfiledSteps*' \
        --callgrind-out-file="$out/callgrind.$scene.out" "$driver" "$scene" "$steps" "$warmup" \
        > "$out/callgrind.$scene.log" 2>&1
    callgrind_annotate --inclusive=no "$out/callgrind.$scene.out" > "$out/callgrind.$scene.txt"
done

# Machine A's caches, given rather than read from cpuid, which a virtual machine may report wrongly:
# 32 KiB 8-way instruction and 48 KiB 12-way data caches, and as the last level either the shared
# 32 MiB 16-way L3 or, for the traffic out of a core's own caches, its 1 MiB 8-way L2.
last_levels=("L3 33554432,16,64" "L2 1048576,8,64")
for level in "${last_levels[@]}"; do
    read -r name ll <<< "$level"
    for steps in "$free_steps" 0; do
        echo "cachegrind: free1000, $steps steps after $free_warmup, last level $name" >&2
        valgrind --tool=cachegrind --cache-sim=yes --I1=32768,8,64 --D1=49152,12,64 --LL="$ll" \
            --cachegrind-out-file="$out/cachegrind.free1000.$name.$steps.out" \
            "$driver" free1000 "$steps" "$free_warmup" > "$out/cachegrind.free1000.$name.$steps.log" 2>&1
    done
done

soft_steps=120
for steps in "$soft_steps" 0; do
    echo "cachegrind: softcube, $steps steps, last level L2" >&2
    valgrind --tool=cachegrind --cache-sim=yes --I1=32768,8,64 --D1=49152,12,64 --LL=1048576,8,64 \
        --cachegrind-out-file="$out/cachegrind.softcube.L2.$steps.out" \
        "$driver" softcube "$steps" 0 > "$out/cachegrind.softcube.L2.$steps.log" 2>&1
done

python3 - "$out" "$bin" "$free_steps" "$soft_steps" "${scenes[@]}" > "$out/summary.md" << 'EOF'
import collections
import re
import sys

out, bin_dir, free_steps, soft_steps = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
scenes = [s.split() for s in sys.argv[5:]]
line = re.compile(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*?)\s*$")


def short(name):
    """The function's name without its object file, clone suffix and argument lists."""
    name = re.sub(r"^(\?\?\?|[^\s:]*[/.][^\s:]*):", "", name)  # the source file, when known
    name = re.sub(r"(\s*\[[^\]]*\])+$", "", name)
    name = name.replace("(anonymous namespace)", "{anon}")
    kept, angle, paren = [], 0, 0
    for k, c in enumerate(name):
        after_operator = name[max(0, k - 8):k].endswith("operator") or name[max(0, k - 9):k].endswith("operator" + c)
        if c in "<>" and paren == 0 and not after_operator:
            angle += 1 if c == "<" else -1
        if c == "(" and angle == 0:
            paren += 1
            if paren == 1:
                kept.append("()")
            continue
        if c == ")" and angle == 0 and paren > 0:
            paren -= 1
            continue
        if paren == 0:
            kept.append(c)
    name = "".join(kept)
    # Long template arguments (a variant visitor's) hide the name: keep the outer ones only.
    while len(name) > 120 and "<" in name:
        name = re.sub(r"<[^<>]*>", "‹…›", name)
    return name


print("# Step profiles of %s\n" % bin_dir)
for scene, steps, warmup in scenes:
    rows = []
    with open("%s/callgrind.%s.txt" % (out, scene), encoding="utf-8", errors="replace") as f:
        for text in f:
            m = line.match(text)
            if m:
                rows.append((int(m.group(1).replace(",", "")), float(m.group(2)), m.group(3)))
    total = rows[0][0]  # PROGRAM TOTALS
    with open("%s/callgrind.%s.log" % (out, scene), encoding="utf-8", errors="replace") as f:
        work = re.search(r"newton_iterations_a_step (\S+) line_search_stages_a_step (\S+)", f.read())
    print("## %s: %s steps after %s, %.4g instructions a step\n" % (scene, steps, warmup, total / int(steps)))
    if work:
        print("Newton iterations a step %s, line-search stages a step %s (the island that took the most).\n"
              % work.groups())
    print("| instructions a step | share | function |")
    print("|---|---|---|")
    for ir, share, name in rows[1:11]:
        name = short(name)
        print("| %.4g | %.1f %% | `%s` |" % (ir / int(steps), share, name.replace("|", "\\|")))
    print()


def summary(path):
    events, totals, caches = None, None, []
    with open(path, encoding="utf-8") as f:
        for text in f:
            if text.startswith("events:"):
                events = text.split()[1:]
            elif text.startswith("summary:"):
                totals = [int(v) for v in text.split()[1:]]
            elif text.startswith("desc:"):
                caches.append(text[5:].strip())
    return dict(zip(events, totals)), caches


print("## free1000: cache misses a body a step (cachegrind, %d steps less none)\n" % free_steps)
print("| last level | instructions | data reads | data writes | D1 misses | LL data misses | I1 misses | LL instruction misses |")
print("|---|---|---|---|---|---|---|---|")
for level in ("L3", "L2"):
    counted, caches = summary("%s/cachegrind.free1000.%s.%d.out" % (out, level, free_steps))
    setup, _ = summary("%s/cachegrind.free1000.%s.0.out" % (out, level))
    # Two runs' difference: a few misses of the teardown can tip it below zero.
    per = {k: max(0.0, (counted[k] - setup[k]) / (free_steps * 1000.0)) for k in counted}
    ll = [re.sub(r"\s+", " ", c[len("LL cache:"):]).strip() for c in caches if c.startswith("LL cache:")]
    print("| %s (%s) | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f |" % (
        level, ll[0] if ll else "?", per["Ir"], per["Dr"], per["Dw"], per["D1mr"] + per["D1mw"],
        per["DLmr"] + per["DLmw"], per["I1mr"], per["ILmr"]))
print("\nFirst level: %s." % "; ".join(re.sub(r"\s+", " ", c) for c in caches if not c.startswith("LL cache:")))


def by_function(path):
    """Each function's events (the summary's order) summed over its lines."""
    events, per, fn = None, collections.defaultdict(lambda: None), None
    with open(path, encoding="utf-8", errors="replace") as f:
        for text in f:
            if text.startswith("events:"):
                events = text.split()[1:]
            elif text.startswith("fn="):
                fn = text[3:].strip()
            elif text[:1].isdigit() and fn is not None:
                values = [int(v) for v in text.split()[1:]]
                values += [0] * (len(events) - len(values))
                per[fn] = values if per[fn] is None else [a + b for a, b in zip(per[fn], values)]
    return events, per


events, counted = by_function("%s/cachegrind.softcube.L2.%d.out" % (out, soft_steps))
_, setup = by_function("%s/cachegrind.softcube.L2.0.out" % out)
at = {e: i for i, e in enumerate(events)}
rows = []
for fn in set(counted) | set(setup):
    a = counted.get(fn) or [0] * len(events)
    b = setup.get(fn) or [0] * len(events)
    d = [(x - y) / soft_steps for x, y in zip(a, b)]
    rows.append((d[at["DLmr"]] + d[at["DLmw"]], d[at["Ir"]], fn))
rows.sort(reverse=True)
print("\n## softcube: cache misses a step (cachegrind, the first %d steps less none, 1 MiB 8-way L2 as the last level)\n"
      % soft_steps)
print("Last-level data misses %.1f k and instructions %.2f M a step.\n"
      % (sum(r[0] for r in rows) / 1e3, sum(r[1] for r in rows) / 1e6))
print("| last-level data misses a step | instructions a step | function |")
print("|---|---|---|")
for misses, ir, fn in rows[:10]:
    print("| %.1f k | %.2f M | `%s` |" % (misses / 1e3, ir / 1e6, short(fn).replace("|", "\\|")))
EOF
cat "$out/summary.md"
