#!/usr/bin/env bash
# The release tool as a maker uses it: a key pair, a signed release in a
# downloads folder, the check before publishing, and the refusals.
set -euo pipefail
tool=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FALLO: $*" >&2; exit 1; }

pub=$("$tool" keygen --secret "$tmp/maker.key")
[[ ${#pub} == 44 ]] || fail "clave pública de ${#pub} caracteres: $pub"
[[ $(stat -c %a "$tmp/maker.key") == 600 ]] || fail "permisos de la clave privada"
[[ $("$tool" pubkey --secret "$tmp/maker.key") == "$pub" ]] || fail "pubkey"
if "$tool" keygen --secret "$tmp/maker.key" 2>/dev/null; then fail "pisó una clave existente"; fi

mkdir -p "$tmp/repo/.git"
if "$tool" keygen --secret "$tmp/repo/sub/k" 2>"$tmp/err"; then fail "clave dentro de un repositorio"; fi
grep -q "dentro del repositorio" "$tmp/err" || fail "mensaje: $(cat "$tmp/err")"

printf 'MZ un ejecutable de prueba' >"$tmp/agente.exe"
"$tool" sign --secret "$tmp/maker.key" --exe "$tmp/agente.exe" --version 0.3.1 --dir "$tmp/descargas"
cmp "$tmp/agente.exe" "$tmp/descargas/velmora-print-agent.exe" || fail "ejecutable publicado"
m="$tmp/descargas/velmora-print-agent.json"
python3 - "$m" "$tmp/agente.exe" <<'PY' || fail "manifiesto: $(cat "$m")"
import hashlib, json, sys
m = json.load(open(sys.argv[1]))
data = open(sys.argv[2], "rb").read()
assert list(m) == ["version", "sha256", "size", "signature"], m
assert m["version"] == "0.3.1" and m["size"] == len(data) and m["sha256"] == hashlib.sha256(data).hexdigest(), m
PY
"$tool" verify --public "$pub" --manifest "$m" --exe "$tmp/agente.exe" >/dev/null || fail "verify"

other=$("$tool" keygen --secret "$tmp/otra.key")
if "$tool" verify --public "$other" --manifest "$m" 2>"$tmp/err"; then fail "otra clave"; fi
grep -q "la firma del manifiesto no es de Velmora" "$tmp/err" || fail "mensaje: $(cat "$tmp/err")"
printf 'X' >>"$tmp/agente.exe"
if "$tool" verify --public "$pub" --manifest "$m" --exe "$tmp/agente.exe" 2>/dev/null; then fail "ejecutable cambiado"; fi
sed 's/0\.3\.1/0.3.9/' "$m" >"$tmp/m2"
if "$tool" verify --public "$pub" --manifest "$tmp/m2" 2>/dev/null; then fail "versión cambiada"; fi
if "$tool" sign --secret "$tmp/maker.key" --exe "$tmp/agente.exe" --version v0.3.1 2>/dev/null; then fail "versión no X.Y.Z"; fi
: >"$tmp/vacio"
if "$tool" sign --secret "$tmp/maker.key" --exe "$tmp/vacio" --version 0.3.1 2>/dev/null; then fail "ejecutable vacío"; fi
echo "release_cli: bien"
