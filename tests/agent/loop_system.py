#!/usr/bin/env python3
"""Whole-system run of the print loop: the loop driver (natively or under Wine)
with the real server client against the panel stand-in, the real journal in a
temporary folder and the platform's spooler, which prints on the socket
printers of the printing test environment (VELMORA_TESTENV).

    loop_system.py DRIVER PANEL_SIM [RUNNER]

Checks that each printer receives exactly its jobs' bytes, once and in order;
that the stand-in is told every result with "ok" true, and the queues; that
the journal ends without live jobs; and that a loop killed with SIGKILL
between printing and reporting (under Wine, the Wine process that runs it)
reports those jobs first when it starts again, before any new job is handed out.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import systest  # noqa: E402
from systest import check, wait_for, read_env, win_path, post, records, live_jobs  # noqa: E402

driver, sim = sys.argv[1], sys.argv[2]
runner = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
testenv = os.environ.get("VELMORA_TESTENV")
if not testenv:
    print("no printing test environment (scripts/testenv; CTest starts it)")
    sys.exit(1)
env = read_env(testenv)
printers = {q: env[f"VELMORA_PRINTER_{q}"] for q in ("Cocina", "Barra")}


def out_size(q):
    return os.path.getsize(printers[q])


def out_bytes(q, start):
    with open(printers[q], "rb") as f:
        f.seek(start)
        return f.read()


tmp = tempfile.mkdtemp(prefix="velmora-loop-")
record = os.path.join(tmp, "record.jsonl")
journal = os.path.join(tmp, "agente", "jobs.journal")
sim_out = open(os.path.join(tmp, "sim.out"), "w+")
sim_proc = subprocess.Popen([sim, "serve", "--port", "0", "--code", "ABCDEF", "--record", record],
                            stdout=sim_out, stderr=subprocess.STDOUT)
procs = []


def cleanup():
    for p in procs + [sim_proc]:
        if p.poll() is None:
            p.kill()
            p.wait()


def sim_url():
    sim_out.seek(0)
    m = re.search(r"escuchando en (http://\S+)", sim_out.read())
    return m.group(1) if m else None


try:
    if not check("the stand-in started", wait_for(lambda: sim_url() is not None, 10)):
        sys.exit(1)
    base = sim_url()
    token = post(base + "/api/pos/v1/print-agent/pair",
                 json.dumps({"code": "ABCDEF", "hostname": "caja-1", "os": "windows/amd64",
                             "version": "0.3.0"}).encode(),
                 {"Content-Type": "application/json"})["agentToken"]

    def queue_job(queue, data):
        return post(f"{base}/admin/jobs?queue={queue}", data)["id"]

    serial = [0]

    def ticket(queue):
        serial[0] += 1
        # ESC/POS-like bytes with NUL and high bytes, different for every job.
        return b"\x1b@" + f"{queue} comanda {serial[0]}\n".encode() + bytes([0, 0xff, serial[0]]) + b"\x1dV\x00"

    def start_driver(*extra):
        args = [driver, "--base-url", base, "--journal", win_path(journal) if runner else journal,
                "--wait-ms", "1000", *extra]
        if runner:
            args = [runner] + args
        log = open(os.path.join(tmp, f"driver{len(procs)}.log"), "w")
        p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                             env=dict(os.environ, VELMORA_AGENT_TOKEN=token))
        procs.append(p)
        return p

    def stop_driver(p):
        p.stdin.close()
        try:
            out = p.stdout.read().decode(errors="replace")
            rc = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            return None, ""
        return rc, out

    def printed_all(before, expected):
        return all(out_size(q) - before[q] >= sum(len(b) for b in expected[q]) for q in expected)

    def polls(recs):
        return [r for r in recs if r.get("event") == "poll"]

    def acknowledged(ids):
        """Every id went out with "ok" true in a poll that a later poll followed:
        the later poll starts only after the earlier one was answered."""
        ps = polls(records(record))
        for i, p in enumerate(ps[:-1]):
            if {r["id"] for r in p.get("results", []) if r.get("ok")} >= set(ids):
                return True
        return False

    # 1. Jobs for both printers, delivered and reported.
    before = {q: out_size(q) for q in printers}
    expected = {"Cocina": [], "Barra": []}
    ids = []
    for q in ("Cocina", "Barra", "Cocina", "Barra", "Cocina"):
        data = ticket(q)
        expected[q].append(data)
        ids.append(queue_job(q, data))
    p = start_driver()
    check("the printers receive the jobs", wait_for(lambda: printed_all(before, expected), 60))
    check("the stand-in acknowledges every result", wait_for(lambda: acknowledged(ids), 60))
    rc, out = stop_driver(p)
    check("the loop ends cleanly when asked", rc == 0, f"status {rc}")
    check("the driver reports an empty journal", "diario: 0 trabajo(s) sin reportar" in out, out)
    for q in printers:
        got = out_bytes(q, before[q])
        check(f"{q} received exactly its jobs, once, in order", got == b"".join(expected[q]), repr(got))
    recs = records(record)
    results = {}
    for pl in polls(recs):
        for r in pl.get("results", []):
            results.setdefault(r["id"], []).append(r)
    check("every job is reported once, with ok true",
          all(len(results.get(i, [])) == 1 and results[i][0].get("ok") is True and "error" not in results[i][0]
              for i in ids), json.dumps(results))
    check("every poll names the installed queues",
          all({"Cocina", "Barra"} <= set(pl.get("queues", [])) for pl in polls(recs)))
    check("every poll carries the version and the wait", all(pl.get("version") == "0.3.0" and pl.get("wait_ms") == 1000
                                                              for pl in polls(recs)))
    check("every poll carries a printers list", all(isinstance(pl.get("printers"), list) for pl in polls(recs)))
    check("the journal holds no live job", live_jobs(journal) == {}, json.dumps(live_jobs(journal)))

    # 2. Killed between printing and reporting: the next start reports first.
    # The stand-in cannot see an abandoned held poll and would hand it the
    # next job until the poll's wait runs out.
    time.sleep(1.5)
    before = {q: out_size(q) for q in printers}
    expected = {"Cocina": [], "Barra": []}
    old = []
    for q in ("Barra", "Cocina", "Barra"):
        data = ticket(q)
        expected[q].append(data)
        old.append(queue_job(q, data))
    p = start_driver("--hold-before-reporting")
    line = p.stdout.readline().decode(errors="replace")
    check("the loop prints and stops before reporting", "retenido antes de reportar" in line, line)
    check("the printers receive the jobs before the kill", wait_for(lambda: printed_all(before, expected), 60))
    p.kill()  # SIGKILL
    p.wait()
    check("the killed loop left its jobs handed in the journal",
          live_jobs(journal) == {i: True for i in old}, json.dumps(live_jobs(journal)))
    mark = len(records(record))
    new = []
    for q in ("Cocina", "Barra"):
        data = ticket(q)
        expected[q].append(data)
        new.append(queue_job(q, data))
    p = start_driver()
    check("the restarted loop prints the new jobs", wait_for(lambda: printed_all(before, expected), 60))
    check("the stand-in acknowledges the new results", wait_for(lambda: acknowledged(new), 60))
    rc, out = stop_driver(p)
    check("the restarted loop ends cleanly", rc == 0, f"status {rc}")
    after = records(record)[mark:]
    first_poll = next((i for i, r in enumerate(after) if r.get("event") == "poll"), None)
    handed_new = next((i for i, r in enumerate(after) if r.get("event") == "handed" and set(new) & set(r["jobs"])),
                      None)
    first = after[first_poll] if first_poll is not None else {}
    check("the first poll after the restart reports the jobs taken before the kill, as printed",
          [(r["id"], r.get("ok")) for r in first.get("results", [])] == [(i, True) for i in old],
          json.dumps(first))
    check("no new job is handed out before that report",
          first_poll is not None and handed_new is not None and first_poll < handed_new)
    for q in printers:
        got = out_bytes(q, before[q])
        check(f"{q} printed nothing twice across the kill", got == b"".join(expected[q]), repr(got))
    check("the journal ends without live jobs", live_jobs(journal) == {}, json.dumps(live_jobs(journal)))
finally:
    cleanup()
    if systest.failures():
        for name in sorted(os.listdir(tmp)):
            if name.endswith(".log") or name == "sim.out":
                with open(os.path.join(tmp, name), errors="replace") as f:
                    print(f"--- {name}\n{f.read()[-4000:]}")
    subprocess.run(["rm", "-rf", tmp])

sys.exit(1 if systest.failures() else 0)
