#!/usr/bin/env bash
# The release as a maker publishes it, signed with Authenticode by a throwaway
# authority made here: velmora-release signs the exe before the manifest,
# osslsigncode verifies the signature against that authority and refuses a
# copy with one byte changed, the signed exe keeps its version record and
# manifest under Wine, a release without a certificate still goes out,
# unsigned, and one whose version record names another version does not. It leaves in OUT the signed copies that the whole-agent tests run:
#   OUT/agent/velmora-print-agent.exe    the agent (e2e_agent)
#   OUT/testkey/velmora-print-agent.exe  the update test's 0.3.0 (e2e_update)
#   OUT/ca/                              the certificate with which e2e_update publishes
#
#   signing.sh RELEASE_TOOL KEY_DIR AGENT_EXE TESTKEY_EXE RESOURCES_TEST RUNNER OUT
set -euo pipefail
tool=$1 keydir=$2 agent=$3 testkey=$4 resources=$5 runner=$6 out=$7
started=$SECONDS
unset VELMORA_SIGN_PFX VELMORA_SIGN_CERT VELMORA_SIGN_KEY VELMORA_SIGN_PASSWORD VELMORA_SIGN_PASSWORD_FILE \
  VELMORA_SIGN_TIMESTAMP
fail() { echo "FALLO: $*" >&2; exit 1; }
pub=$(cat "$keydir/test.pub")

rm -rf "$out"
mkdir -p "$out"
ca=$out/ca
(umask 077 && mkdir "$ca")

# The authority and a code-signing certificate under it, valid for two days.
cat >"$ca/leaf.ext" <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca/ca.key" -out "$ca/ca.pem" -days 2 \
  -subj "/CN=Autoridad de prueba de Velmora" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl rand -hex 24 >"$ca/pass"
openssl req -new -newkey rsa:2048 -keyout "$ca/leaf.key" -passout "file:$ca/pass" -out "$ca/leaf.csr" \
  -subj "/C=AR/O=Velmora/CN=Velmora" 2>/dev/null
openssl x509 -req -in "$ca/leaf.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -days 2 \
  -extfile "$ca/leaf.ext" -out "$ca/leaf.pem" 2>/dev/null
cat "$ca/leaf.pem" "$ca/ca.pem" >"$ca/chain.pem"
# One file for both passwords would be read as two lines, one each.
cp "$ca/pass" "$ca/pass.in"
openssl pkcs12 -export -inkey "$ca/leaf.key" -passin "file:$ca/pass.in" -in "$ca/leaf.pem" -certfile "$ca/ca.pem" \
  -passout "file:$ca/pass" -out "$ca/leaf.p12"
rm "$ca/pass.in"
# Another authority, which never signed anything here.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca/other.key" -out "$ca/other.pem" -days 2 \
  -subj "/CN=Otra autoridad" 2>/dev/null

release() {  # release EXE DIR [VAR=PATH...]: velmora-release sign as the maker runs it
  local exe=$1 dir=$2
  shift 2
  env "$@" "$tool" sign --secret "$keydir/test.key" --exe "$exe" --version 0.3.0 --dir "$dir"
}
verify() { osslsigncode verify -CAfile "$2" -in "$1"; }

# An exe whose version record names another version is not published: every
# agent would install it and roll it back.
if "$tool" sign --secret "$keydir/test.key" --exe "$agent" --version 0.3.1 --dir "$out/wrong" 2>"$out/err"; then
  fail "publicó como 0.3.1 un ejecutable 0.3.0"
fi
grep -q "es la versión 0.3.0 según sus recursos, no 0.3.1" "$out/err" || fail "otra versión: $(cat "$out/err")"
[[ ! -e $out/wrong ]] || fail "otra versión: publicó igual"

# A release without a certificate: one line, and it goes out unsigned.
release "$agent" "$out/unsigned" 2>"$out/err" || fail "sin certificado: $(cat "$out/err")"
[[ $(wc -l <"$out/err") == 1 ]] || fail "sin certificado, más de una línea: $(cat "$out/err")"
grep -q "sin certificado de firma" "$out/err" || fail "sin certificado: $(cat "$out/err")"
cmp -s "$agent" "$out/unsigned/velmora-print-agent.exe" || fail "sin certificado: el ejecutable cambió"
if verify "$out/unsigned/velmora-print-agent.exe" "$ca/ca.pem" >"$out/v" 2>&1; then fail "sin certificado y firmado"; fi

# Signed from the PKCS#12, its password in a file.
signed=$out/agent/velmora-print-agent.exe
release "$agent" "$out/agent" VELMORA_SIGN_PFX="$ca/leaf.p12" VELMORA_SIGN_PASSWORD_FILE="$ca/pass" 2>"$out/err" \
  || fail "firmar: $(cat "$out/err")"
"$tool" verify --public "$pub" --manifest "$out/agent/velmora-print-agent.json" --exe "$signed" >/dev/null \
  || fail "el manifiesto no cubre el ejecutable firmado"
verify "$signed" "$ca/ca.pem" >"$out/verify.txt" 2>&1 || fail "la firma no verifica: $(cat "$out/verify.txt")"
# Loose where osslsigncode's versions lay the report out differently.
for pattern in "Signature verification: ok" "O=Velmora" "Velmora Print Agent" "digest algorithm *: *SHA256"; do
  grep -qiE "$pattern" "$out/verify.txt" || fail "falta \"$pattern\": $(cat "$out/verify.txt")"
done
echo "figure: $(stat -c %s "$agent") bytes unsigned, $(stat -c %s "$signed") bytes signed"
echo "--- osslsigncode verify -CAfile ca.pem -in velmora-print-agent.exe"
grep -vE "^\s*$" "$out/verify.txt"
if verify "$signed" "$ca/other.pem" >"$out/v" 2>&1; then fail "verificó contra otra autoridad"; fi

# One byte changed after signing, in the middle of the code: the signature and
# the manifest both refuse it.
cp "$signed" "$out/tampered.exe"
at=$(($(stat -c %s "$signed") / 2))
python3 - "$out/tampered.exe" "$at" <<'EOF'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2]))
    b = f.read(1)[0]
    f.seek(int(sys.argv[2]))
    f.write(bytes([b ^ 1]))
EOF
cmp -s "$signed" "$out/tampered.exe" && fail "no se cambió el byte"
if verify "$out/tampered.exe" "$ca/ca.pem" >"$out/tampered.txt" 2>&1; then fail "verificó con un byte cambiado"; fi
grep -qi "mismatch" "$out/tampered.txt" || fail "byte cambiado: $(cat "$out/tampered.txt")"
if "$tool" verify --public "$pub" --manifest "$out/agent/velmora-print-agent.json" --exe "$out/tampered.exe" \
   >/dev/null 2>&1; then fail "el manifiesto aceptó el byte cambiado"; fi
echo "--- byte $at flipped: osslsigncode verify exits non-zero"
grep -E "message digest|MISMATCH|^Failed" "$out/tampered.txt"

# The version record and the manifest of the signed exe, read as Windows reads them.
VELMORA_EXE_UNDER_TEST=$signed "$runner" "$resources" --gtest_color=no --gtest_brief=1 >"$out/res.txt" 2>&1 \
  || fail "recursos del ejecutable firmado: $(cat "$out/res.txt")"
grep -qE "\[  PASSED  \] [1-9][0-9]* tests?\." "$out/res.txt" || fail "recursos: $(cat "$out/res.txt")"

# The update test's first version, signed from the certificate and its key.
# The password this time from the environment, exported: never on a command line.
(
  VELMORA_SIGN_PASSWORD=$(cat "$ca/pass")
  export VELMORA_SIGN_PASSWORD
  release "$testkey" "$out/testkey" VELMORA_SIGN_CERT="$ca/chain.pem" VELMORA_SIGN_KEY="$ca/leaf.key"
) 2>"$out/err" || fail "firmar la copia del update: $(cat "$out/err")"
verify "$out/testkey/velmora-print-agent.exe" "$ca/ca.pem" >"$out/v" 2>&1 || fail "copia del update: $(cat "$out/v")"

rm -rf "$out/unsigned" "$out/tampered.exe" "$out/err" "$out/v"
echo "figure: signing check took $((SECONDS - started)) s"
echo "release_signing: bien"
