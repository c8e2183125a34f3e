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
# Authenticode. A stand-in osslsigncode records what it was given and appends a
# mark as its "signature"; the real one runs in the windows build's signing test.
fake=$tmp/fakebin
mkdir -p "$fake"
cat >"$fake/osslsigncode" <<'SH'
#!/usr/bin/env bash
log=$FAKE_LOG
printf '%s\n' "$@" >"$log.argv"
env >"$log.env"
while (($#)); do
  case $1 in
    -readpass) stat -c '%a' "$2" >"$log.passmode"; stat -c '%a' "$(dirname "$2")" >"$log.dirmode"
               cat "$2" >"$log.pass"; echo "$(dirname "$2")" >"$log.dir"; shift ;;
    -in) in=$2; shift ;;
    -out) out=$2; shift ;;
  esac
  shift
done
[[ -n ${FAKE_FAIL:-} ]] && { echo "Failed" ; exit 1; }
{ cat "$in"; printf 'FIRMA'; } >"$out"
echo Succeeded
SH
chmod +x "$fake/osslsigncode"
: >"$tmp/cert.p12"; : >"$tmp/cert.pem"; : >"$tmp/cert.key"
secret='una contraseña con espacios y $signos'
printf '%s\n' "$secret" >"$tmp/pass.txt"
export FAKE_LOG=$tmp/fake
sign() { PATH="$fake:$PATH" "$tool" sign --secret "$tmp/maker.key" --exe "$tmp/firmar.exe" --version 0.3.1 "$@"; }
printf 'MZ para firmar' >"$tmp/firmar.exe"

# Each way of giving the certificate: what osslsigncode was handed, and the
# manifest covers the signed bytes.
while IFS='|' read -r name vars flags certargs; do
  rm -rf "$tmp/pub" "$FAKE_LOG".*
  # shellcheck disable=SC2086
  env $vars PATH="$fake:$PATH" "$tool" sign --secret "$tmp/maker.key" --exe "$tmp/firmar.exe" --version 0.3.1 \
    --dir "$tmp/pub" $flags 2>"$tmp/err" || fail "$name: $(cat "$tmp/err")"
  grep -qx "velmora-release: ejecutable firmado con Authenticode" "$tmp/err" || fail "$name: $(cat "$tmp/err")"
  [[ $(cat "$tmp/pub/velmora-print-agent.exe") == "MZ para firmarFIRMA" ]] || fail "$name: publicado sin firmar"
  "$tool" verify --public "$pub" --manifest "$tmp/pub/velmora-print-agent.json" --exe "$tmp/pub/velmora-print-agent.exe" \
    >/dev/null || fail "$name: el manifiesto no cubre los bytes firmados"
  [[ $(paste -sd' ' "$FAKE_LOG.argv") == "sign $certargs -readpass $(cat "$FAKE_LOG.dir")/pass -h sha256 -n Velmora Print Agent -in $tmp/firmar.exe -out $(cat "$FAKE_LOG.dir")/velmora-print-agent.exe" ]] \
    || fail "$name: argumentos $(paste -sd' ' "$FAKE_LOG.argv")"
  [[ $(cat "$FAKE_LOG.pass") == "$secret" ]] || fail "$name: contraseña entregada '$(cat "$FAKE_LOG.pass")'"
  [[ $(cat "$FAKE_LOG.passmode") == 600 && $(cat "$FAKE_LOG.dirmode") == 700 ]] || fail "$name: permisos del archivo de la contraseña"
  ! grep -qF "$secret" "$FAKE_LOG.argv" "$FAKE_LOG.env" || fail "$name: la contraseña en argv o en el entorno"
  [[ ! -e $(cat "$FAKE_LOG.dir") ]] || fail "$name: quedó la carpeta temporal"
done <<EOF2
pfx por entorno|VELMORA_SIGN_PFX=$tmp/cert.p12 VELMORA_SIGN_PASSWORD_FILE=$tmp/pass.txt||-pkcs12 $tmp/cert.p12
cert y clave por opciones|VELMORA_SIGN_PASSWORD_FILE=$tmp/pass.txt|--cert $tmp/cert.pem --key $tmp/cert.key|-certs $tmp/cert.pem -key $tmp/cert.key
EOF2
# The password in the environment reaches osslsigncode only through the file.
rm -rf "$tmp/pub"
VELMORA_SIGN_PFX=$tmp/cert.p12 VELMORA_SIGN_PASSWORD=$secret sign --dir "$tmp/pub" 2>/dev/null || fail "contraseña por entorno"
[[ $(cat "$FAKE_LOG.pass") == "$secret" ]] || fail "contraseña por entorno: '$(cat "$FAKE_LOG.pass")'"
! grep -qF "$secret" "$FAKE_LOG.argv" "$FAKE_LOG.env" || fail "la contraseña del entorno pasó a osslsigncode"

# A timestamp server, when named, goes to osslsigncode as an RFC 3161 one.
rm -rf "$tmp/pub"
VELMORA_SIGN_PFX=$tmp/cert.p12 VELMORA_SIGN_TIMESTAMP=http://sello.example/tsa sign --dir "$tmp/pub" 2>/dev/null \
  || fail "con sello de tiempo"
grep -qx -- "-ts" "$FAKE_LOG.argv" && grep -qx "http://sello.example/tsa" "$FAKE_LOG.argv" \
  || fail "sello de tiempo: $(paste -sd' ' "$FAKE_LOG.argv")"

# Without a certificate: one line, and the release still works, unsigned.
rm -rf "$tmp/pub"
sign --dir "$tmp/pub" 2>"$tmp/err" || fail "sin certificado: $(cat "$tmp/err")"
[[ $(wc -l <"$tmp/err") == 1 ]] && grep -q "sin certificado de firma.*sin firmar" "$tmp/err" || fail "sin certificado: $(cat "$tmp/err")"
cmp -s "$tmp/firmar.exe" "$tmp/pub/velmora-print-agent.exe" || fail "sin certificado: ejecutable cambiado"

# Refusals: nothing is published, and each says why.
while IFS='|' read -r name vars flags message; do
  rm -rf "$tmp/pub"
  # shellcheck disable=SC2086
  if env PATH="$fake:$PATH" $vars "$tool" sign --secret "$tmp/maker.key" --exe "$tmp/firmar.exe" --version 0.3.1 \
      $flags 2>"$tmp/err"; then fail "$name: aceptado"; fi
  grep -q "$message" "$tmp/err" || fail "$name: $(cat "$tmp/err")"
  [[ ! -e $tmp/pub/velmora-print-agent.json && ! -e $tmp/pub/velmora-print-agent.exe ]] || fail "$name: publicó igual"
done <<EOF2
contraseña en argv|VELMORA_SIGN_PFX=$tmp/cert.p12|--dir $tmp/pub --password x|no va en la línea de comandos
pfx y cert a la vez|VELMORA_SIGN_PFX=$tmp/cert.p12 VELMORA_SIGN_CERT=$tmp/cert.pem VELMORA_SIGN_KEY=$tmp/cert.key|--dir $tmp/pub|no los dos
cert sin clave|VELMORA_SIGN_CERT=$tmp/cert.pem|--dir $tmp/pub|VELMORA_SIGN_CERT y VELMORA_SIGN_KEY juntos
archivo que no está|VELMORA_SIGN_PFX=$tmp/no.p12|--dir $tmp/pub|no existe el archivo de firma
firmado sin --dir|VELMORA_SIGN_PFX=$tmp/cert.p12|--manifest $tmp/m.json|hace falta --dir
osslsigncode falla|VELMORA_SIGN_PFX=$tmp/cert.p12 FAKE_FAIL=1|--dir $tmp/pub|osslsigncode no pudo firmar
sin osslsigncode|VELMORA_SIGN_PFX=$tmp/cert.p12 PATH=$tmp/nada|--dir $tmp/pub|no está osslsigncode
EOF2
echo "release_cli: bien"
