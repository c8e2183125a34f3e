#!/usr/bin/env bash
# Idle cost of the running agent: paired with the panel stand-in, which holds
# every poll (no jobs), for SECONDS seconds (default 120). Prints private memory
# (Private_Clean + Private_Dirty), proportional set size and resident size from
# /proc/PID/smaps_rollup at the end, and CPU as (user + system time) over the
# wall time of the window, for the agent natively and, with --windows, for the
# exe under Wine beside a minimal exe that only waits and one that has made the
# agent's Windows calls once (bench/idle_dlls_win.cpp), measured the same way.
#
#   bench/idle.sh [--windows] [--seconds N]
#
# Needs the release build (build/release) and, with --windows, the windows build
# (build/windows) and a Wine prefix (scripts/wine-run makes one). Runs inside
# the printing test environment so that the agent sees the two queues.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
windows=0 seconds=120
while [ $# -gt 0 ]; do
  case $1 in
    --windows) windows=1 ;;
    --seconds) seconds=$2; shift ;;
    *) echo "uso: $0 [--windows] [--seconds N]" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "${VELMORA_TESTENV:-}" ]; then
  exec "$top/scripts/testenv" run "$0" "$@" $([ $windows = 1 ] && echo --windows) --seconds "$seconds"
fi

sim=$top/build/release/tools/panel-sim/panel-sim
agent=$top/build/release/src/app/velmora-print-agent
exe=$top/build/windows/src/app/velmora-print-agent.exe
waiter=$top/build/windows/bench/idle_wait.exe
dlls=$top/build/windows/bench/idle_dlls.exe
tmp=$(mktemp -d)
pids=()
wpid="" mpid="" dpid=""
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null
  for p in $wpid $mpid $dpid; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

"$sim" serve --port 0 --record "$tmp/record.jsonl" >"$tmp/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'escuchando en' "$tmp/sim.out" 2>/dev/null && break; sleep 0.05; done
base=$(sed -n 's/.*escuchando en \(http[^ ]*\).*/\1/p' "$tmp/sim.out" | head -1)
export VELMORA_BASE_URL=$base
newcode() { curl -s -d '' "$base/admin/codes" | sed 's/.*"code":"\([^"]*\)".*/\1/'; }

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
mem_of() {  # private, pss, rss, private dirty in kB
  awk '/^Private_(Clean|Dirty):/ {p += $2} /^Private_Dirty:/ {d = $2} /^Pss:/ {s = $2} /^Rss:/ {r = $2}
       END {print p, s, r, d}' "/proc/$1/smaps_rollup"
}
# measure NAME PID...: one line for the pids together over the window.
declare -A c0
start_window() { for p in "$@"; do c0[$p]=$(cpu_ticks "$p"); done; t0=$(date +%s.%N); }
report() {
  local name=$1; shift
  local t1 cpu=0 priv=0 pss=0 rss=0 dirty=0
  t1=$(date +%s.%N)
  for p in "$@"; do
    cpu=$((cpu + $(cpu_ticks "$p") - c0[$p]))
    read -r a b c d < <(mem_of "$p")
    priv=$((priv + a)) pss=$((pss + b)) rss=$((rss + c)) dirty=$((dirty + d))
  done
  # Private counts clean file pages that no other process maps (the text of
  # libcurl, libcups...); "of it dirty" is what only this process can hold.
  awk -v n="$name" -v cpu="$cpu" -v hz="$ticks" -v t0="$t0" -v t1="$t1" -v p="$priv" -v s="$pss" -v r="$rss" \
    -v d="$dirty" \
    'BEGIN { printf "%-34s private %6.2f MB (of it dirty %5.2f MB)  PSS %6.2f MB  RSS %6.2f MB  CPU %.4f %% over %.0f s\n",
             n, p/1024, d/1024, s/1024, r/1024, 100 * cpu / hz / (t1 - t0), t1 - t0 }'
}
settle() { sleep 10; }  # start-up, pairing and the first polls are not idle

# Native: pair with -code, then a plain start.
mkdir -p "$tmp/native"
nenv=(env -u DISPLAY -u WAYLAND_DISPLAY LOCALAPPDATA="$tmp/native" HOME="$tmp" XDG_CONFIG_HOME="$tmp/xdg")
"${nenv[@]}" "$agent" -code "$(newcode)" >/dev/null
"${nenv[@]}" "$agent" 2>/dev/null &
native=$!
pids+=($native)

if [ $windows = 1 ]; then
  winpath() { local p=$1; echo "Z:${p//\//\\}"; }
  mkdir -p "$tmp/win"
  # A copy of its own: Wine hands the exe's process to init, so it is found by
  # this path, never another copy of the exe running on the machine.
  cp "$exe" "$tmp/velmora-print-agent.exe"
  exe=$tmp/velmora-print-agent.exe
  cat >"$tmp/run.bat" <<EOF
@echo off
set LOCALAPPDATA=$(winpath "$tmp/win")
$(winpath "$exe") %*
EOF
  "$top/scripts/wine-run" cmd /c "$(winpath "$tmp/run.bat")" -code "$(newcode)" >/dev/null 2>&1 || true
  "$top/scripts/wine-run" cmd /c "$(winpath "$tmp/run.bat")" >/dev/null 2>&1 &
  wagent=$!
  pids+=($wagent)
  "$top/scripts/wine-run" "$waiter" >/dev/null 2>&1 &
  wwaiter=$!
  pids+=($wwaiter)
  "$top/scripts/wine-run" "$dlls" "${base##*:}" >/dev/null 2>&1 &
  dpid=$!
  pids+=($dpid)
fi

settle
if [ $windows = 1 ]; then
  mpid=$wwaiter  # wine-run execs Wine, which runs the exe in that very process
  for _ in $(seq 60); do
    wpid=$(pgrep -f "$(winpath "$exe" | sed 's/[\\.]/\\&/g')" | while read -r p; do grep -qa 'cmd' "/proc/$p/cmdline" || echo "$p"; done | head -1 || true)
    [ -n "$wpid" ] && break
    sleep 1
  done
  [ -n "$wpid" ] || { echo "the exe under Wine did not start" >&2; exit 1; }
fi
start_window "$native" $wpid $mpid $dpid
sleep "$seconds"
echo "idle for ${seconds}s, paired, polls held by the stand-in ($(grep -c '"event":"poll"' "$tmp/record.jsonl") polls in all)"
report "agent (native, release)" "$native"
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
# By name: how many threads of each sequence (and the main one) there are.
names=$(cat /proc/"$native"/task/*/comm | sort | uniq -c | sed 's/^ *//' | paste -sd, -)
echo "threads of the native agent: $(threads "$native") ($names)"
if [ $windows = 1 ]; then
  report "agent exe under Wine" "$wpid"
  report "minimal waiting exe under Wine" "$mpid"
  report "waiting exe, agent's Windows calls" "$dpid"
  # Threads of the Wine process that runs the exe. Wine adds threads of its own
  # to every process (the minimal exe starts none, so its count is all Wine's);
  # the agent's own are the difference. The wineserver is a process apart.
  wt=$(threads "$wpid") mt=$(threads "$mpid")
  echo "threads of the exe under Wine: $wt (the minimal waiting exe: $mt, Wine's own; the agent's: $((wt - mt + 1)) with its main thread)"
  # Where the exe's private memory lies: the largest mappings, by file.
  echo "largest private mappings of the agent exe under Wine (kB):"
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "" ? "[anon]" : $6)} /^Private_(Clean|Dirty):/ {priv[name] += $2}
       END {for (n in priv) if (priv[n] > 0) printf "%8d  %s\n", priv[n], n}' "/proc/$wpid/smaps" | sort -rn | head -8
fi
