#!/usr/bin/env bash
# The performance sheet in one go: latency of a single job and a burst of 200
# through the whole agent, natively and (with --windows) the exe under Wine,
# beside `lp -o raw` and the floor (bench/floor.cpp) in the same run; start-up
# to the first poll, with and without a 100,000-line journal; sizes; the
# journal's cost per job and replay time (velmora_bench); idle cost
# (bench/idle.sh). Prints the tables that bench/README.md carries.
#
#   bench/sheet.sh [--short] [--windows]
#
# Needs the release build (agent, panel-sim, velmora_floor, velmora_bench) and,
# with --windows, the windows build's exe and idle_wait.exe and a Wine prefix.
# --short takes fewer samples and a 20 s idle window (a minute or two in all);
# the full run takes about ten minutes (30 singles, 2 bursts, 60 s idle).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VELMORA_TESTENV:-}" ]; then
  exec "$top/scripts/testenv" run "$0" "$@"
fi
exec /usr/bin/python3 "$top/bench/sheet.py" "$@"
