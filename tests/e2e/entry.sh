#!/usr/bin/env bash
# Whole-program checks of the entry point: the real executable, run natively or
# under Wine. Usage: entry.sh EXE PLATFORM [RUNNER]
set -u
exe=$1 platform=$2 runner=${3:-}
fails=0
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}
run() { $runner "$exe" "$@"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# No real dialog may open: no display for the native build. Under Wine the
# display stays: the first program that makes the prefix's desktop without one
# leaves a desktop that takes no windows, and every test after it gets it too.
if [ -z "$runner" ]; then unset DISPLAY WAYLAND_DISPLAY; fi
export HOME="$tmp/home" XDG_DATA_HOME="" LOCALAPPDATA=""
mkdir -p "$HOME"

want="Velmora Print Agent 0.3.0 ($platform)"
out=$(run -version 2>"$tmp/err" | tr -d '\r'); rc=$?
check "-version prints the version line" test "$out" = "$want" -a $rc -eq 0
out=$(run -version -code ABCDEF 2>/dev/null | tr -d '\r'); rc=$?
check "-version wins over -code" test "$out" = "$want" -a $rc -eq 0

run -nope >/dev/null 2>"$tmp/err"; rc=$?
check "an undefined option exits 2" test $rc -eq 2
check "the usage names -code" grep -q -- "-code" "$tmp/err"
run -h >/dev/null 2>&1; rc=$?
check "-h exits 0" test $rc -eq 0

# A plain start with LOCALAPPDATA on an empty folder starts with one start line
# (the agent then runs: it is stopped here; its life is the whole-agent test's).
mkdir -p "$tmp/appdata"
log="$tmp/appdata/Velmora/print-agent/agent.log"
export VELMORA_BASE_URL=http://127.0.0.1:9
if [ -n "$runner" ]; then
  # Wine sets LOCALAPPDATA from its own registry; cmd sets it for the one run.
  winpath() { local p=$1; echo "Z:${p//\//\\}"; }
  $runner cmd /c "set LOCALAPPDATA=$(winpath "$tmp/appdata")&& $(winpath "$exe")" >/dev/null 2>&1 &
else
  LOCALAPPDATA="$tmp/appdata" XDG_CONFIG_HOME="$tmp/xdg" "$exe" >/dev/null 2>&1 &
fi
pid=$!
for _ in $(seq 300); do [ -s "$log" ] && break; sleep 0.1; done
check "agent.log exists" test -f "$log"
check "the first line has the date, time and text" \
  grep -Eq "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} agente de impresión de Velmora, versión 0\.3\.0, ${platform//\//\\/}$" <(head -1 "$log")
if [ -n "$runner" ]; then
  pkill -KILL -f "$(winpath "$exe" | sed 's/\\/\\\\/g')" 2>/dev/null
  kill -KILL $pid 2>/dev/null
  wait $pid 2>/dev/null
else
  kill -TERM $pid
  wait $pid; rc=$?
  check "SIGTERM ends a plain start with status 0" test $rc -eq 0
fi

echo "$((fails == 0 ? 1 : 0)) passed, $fails failed" >/dev/null
[ $fails -eq 0 ]
