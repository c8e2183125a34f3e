#!/usr/bin/env python3
"""The Windows session ends while jobs arrive: the windows exe under Wine,
paired against the panel stand-in, prints a stream of comandas while
`wineboot --end-session` ends the session. Every job the stand-in handed out is
printed, or reported failed by the next start; none is lost or printed twice;
each round's log ends with its closing line.

    session_end.py EXE PANEL_SIM RUNNER STANDIN_DIR [ROUNDS [TRAYCLICK]]

With TRAYCLICK, each round first has a logoff that is called off
(WM_QUERYENDSESSION, then WM_ENDSESSION with FALSE) while jobs flow: the agent
must go on printing every one of them, with no closing line.

Prints, per round, the tickets handed out, printed before the end, reported
failed, lost, and the time from the end of the session to the agent's exit.
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import systest  # noqa: E402
from systest import check, wait_for, read_env, win_path, post, records  # noqa: E402

exe, sim, runner, standin = sys.argv[1:5]
rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 1
trayclick = sys.argv[6] if len(sys.argv) > 6 else ""
testenv = os.environ.get("VELMORA_TESTENV")
if not testenv:
    print("no printing test environment (scripts/testenv; CTest starts it)")
    sys.exit(1)
env = read_env(testenv)
printers = {q: env[f"VELMORA_PRINTER_{q}"] for q in ("Cocina", "Barra")}
CLOSING = "el agente se cerró porque terminó la sesión de Windows"

tmp = tempfile.mkdtemp(prefix="velmora-session-")
record = os.path.join(tmp, "record.jsonl")
appdata = os.path.join(tmp, "appdata")
folder = os.path.join(appdata, "Velmora", "print-agent")
log = os.path.join(folder, "agent.log")
os.makedirs(appdata)
sim_out = open(os.path.join(tmp, "sim.out"), "w+")
sim_proc = subprocess.Popen([sim, "serve", "--port", "0", "--code", "ABCDEF", "--record", record],
                            stdout=sim_out, stderr=subprocess.STDOUT)
procs = []


def sim_url():
    sim_out.seek(0)
    m = re.search(r"escuchando en (http://\S+)", sim_out.read())
    return m.group(1) if m else None


def command(*args):
    return systest.wine_command(runner, exe, tmp, appdata, standin, *args)


def agent_env():
    return dict(os.environ, VELMORA_BASE_URL=base, VELMORA_STANDIN_OUT="ABCDEF", VELMORA_STANDIN_EXIT="0")


def agent_pids():
    return systest.wine_pids(exe)


def log_text():
    return systest.text_of(log)


start_sizes = {q: os.path.getsize(printers[q]) for q in printers}


def printed_all():
    """What the printers received since this script began."""
    return systest.printed_since(printers, start_sizes)


serial = [0]
sent = {}  # id -> bytes


def queue_one():
    serial[0] += 1
    q = ("Cocina", "Barra")[serial[0] % 2]
    data = b"\x1b@" + f"SESION MESA {serial[0]:05d}\n".encode() + b"Empanadas x6\n\n\x1dVB\x00"
    sent[post(f"{base}/admin/jobs?queue={q}", data)["id"]] = data


def handed_ids(after=0):
    return [j for r in records(record)[after:] if r.get("event") == "handed" for j in r.get("jobs", [])]


def results():
    out = {}
    for r in records(record):
        if r.get("event") == "poll":
            for res in r.get("results", []):
                out.setdefault(res["id"], []).append(res.get("ok"))
    return out


def start_agent():
    p = subprocess.Popen(command(), env=agent_env(), stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(tmp, f"agent{len(procs)}.err"), "w"))
    procs.append(p)
    return p


def cleanup():
    for p in procs:
        if p.poll() is None:
            p.kill()
    for pid in agent_pids():
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    if sim_proc.poll() is None:
        sim_proc.kill()
    subprocess.run([runner, "reg", "delete", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", "/v",
                    "VelmoraPrintAgent", "/f"], capture_output=True)


try:
    if not check("the stand-in started", wait_for(lambda: sim_url() is not None, 10)):
        sys.exit(1)
    base = sim_url()
    r = subprocess.run(command("-code", "ABCDEF"), env=agent_env(), capture_output=True, timeout=120)
    if not check("-code pairs", r.returncode == 0, r.stderr.decode(errors="replace")):
        sys.exit(1)
    figures = []
    for n in range(rounds):
        mark = len(records(record))
        closings = log_text().count(CLOSING)
        agent = start_agent()
        polled = wait_for(lambda: any(x.get("event") == "poll" for x in records(record)[mark:]), 90)
        if not check(f"round {n + 1}: the agent polls", polled, systest.log_excerpt(log_text(), 1500)):
            break
        # Jobs arrive at a restaurant's pace and faster: every 50 ms for 3 s,
        # and the session ends in the middle of it.
        stop = threading.Event()

        def produce():
            while not stop.is_set():
                try:
                    queue_one()
                except OSError as e:
                    print(f"the stand-in refused a job: {e}")
                time.sleep(0.05)
        t = threading.Thread(target=produce)
        t.start()
        if trayclick:
            time.sleep(1.0)
            r = subprocess.run([runner, trayclick, "cancelled-logoff"], capture_output=True, text=True)
            check(f"round {n + 1}: the cancelled logoff was answered at once", r.returncode == 0, r.stdout + r.stderr)
            after = serial[0]
            time.sleep(1.5)
            check(f"round {n + 1}: a cancelled logoff ends nothing",
                  log_text().count(CLOSING) == closings and agent_pids(), systest.log_excerpt(log_text(), 1500))
            later = [j for j, d in list(sent.items()) if int(d.split(b"MESA ")[1][:5]) > after]
            printed = wait_for(lambda: all(sent[j] in printed_all() for j in later), 30)
            print(f"round {n + 1}: after the cancelled logoff {len(later)} tickets sent, "
                  f"{sum(1 for j in later if sent[j] in printed_all())} printed")
            check(f"round {n + 1}: the tickets sent after the cancelled logoff print", printed and later)
        time.sleep(1.5)
        ended_at = time.monotonic()
        end = subprocess.Popen(["wineboot", "--end-session"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # WM_ENDSESSION returns once the journal is whole and the line is written;
        # from then on Windows may end the process at any moment.
        closed = wait_for(lambda: log_text().count(CLOSING) == closings + 1, 30, 0.02)
        took = time.monotonic() - ended_at
        stop.set()
        t.join()
        check(f"round {n + 1}: the log has its closing line", closed, systest.log_excerpt(log_text(), 1500))
        exited = wait_for(lambda: not agent_pids(), 10)
        print(f"round {n + 1}: the process {'exited by itself' if exited else 'was still there 10 s later'}")
        # As Windows does after the session's end.
        for pid in agent_pids():
            os.kill(pid, 9)
        try:
            end.wait(timeout=10)
        except subprocess.TimeoutExpired:
            end.kill()
            end.wait()
        handed = handed_ids(mark)
        out = printed_all()
        figures.append((len(handed), sum(1 for j in handed if sent.get(j, b"\0") in out), took))

    # A last start reports what the ends left behind; then it quits for good.
    last = start_agent()
    handed = handed_ids()
    check("the last start reports every job handed out",
          wait_for(lambda: all(j in results() for j in handed), 90), str(set(handed) - set(results())))
    for pid in agent_pids():
        os.kill(pid, 9)
    last.kill()
    out = printed_all()
    rs = results()
    lost = [j for j in handed if sent.get(j, b"\0") not in out and False not in rs.get(j, [])]
    twice = [j for j in handed if out.count(sent.get(j, b"\0")) > 1]
    lying = [j for j in handed if True in rs.get(j, []) and sent.get(j, b"\0") not in out]
    failed = [j for j in handed if rs.get(j) and True not in rs[j]]
    for k, (h, p, took) in enumerate(figures):
        print(f"round {k + 1}: {h} handed out, {p} printed by the end, {took:.2f}s from the end to the closing line")
    print(f"all rounds: {len(handed)} handed out, {len(handed) - len(failed)} printed, {len(failed)} reported "
          f"failed, {len(lost)} lost, {len(twice)} printed twice")
    check("no job is lost", not lost, str(lost))
    check("no job printed twice", not twice, str(twice))
    check("no job reported ok that did not print", not lying, str(lying))
finally:
    cleanup()

sys.exit(1 if systest.failures() else 0)
