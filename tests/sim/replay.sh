#!/usr/bin/env bash
# The same seed gives the same run, byte for byte: one simulated day of a seed
# twice, with every turn of every thread in the trace, compared by hash.
set -euo pipefail
sim=$1
seed=${2:-3}
a=$("$sim" --seed "$seed" --days 1 --trace 2>&1 | sha256sum)
b=$("$sim" --seed "$seed" --days 1 --trace 2>&1 | sha256sum)
if [ "$a" != "$b" ]; then
  echo "seed $seed gave two different traces" >&2
  exit 1
fi
echo "seed $seed: the same trace twice ($(cut -c1-16 <<<"$a"))"
