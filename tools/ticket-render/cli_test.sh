#!/usr/bin/env bash
# The renderer as the demo calls it: one file in, one PNG out, the count of
# unknown commands on standard output; wrong use and unreadable input fail.
set -euo pipefail
render=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FALLO: $*" >&2; exit 1; }

# ESC @, a line, a command no printer has (ESC z), a line, GS V 66 0.
printf '\x1b@Mesa 4\n\x1bz1 Tortilla\n\x1dVB\x00' >"$tmp/in.bin"

out=$("$render" --width 58 "$tmp/in.bin" "$tmp/t58.png" 2>"$tmp/err")
[[ $out == "comandos desconocidos: 1" ]] || fail "salida: $out"
grep -q 'comando desconocido ESC z en el byte 9' "$tmp/err" || fail "stderr: $(cat "$tmp/err")"
python3 - "$tmp/t58.png" 384 <<'PY' || fail "PNG de 58 mm"
import struct, sys
b = open(sys.argv[1], 'rb').read()
assert b[:8] == b'\x89PNG\r\n\x1a\n', 'firma'
w, h = struct.unpack('>II', b[16:24])
assert w == int(sys.argv[2]) and h == 30 + 30 + 1, (w, h)
PY
"$render" "$tmp/in.bin" "$tmp/t80.png" >/dev/null 2>&1 || fail "80 mm por omisión"
python3 -c 'import struct,sys; b=open(sys.argv[1],"rb").read(); assert struct.unpack(">I", b[16:20])[0] == 576' \
  "$tmp/t80.png" || fail "ancho por omisión"

# --text: the same ticket as UTF-8 lines, code pages applied; the cut shown.
printf '\x1b@\x1bt\x02Mesa 4: \xa5oquis\n\x1bp\x00\x19\xfa\x1dVB\x00' >"$tmp/t.bin"
out=$("$render" --text "$tmp/t.txt" "$tmp/t.bin" "$tmp/t.png" 2>"$tmp/err")
[[ $out == "comandos desconocidos: 0" ]] || fail "salida con --text: $out"
[[ $(cat "$tmp/t.txt") == $'Mesa 4: Ñoquis\n--- corte ---' ]] || fail "texto: $(cat "$tmp/t.txt")"
grep -q '1 comandos conocidos sin efecto' "$tmp/err" || fail "stderr sin el cajón contado: $(cat "$tmp/err")"

set +e
"$render" --text 2>/dev/null; [[ $? == 2 ]] || fail "--text sin archivo debe salir con 2"
"$render" --width 76 "$tmp/in.bin" "$tmp/x.png" 2>/dev/null; [[ $? == 2 ]] || fail "--width 76 debe salir con 2"
"$render" "$tmp/in.bin" 2>/dev/null; [[ $? == 2 ]] || fail "sin salida debe salir con 2"
"$render" "$tmp/no-existe.bin" "$tmp/x.png" 2>"$tmp/err"; [[ $? == 1 ]] || fail "entrada ausente debe salir con 1"
grep -q 'no-existe.bin' "$tmp/err" || fail "el error no nombra la entrada: $(cat "$tmp/err")"
"$render" "$tmp/in.bin" "$tmp/no-dir/x.png" 2>/dev/null; [[ $? == 1 ]] || fail "carpeta ausente debe salir con 1"
[[ ! -e "$tmp/x.png" ]] || fail "quedó un PNG tras un error"
echo ok
