#!/usr/bin/env python3
"""Where the agent token goes: the real executable (natively, or the windows
exe under Wine) paired with -code against the panel stand-in, behind a small
proxy that records every request the agent sends.

    token_secrecy.py EXE PANEL_SIM [RUNNER TRAYCLICK]

The token may travel only in the Authorization header of the polls: never in
any other header, path or body, never in agent.log or the agent's standard
error, never in any file of the agent folder (config.json holds it protected),
and never in a process's command line while the agent pairs, prints, is
revoked and quits.
"""

import base64
import http.client
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import systest  # noqa: E402
from systest import check, wait_for  # noqa: E402

exe, sim = sys.argv[1], sys.argv[2]
runner = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
trayclick = sys.argv[4] if len(sys.argv) > 4 else ""
tmp = tempfile.mkdtemp(prefix="velmora-token-")
# The agent folder's path holds what a shell would run or split (cmd.exe's own
# characters only natively: the batch file that starts the exe sets it).
appdata = os.path.join(tmp, "Datos $(touch pwned) `touch pwned` 'q' ;" + ("" if runner else ' & "x" | y'))
folder = os.path.join(appdata, "Velmora", "print-agent")
log = os.path.join(folder, "agent.log")
bindir = os.path.join(tmp, "bin")
for d in (appdata, bindir, os.path.join(tmp, "home")):
    os.makedirs(d)

testenv = os.environ.get("VELMORA_TESTENV")
if not testenv:
    print("no printing test environment (scripts/testenv; CTest starts it)")
    sys.exit(1)
with open(os.path.join(testenv, "env")) as f:
    env_vars = dict(line.strip().split("=", 1) for line in f if "=" in line)
printer = env_vars["VELMORA_PRINTER_Cocina"]

sim_out = open(os.path.join(tmp, "sim.out"), "w+")
sim_proc = subprocess.Popen([sim, "serve", "--port", "0", "--code", "ABCDEF", "--record",
                             os.path.join(tmp, "record.jsonl")], stdout=sim_out, stderr=subprocess.STDOUT)


def sim_url():
    sim_out.seek(0)
    m = re.search(r"escuchando en (http://\S+)", sim_out.read())
    return m.group(1) if m else None


# Every request of the agent, as it arrived: method, target, headers, body;
# and every answer's body.
seen = []
seen_mu = threading.Lock()


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.forward()

    def do_GET(self):
        self.forward()

    def forward(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        u = urllib.parse.urlsplit(upstream)
        conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
        conn.request(self.command, self.path, body=body, headers=headers)
        resp = conn.getresponse()
        answer = resp.read()
        with seen_mu:
            seen.append({"method": self.command, "target": self.path, "headers": list(self.headers.items()),
                         "body": body, "answer": answer})
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in ("content-length", "connection", "transfer-encoding"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)
        conn.close()

    def log_message(self, *args):
        pass


# Command lines of every process, sampled until the end.
cmdlines = set()
sampling = True


def sample():
    while sampling:
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        cmdlines.add(f.read())
                except OSError:
                    pass
        time.sleep(0.05)


def win_path(p):
    return "Z:" + p.replace("/", "\\")


def command(*args):
    if not runner:
        return [exe, *args]
    bat = os.path.join(tmp, "run.bat")
    with open(bat, "w") as f:
        f.write("@echo off\r\n")
        f.write(f"set LOCALAPPDATA={win_path(appdata)}\r\n")
        f.write(f"{win_path(exe)} %*\r\n")
        f.write("exit /b %ERRORLEVEL%\r\n")
    return [runner, "cmd", "/c", win_path(bat), *args]


def agent_env():
    e = dict(os.environ, VELMORA_BASE_URL=base, HOME=os.path.join(tmp, "home"),
             XDG_CONFIG_HOME=os.path.join(tmp, "xdg"))
    e.pop("XDG_DATA_HOME", None)
    if not runner:
        e["LOCALAPPDATA"] = appdata
        e["PATH"] = bindir + ":" + e.get("PATH", "")
        e["DISPLAY"] = ":4242"  # only read to decide that dialogs can be shown
    return e


def post(url):
    req = urllib.request.Request(url, data=b"", method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"{}")


def log_text():
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def printed():
    with open(printer, "rb") as f:
        return f.read()


# Dialogs natively: a stand-in that closes every box at once.
with open(os.path.join(bindir, "zenity"), "w") as f:
    f.write("#!/bin/sh\nexit 0\n")
os.chmod(os.path.join(bindir, "zenity"), 0o755)

agent = None
server = None
try:
    if not check("the stand-in started", wait_for(lambda: sim_url() is not None, 10)):
        sys.exit(1)
    upstream = sim_url()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    threading.Thread(target=sample, daemon=True).start()

    pairing = subprocess.run(command("-code", "ABCDEF"), env=agent_env(), capture_output=True, timeout=120)
    check("-code pairs", pairing.returncode == 0, pairing.stderr.decode(errors="replace"))
    pair_answers = [json.loads(r["answer"]) for r in seen if r["target"].endswith("/print-agent/pair")]
    token = pair_answers[0].get("agentToken", "") if pair_answers else ""
    if not check("the server handed out a token", len(token) >= 16):
        sys.exit(1)

    before = len(printed())
    data = b"\x1b@MESA 7\nFlan\n\x1dVB\x00"
    req = urllib.request.Request(f"{upstream}/admin/jobs?queue=Cocina", data=data, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        job = json.loads(r.read())["id"]
    agent = subprocess.Popen(command(), env=agent_env(), stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(tmp, "agent.err"), "w"))
    check("the job prints", wait_for(lambda: printed()[before:] == data, 60), repr(printed()[before:]))

    def acknowledged():
        with seen_mu:
            polls = [json.loads(r["body"] or b"{}") for r in seen if r["target"].endswith("/print-agent/poll")]
        return any(res.get("id") == job and res.get("ok") for p in polls[:-1] for res in p.get("results", []))

    check("its result is acknowledged", wait_for(acknowledged, 60))
    post(f"{upstream}/admin/revoke?token={token}")
    check("the revocation is logged",
          wait_for(lambda: "Este agente fue revocado desde el panel de Velmora." in log_text(), 60),
          systest.log_excerpt(log_text(), 1500))
    if runner:
        subprocess.run([runner, trayclick, "close"], capture_output=True)
    else:
        agent.send_signal(signal.SIGTERM)
    try:
        agent.wait(timeout=30)
    except subprocess.TimeoutExpired:
        agent.kill()
    sampling = False
    time.sleep(0.1)

    # The token as it could leak: plain, or merely encoded.
    forms = [token.encode(), base64.b64encode(token.encode()), base64.urlsafe_b64encode(token.encode())]

    def holds(blob):
        return any(f in blob for f in forms)

    with seen_mu:
        requests = list(seen)
    polls = 0
    for r in requests:
        is_poll = r["method"] == "POST" and r["target"] == "/api/pos/v1/print-agent/poll"
        polls += is_poll
        where = []
        if holds(r["target"].encode()):
            where.append("target")
        if holds(r["body"]):
            where.append("body")
        for k, v in r["headers"]:
            if holds(v.encode()) and not (is_poll and k.lower() == "authorization" and v == f"Bearer {token}"):
                where.append(f"header {k}")
        check(f"{r['method']} {r['target']} carries the token only where it belongs", not where, ", ".join(where))
        if is_poll:
            auth = [v for k, v in r["headers"] if k.lower() == "authorization"]
            check("the poll authenticates with the token", auth == [f"Bearer {token}"], repr(auth))
    check("the agent polled", polls >= 2)

    check("agent.log never holds the token", log_text() != "" and not holds(log_text().encode()))
    with open(os.path.join(tmp, "agent.err"), "rb") as f:
        check("standard error never holds the token", not holds(f.read()) and not holds(pairing.stderr))
    check("config.json is there", os.path.exists(os.path.join(folder, "config.json")))
    check("the folder's name ran nothing", not os.path.exists("pwned") and not os.path.exists(os.path.join(tmp, "pwned")))
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                check(f"{name} never holds the token", not holds(f.read()))
    check("command lines were sampled", len(cmdlines) > 10)
    leaks = [c.replace(b"\0", b" ").decode(errors="replace") for c in cmdlines if holds(c)]
    check("no command line ever holds the token", not leaks, repr(leaks[:3]))
finally:
    sampling = False
    if agent is not None and agent.poll() is None:
        agent.kill()
    if server is not None:
        server.shutdown()
    if sim_proc.poll() is None:
        sim_proc.kill()
    if runner:
        subprocess.run([runner, "reg", "delete", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", "/v",
                        "VelmoraPrintAgent", "/f"], capture_output=True)

print(f"{systest.failures()} failed" if systest.failures() else "all ok")
sys.exit(1 if systest.failures() else 0)
