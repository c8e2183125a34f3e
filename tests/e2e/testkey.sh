#!/usr/bin/env bash
# A throwaway Ed25519 key pair for the update tests, made in the build folder
# (never in the repository): OUT/test.key in velmora-release's format and
# OUT/public_key_e2e.cpp, which a test build of the agent links in place of the
# built-in key.   testkey.sh OUT
set -euo pipefail
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl genpkey -algorithm ed25519 -outform DER -out "$tmp/key.der" 2>/dev/null
openssl pkey -inform DER -in "$tmp/key.der" -pubout -outform DER -out "$tmp/pub.der" 2>/dev/null
tail -c 32 "$tmp/key.der" >"$tmp/seed"
tail -c 32 "$tmp/pub.der" >"$tmp/pub"
( umask 077; cat "$tmp/seed" "$tmp/pub" | base64 -w0 >"$out/test.key"; echo >>"$out/test.key" )
pub=$(base64 -w0 <"$tmp/pub")
cat >"$out/public_key_e2e.cpp" <<CPP
// Made by tests/e2e/testkey.sh for the update tests only.
namespace velmora::update {
extern const char kBuiltInPublicKey[];
const char kBuiltInPublicKey[] = "$pub";
}  // namespace velmora::update
CPP
echo "$pub" >"$out/test.pub"
