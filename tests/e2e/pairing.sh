#!/usr/bin/env bash
# Whole-system checks of pairing from the command line: the real executable
# (natively or under Wine) against the panel stand-in.
# Usage: pairing.sh EXE PANEL_SIM [RUNNER STANDIN_DIR]
set -u
exe=$1 sim=$2 runner=${3:-} standin=${4:-}
fails=0
check() {
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails + 1)); fi
}

tmp=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [ -n "$runner" ] && $runner reg delete 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v VelmoraPrintAgent /f >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
# No real dialog may open: no display for the native build. Under Wine the
# display stays (the stand-in answers the boxes): a program that makes the
# prefix's desktop without one leaves a desktop that takes no windows, and every
# test after it gets it too.
if [ -z "$runner" ]; then unset DISPLAY WAYLAND_DISPLAY; fi

"$sim" serve --port 0 --code ABCDEF --record "$tmp/record.jsonl" >"$tmp/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q 'escuchando en' "$tmp/sim.out" 2>/dev/null && break; sleep 0.05; done
base_url=$(sed -n 's/.*escuchando en \(http[^ ]*\).*/\1/p' "$tmp/sim.out" | head -1)
check "the stand-in started" test -n "$base_url"
export VELMORA_BASE_URL="$base_url"

appdata="$tmp/appdata"
mkdir -p "$appdata" "$tmp/home"
cfg="$appdata/Velmora/print-agent/config.json"

winpath() { local p=$1; echo "Z:${p//\//\\}"; }
# agent [--no-appdata] ARGS...: runs the agent with LOCALAPPDATA on $appdata (or unset).
agent() {
  local la="$appdata"
  if [ "$1" = "--no-appdata" ]; then la=""; shift; fi
  if [ -n "$runner" ]; then
    # Wine sets LOCALAPPDATA from its own registry; a batch file sets it for one run
    # and puts the powershell stand-in first on PATH so that message boxes return at once.
    {
      echo "@echo off"
      if [ -n "$la" ]; then echo "set LOCALAPPDATA=$(winpath "$la")"; else echo "set LOCALAPPDATA="; fi
      echo "set PATH=$(winpath "$standin");%PATH%"
      echo "$(winpath "$exe") %*"
      echo "exit /b %ERRORLEVEL%"
    } >"$tmp/run.bat"
    $runner cmd /c "$(winpath "$tmp/run.bat")" "$@"
  else
    if [ -n "$la" ]; then
      LOCALAPPDATA="$la" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/xdg" "$exe" "$@"
    else
      env -u LOCALAPPDATA -u XDG_DATA_HOME -u HOME XDG_CONFIG_HOME="$tmp/xdg" "$exe" "$@"
    fi
  fi
}
pairings() { grep -c '"event":"pair"' "$tmp/record.jsonl" 2>/dev/null || true; }

# An invalid code: status 2, nothing sent, nothing written.
agent -code ABC >"$tmp/out" 2>"$tmp/err"; rc=$?
check "ABC exits 2" test $rc -eq 2
check "ABC gets the six-characters message" grep -q "El código tiene seis caracteres. Revisá que no te falte ni te sobre ninguno." "$tmp/err"
check "ABC sends nothing" test "$(pairings)" = "0"
check "ABC writes no configuration" test ! -e "$cfg"

# No agent folder: status 1 with the configuration message.
agent --no-appdata -code ABCDEF >"$tmp/out" 2>"$tmp/err"; rc=$?
check "no LOCALAPPDATA exits 1" test $rc -eq 1
check "no LOCALAPPDATA names the problem" grep -q "No se pudo leer la configuración: LOCALAPPDATA no está definido: no sé dónde guardar la configuración" "$tmp/err"

# A refused code: status 1 with the server's message; the configuration stays as it was.
mkdir -p "$(dirname "$cfg")"
printf '{"baseUrl":"%s","agentToken":"","tenantSlug":"anterior"}\n' "$base_url" >"$cfg"
before=$(cat "$cfg")
agent -code ZZZZZZ >"$tmp/out" 2>"$tmp/err"; rc=$?
check "a refused code exits 1" test $rc -eq 1
check "a refused code shows the server's message" grep -q "^No se pudo vincular: El código no es válido" "$tmp/err"
check "a refused code leaves the configuration untouched" test "$(cat "$cfg")" = "$before"
rm -f "$cfg"

# The stand-in's code, typed loosely: paired, saved, autostart registered.
agent -code " ab-cd ef " >"$tmp/out" 2>"$tmp/err"; rc=$?
check "the code pairs (exit 0)" test $rc -eq 0
check "the success text is printed" grep -q 'Listo. Esta PC quedó vinculada al local "local-de-prueba".' "$tmp/out"
check "config.json is written" test -f "$cfg"
check "config.json keeps the base URL in force" grep -q "\"baseUrl\": \"$base_url\"" "$cfg"
check "config.json names the venue" grep -q '"tenantSlug": "local-de-prueba"' "$cfg"
token=$(sed -n 's/.*"agentToken": "\(.*\)".*/\1/p' "$cfg")
opaque() { [ ${#token} -ge 64 ] && printf '%s' "$token" | base64 -d >/dev/null 2>&1; }
check "the stored token is protected (base64 of an opaque blob)" opaque
check "the server saw the pairing with the code" grep -q '"code":"ABCDEF","ok":true' "$tmp/record.jsonl"
if [ -n "$runner" ]; then
  $runner reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v VelmoraPrintAgent >"$tmp/reg" 2>&1
  check "autostart is registered" grep -q 'velmora-print-agent.exe' "$tmp/reg"
else
  check "autostart is registered" grep -q "^Exec=.*velmora-print-agent" "$tmp/xdg/autostart/velmora-print-agent.desktop"
fi

[ $fails -eq 0 ]
