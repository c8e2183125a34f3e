#!/usr/bin/env bash
# The stand-in as a user meets it: one command starts it, curl pairs and polls,
# the command-line client queues a job, issues a code and revokes the agent.
set -euo pipefail
sim=$1
tmp=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
fail() { echo "FALLO: $*" >&2; exit 1; }

mkdir "$tmp/d"
echo '{"version":"9.9.9"}' >"$tmp/d/velmora-print-agent.json"
"$sim" serve --port 0 --dir "$tmp/d" --record "$tmp/rec.jsonl" >"$tmp/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q '^código de vinculación: ' "$tmp/out" && break; sleep 0.05; done
url=$(sed -n 's/^panel-sim escuchando en //p' "$tmp/out")
code=$(sed -n 's/^código de vinculación: //p' "$tmp/out")
port=${url##*:}
[[ -n $url && $code =~ ^[ABCDEFGHJKMNPQRSTUVWXYZ2-9]{6}$ ]] || fail "arranque: $(cat "$tmp/out")"

pair() { curl -s -o "$tmp/body" -w '%{http_code}' -H 'Content-Type: application/json' \
  -d "{\"code\":\"$1\",\"hostname\":\"caja\",\"os\":\"linux/amd64\",\"version\":\"0.3.0\"}" "$url/api/pos/v1/print-agent/pair"; }
[[ $(pair "$code") == 200 ]] || fail "pair: $(cat "$tmp/body")"
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["agentToken"])' "$tmp/body")
agent=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["agentId"])' "$tmp/body")
[[ $(pair "$code") == 422 ]] || fail "un código usado dos veces"
grep -q '"message"' "$tmp/body" || fail "422 sin message"

poll() { curl -s -o "$tmp/body" -w '%{http_code}' -H 'Content-Type: application/json' -H "Authorization: Bearer $1" \
  -d "{\"version\":\"0.3.0\",\"queues\":[\"Cocina\"],\"results\":[],\"wait_ms\":$2,\"printers\":[]}" "$url/api/pos/v1/print-agent/poll"; }
start=$(date +%s%N)
[[ $(poll "$token" 500) == 200 ]] || fail "poll"
(( ($(date +%s%N) - start) / 1000000 >= 450 )) || fail "el poll sin trabajos no esperó"
grep -q '"long_poll":true' "$tmp/body" || fail "long_poll: $(cat "$tmp/body")"

"$sim" job --port "$port" --queue Cocina --bytes 'Mesa 4\n\x1dV\x00' >/dev/null || fail "job"
[[ $(poll "$token" 20000) == 200 ]] || fail "poll con trabajo"
payload=$(python3 -c 'import json,sys; j=json.load(open(sys.argv[1]))["jobs"]; print(j[0]["queue"], j[0]["payload"])' "$tmp/body")
[[ $payload == "Cocina TWVzYSA0Ch1WAA==" ]] || fail "trabajo: $payload"
grep -q '"event":"poll"' "$tmp/rec.jsonl" || fail "registro sin polls"

code2=$("$sim" code --port "$port" | python3 -c 'import json,sys; print(json.load(sys.stdin)["code"])')
[[ $(pair "$code2") == 200 ]] || fail "código nuevo"
[[ $(curl -s "$url/descargas/velmora-print-agent.json") == '{"version":"9.9.9"}' ]] || fail "descargas"
[[ $(curl -s -o /dev/null -w '%{http_code}' --path-as-is "$url/descargas/../rec.jsonl") == 404 ]] || fail "salida de la carpeta"

"$sim" revoke --port "$port" --agent "$agent" >/dev/null || fail "revoke"
[[ $(poll "$token" 0) == 401 ]] || fail "token revocado"
echo "panel-sim: todo bien"
