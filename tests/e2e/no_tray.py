#!/usr/bin/env python3
"""Printing without the notification area: the windows exe under Wine started
without a display, where no window can be made (as at a logon whose desktop is
not there yet, or a window station that takes none). The agent must poll,
print and report every comanda as usual, say once in its log that it has no
icon and keeps trying, and never give up.

    no_tray.py EXE PANEL_SIM RUNNER STANDIN_DIR [JOBS]

Prints the tickets printed of those handed out while the window is refused.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import systest  # noqa: E402
from systest import check, wait_for, read_env, win_path, post, records  # noqa: E402

exe, sim, runner, standin = sys.argv[1:5]
jobs = int(sys.argv[5]) if len(sys.argv) > 5 else 20
testenv = os.environ.get("VELMORA_TESTENV")
if not testenv:
    print("no printing test environment (scripts/testenv; CTest starts it)")
    sys.exit(1)
env = read_env(testenv)
printers = {q: env[f"VELMORA_PRINTER_{q}"] for q in ("Cocina", "Barra")}
REFUSED = "no se pudo crear la ventana de la bandeja"
GOES_ON = "el agente imprime igual y vuelve a intentar el ícono"
# How often the agent tries the window again.
RETRY = 10

tmp = tempfile.mkdtemp(prefix="velmora-notray-")
record = os.path.join(tmp, "record.jsonl")
appdata = os.path.join(tmp, "appdata")
log = os.path.join(appdata, "Velmora", "print-agent", "agent.log")
os.makedirs(appdata)
# A Wine prefix of its own for the agent without a display: the desktop Wine
# makes for it has no windows, and in the shared prefix every later program
# (other tests, beside this one or after it) would get that desktop too.
private_prefix = os.path.join(tmp, "wine")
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


def agent_env(display=True):
    e = dict(os.environ, VELMORA_BASE_URL=base, VELMORA_STANDIN_OUT="ABCDEF", VELMORA_STANDIN_EXIT="0")
    if not display:
        e.pop("DISPLAY", None)
        e["WINEPREFIX"] = private_prefix
    return e


def agent_pids():
    return systest.wine_pids(exe)


def log_text():
    return systest.text_of(log)


start_sizes = {q: os.path.getsize(printers[q]) for q in printers}


def printed_all():
    return systest.printed_since(printers, start_sizes)


def results():
    out = {}
    for r in records(record):
        if r.get("event") == "poll":
            for res in r.get("results", []):
                out.setdefault(res["id"], []).append(res.get("ok"))
    return out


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
    if os.path.isdir(private_prefix):
        subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=private_prefix), capture_output=True)
        shutil.rmtree(tmp, ignore_errors=True)


try:
    if not check("the stand-in started", wait_for(lambda: sim_url() is not None, 10)):
        sys.exit(1)
    base = sim_url()
    r = subprocess.run(command("-code", "ABCDEF"), env=agent_env(), capture_output=True, timeout=120)
    if not check("-code pairs", r.returncode == 0, r.stderr.decode(errors="replace")):
        sys.exit(1)

    t0 = time.monotonic()
    agent = subprocess.Popen(command(), env=agent_env(display=False), stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(tmp, "agent.err"), "w"))
    procs.append(agent)
    polled = wait_for(lambda: any(x.get("event") == "poll" for x in records(record)), 90)
    if not check("the agent polls without a window", polled, systest.log_excerpt(log_text(), 1500)):
        sys.exit(1)
    sent = {}
    for n in range(jobs):
        q = ("Cocina", "Barra")[n % 2]
        data = b"\x1b@" + f"SIN BANDEJA MESA {n + 1:03d}\n".encode() + b"Milanesa napolitana\n\n\x1dVB\x00"
        sent[post(f"{base}/admin/jobs?queue={q}", data)["id"]] = data
    done = wait_for(lambda: all(True in results().get(j, []) for j in sent), 120)
    # A result goes out once the spooler took the ticket; CUPS writes it out a
    # moment later, later still on a loaded machine.
    wait_for(lambda: all(printed_all().count(d) >= 1 for d in sent.values()), 30)
    out = printed_all()
    printed = sum(1 for d in sent.values() if out.count(d) == 1)
    print(f"without a window: {printed} of {len(sent)} comandas printed once, "
          f"{sum(1 for j in sent if True in results().get(j, []))} reported ok")
    check("every comanda printed once and reported ok", done and printed == len(sent))

    # Past a few tries of the window: still one line about it, and the agent runs on.
    time.sleep(max(0.0, RETRY * 2.5 - (time.monotonic() - t0)))
    text = log_text()
    refusals = [line for line in text.splitlines() if REFUSED in line]
    for line in refusals:
        print("log: " + line)
    check("the refused window is logged once", len(refusals) == 1 and GOES_ON in refusals[0], text[-1500:])
    check("no system error reads as a success", "Success" not in text and "correctamente" not in text)
    check("the agent is still running", agent.poll() is None and bool(agent_pids()))
finally:
    cleanup()

sys.exit(1 if systest.failures() else 0)
