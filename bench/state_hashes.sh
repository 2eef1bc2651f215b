#!/usr/bin/env bash
# The captured state's hash after a number of steps of each benchmark scene on 0, 3 and 15 workers,
# for one build: two builds that should step bit for bit alike print the same table.
#   bench/state_hashes.sh BIN_DIR [STEPS]      (default 300 steps)
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
    echo "usage: $0 BIN_DIR [STEPS]" >&2
    exit 2
fi
driver="$1/tarvo_step_profile"
steps="${2:-300}"
if [[ ! -x "$driver" ]]; then
    echo "$0: no $driver (build the target tarvo_step_profile)" >&2
    exit 1
fi
for scene in free1000 stack10 pile250 softcube roddrape cloth arm heldarm arms64; do
    line="$scene"
    for workers in 0 3 15; do
        hash=$("$driver" "$scene" "$steps" 0 --workers "$workers" --hash | awk '/^state_hash/ {print $2}')
        line="$line $hash"
    done
    echo "$line"
done
