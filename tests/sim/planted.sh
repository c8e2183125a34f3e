#!/usr/bin/env bash
# Puts back, one at a time, faults fixed in earlier rounds (tests/sim/planted/*.patch)
# and counts the seeds the simulator needs to find each: seeds 1, 2, … until the
# first that fails, at most MAX (default 40). Works on this checkout's sources
# and its release build, and leaves both as they were.
#
#   tests/sim/planted.sh [MAX] [PATCH...]
set -euo pipefail
cd "$(dirname "$0")/../.."
max=${1:-40}
shift || true
patches=("$@")
[ ${#patches[@]} -gt 0 ] || patches=(tests/sim/planted/*.patch)

if ! git diff --quiet -- src; then
  echo "src/ has changes of its own: commit or stash them first" >&2
  exit 2
fi
cmake --preset release >/dev/null
sim=build/release/tests/sim/velmora-sim
restore() { git checkout -q -- src; cmake --build --preset release --target velmora-sim -j"$(nproc)" >/dev/null; }
trap restore EXIT

for p in "${patches[@]}"; do
  git apply "$p"
  cmake --build --preset release --target velmora-sim -j"$(nproc)" >/dev/null
  found=""
  for seed in $(seq 1 "$max"); do
    if ! "$sim" --seed "$seed" --timeout 60 >/dev/null 2>"/tmp/planted-$$.err"; then
      found=$seed
      break
    fi
  done
  if [ -n "$found" ]; then
    echo "$(basename "$p" .patch): found by seed $found ($found seeds): $(grep -m1 FALLA "/tmp/planted-$$.err" | sed 's/^semilla [0-9]*: //')"
  else
    echo "$(basename "$p" .patch): not found in $max seeds"
  fi
  git checkout -q -- src
done
rm -f "/tmp/planted-$$.err"
