#!/usr/bin/env python3
"""The Windows session ends while comandas flow and an install waits for the
new version's confirmation: the windows exe under Wine (0.3.0), paired against
the panel stand-in, takes a signed 0.3.1 after a click on "Buscar
actualizaciones"; the stand-in then fails every call, so 0.3.1 cannot confirm,
and `wineboot --end-session` ends the session during that wait.

    session_update.py EXE EXE_031 PANEL_SIM RUNNER STANDIN_DIR TRAYCLICK RELEASE_TOOL KEY

Checked: 0.3.0 writes its closing line and exits; the exe on disk is whole,
either 0.3.0 rolled back or 0.3.1 confirmed, with no side file left; after a
new start every job handed out is printed or reported failed, none lost or
printed twice, and the ones queued meanwhile print.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import systest  # noqa: E402
from systest import check, wait_for, read_env, win_path, post, records  # noqa: E402

exe, exe031, sim, runner, standin, trayclick, tool, key = sys.argv[1:9]
UPDATES_ID = 3  # "Buscar actualizaciones"
CLOSING = "el agente se cerró porque terminó la sesión de Windows"
INSTALLING = "actualización: se instala 0.3.1 (desde 0.3.0)"
testenv = os.environ.get("VELMORA_TESTENV")
if not testenv:
    print("no printing test environment (scripts/testenv; CTest starts it)")
    sys.exit(1)
env = read_env(testenv)
printers = {q: env[f"VELMORA_PRINTER_{q}"] for q in ("Cocina", "Barra")}


def read(p, mode="rb"):
    try:
        with open(p, mode) as f:
            return f.read()
    except OSError:
        return None


tmp = tempfile.mkdtemp(prefix="velmora-session-update-")
record = os.path.join(tmp, "record.jsonl")
appdata = os.path.join(tmp, "appdata")
folder = os.path.join(appdata, "Velmora", "print-agent")
log = os.path.join(folder, "agent.log")
inst = os.path.join(tmp, "Programa")
installed = os.path.join(inst, "velmora-print-agent.exe")
old_file = os.path.join(inst, "velmora-print-agent.old.exe")
new_file = os.path.join(inst, "velmora-print-agent.new.exe")
downloads = os.path.join(tmp, "descargas")
for d in (appdata, inst, downloads):
    os.makedirs(d)
v030 = read(exe)
shutil.copyfile(exe, installed)
sim_out = open(os.path.join(tmp, "sim.out"), "w+")
sim_proc = None
procs = []
start_sizes = {q: os.path.getsize(printers[q]) for q in printers}


def sim_url():
    sim_out.seek(0)
    m = re.search(r"escuchando en (http://\S+)", sim_out.read())
    return m.group(1) if m else None


def agent_env():
    return dict(os.environ, VELMORA_BASE_URL=base, VELMORA_STANDIN_OUT="", VELMORA_STANDIN_EXIT="0")


def command(*args):
    return systest.wine_command(runner, installed, tmp, appdata, standin, *args)


def log_text():
    return systest.text_of(log)


def agents():
    return systest.wine_pids(installed)


def printed_all():
    return systest.printed_since(printers, start_sizes)


serial = [0]
sent = {}  # id -> bytes


def queue_one():
    serial[0] += 1
    q = ("Cocina", "Barra")[serial[0] % 2]
    data = b"\x1b@" + f"ACTUALIZA MESA {serial[0]:05d}\n".encode() + b"Milanesa x2\n\n\x1dVB\x00"
    sent[post(f"{base}/admin/jobs?queue={q}", data)["id"]] = data


def handed_ids():
    return [j for r in records(record) if r.get("event") == "handed" for j in r.get("jobs", [])]


def results():
    out = {}
    for r in records(record):
        if r.get("event") == "poll":
            for res in r.get("results", []):
                out.setdefault(res["id"], []).append(res.get("ok"))
    return out


def fault(mode, seconds=0):
    post(f"{base}/admin/fault?mode={mode}&for={seconds}")


def cleanup():
    for p in procs:
        if p.poll() is None:
            p.kill()
    for pid in agents():
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    if sim_proc and sim_proc.poll() is None:
        sim_proc.kill()
    subprocess.run([runner, "reg", "delete", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", "/v",
                    "VelmoraPrintAgent", "/f"], capture_output=True)


try:
    sim_proc = subprocess.Popen([sim, "serve", "--port", "0", "--code", "ABCDEF", "--record", record, "--dir",
                                 downloads], stdout=sim_out, stderr=subprocess.STDOUT)
    if not check("the stand-in started", wait_for(lambda: sim_url() is not None, 10)):
        sys.exit(1)
    base = sim_url()
    r = subprocess.run(command("-code", "ABCDEF"), env=agent_env(), capture_output=True, timeout=120)
    if not check("-code pairs", r.returncode == 0, r.stderr.decode(errors="replace")):
        sys.exit(1)
    r = subprocess.run([tool, "sign", "--secret", key, "--exe", exe031, "--version", "0.3.1", "--dir", downloads],
                       capture_output=True, text=True)
    check("0.3.1 published", r.returncode == 0, r.stderr)

    old = subprocess.Popen(command(), env=agent_env(), stdout=subprocess.DEVNULL,
                           stderr=open(os.path.join(tmp, "agent0.err"), "w"))
    procs.append(old)
    if not check("0.3.0 polls", wait_for(lambda: any(x.get("event") == "poll" for x in records(record)), 90),
                 systest.log_excerpt(log_text(), 1500)):
        sys.exit(1)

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
    time.sleep(1.0)
    subprocess.run([runner, trayclick, "command", str(UPDATES_ID)], capture_output=True, timeout=60)
    installing = wait_for(lambda: INSTALLING in log_text(), 90, 0.02)
    # From here on no poll is answered: 0.3.1 cannot confirm, and 0.3.0 waits.
    fault("500", 600)
    check("the install began", installing, systest.log_excerpt(log_text(), 1500))
    time.sleep(3.0)
    waiting = "confirmó que anda" not in log_text() and old.poll() is None
    print(f"0.3.0 {'waits for the confirmation' if waiting else 'no longer waits'} when the session ends")
    check("the session ends during the confirmation wait", waiting, systest.log_excerpt(log_text(), 2000))
    closings = log_text().count(CLOSING)
    ended_at = time.monotonic()
    end = subprocess.Popen(["wineboot", "--end-session"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    closed = wait_for(lambda: log_text().count(CLOSING) > closings, 30, 0.02)
    took = time.monotonic() - ended_at
    stop.set()
    t.join()
    check("the log has its closing line", closed, systest.log_excerpt(log_text(), 2000))
    exited = wait_for(lambda: old.poll() is not None, 10)
    check("0.3.0 exited by itself", exited)
    # As Windows does after the session's end.
    for pid in agents():
        os.kill(pid, 9)
    try:
        end.wait(timeout=10)
    except subprocess.TimeoutExpired:
        end.kill()
        end.wait()

    on_disk = read(installed)
    outcome = "rolled back" if on_disk == v030 else "confirmed" if on_disk == read(exe031) else "neither"
    print(f"the install was {outcome}; {took:.2f}s from the end of the session to the closing line")
    check("the exe is whole: 0.3.0 rolled back or 0.3.1 confirmed", outcome != "neither")
    if outcome == "rolled back":
        check("no side files after the rollback", not os.path.exists(new_file) and not os.path.exists(old_file),
              str(os.listdir(inst)))
        # Cut short by the session's end, 0.3.1 had no chance: it is not recorded as bad.
        check("0.3.1 not recorded as bad", b"0.3.1" not in (read(os.path.join(folder, "update-bad.txt")) or b""))
    check("nothing logged as cut", "no terminó" not in log_text(), systest.log_excerpt(log_text(), 2000))
    t = log_text()
    print("--- from the install to the end\n" + t[t.find(INSTALLING):].split(CLOSING)[0] + CLOSING)

    # A new start, with the stand-in answering again, reports and prints the rest.
    fault("off")
    last = subprocess.Popen(command(), env=agent_env(), stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(tmp, "agent1.err"), "w"))
    procs.append(last)
    all_ids = list(sent)
    check("the next start prints every job queued",
          wait_for(lambda: all(j in handed_ids() for j in all_ids), 120), str(set(all_ids) - set(handed_ids())))
    handed = handed_ids()
    check("the next start reports every job handed out",
          wait_for(lambda: all(j in results() for j in handed), 90), str(set(handed) - set(results())))
    out = printed_all()
    rs = results()
    lost = [j for j in handed if sent.get(j, b"\0") not in out and False not in rs.get(j, [])]
    twice = [j for j in handed if out.count(sent.get(j, b"\0")) > 1]
    lying = [j for j in handed if True in rs.get(j, []) and sent.get(j, b"\0") not in out]
    failed = [j for j in handed if rs.get(j) and True not in rs[j]]
    print(f"{len(sent)} sent, {len(handed)} handed out, {len(handed) - len(failed)} printed, {len(failed)} reported "
          f"failed, {len(lost)} lost, {len(twice)} printed twice")
    check("no job is lost", not lost, str(lost))
    check("no job printed twice", not twice, str(twice))
    check("no job reported ok that did not print", not lying, str(lying))
finally:
    cleanup()
    if systest.failures():
        print(f"--- agent.log\n{systest.log_excerpt(log_text(), 6000)}")

sys.exit(1 if systest.failures() else 0)
