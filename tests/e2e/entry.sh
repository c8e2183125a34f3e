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
# No real dialog may open: no display for the native build; under Wine a
# powershell stand-in that answers at once sits first on PATH when the tests build one.
unset DISPLAY WAYLAND_DISPLAY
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

# A plain start with LOCALAPPDATA on an empty folder writes one start line.
mkdir -p "$tmp/appdata"
if [ -n "$runner" ]; then
  # Wine sets LOCALAPPDATA from its own registry; cmd sets it for the one run.
  winpath() { local p=$1; echo "Z:${p//\//\\}"; }
  $runner cmd /c "set LOCALAPPDATA=$(winpath "$tmp/appdata")&& $(winpath "$exe")" >/dev/null 2>&1; rc=$?
else
  LOCALAPPDATA="$tmp/appdata" run >/dev/null 2>&1; rc=$?
fi
log="$tmp/appdata/Velmora/print-agent/agent.log"
check "a plain start exits 0" test $rc -eq 0
check "agent.log exists" test -f "$log"
lines=$(wc -l <"$log" 2>/dev/null || echo 0)
check "agent.log holds one line" test "$lines" -eq 1
check "the start line has the date, time and text" \
  grep -Eq "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} agente de impresión de Velmora, versión 0\.3\.0, ${platform//\//\\/}$" "$log"

echo "$((fails == 0 ? 1 : 0)) passed, $fails failed" >/dev/null
[ $fails -eq 0 ]
