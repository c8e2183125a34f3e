#!/usr/bin/env python3
"""The self-update with real files and real processes, the windows exe under Wine.

    update_system.py EXE EXE_031 PANEL_SIM RUNNER STANDIN_DIR TRAYCLICK RELEASE_TOOL KEY FAILING_EXE

EXE is the agent (version 0.3.0) and EXE_031 the same sources built as 0.3.1,
both with the public half of KEY, a key made for this test in the build folder. The panel stand-in publishes releases in its
downloads folder, signed with velmora-release as a maker would (with Authenticode
too when VELMORA_SIGN_* name a certificate; VELMORA_TEST_SIGN_CA is then the
authority that the installed exe's signature is checked against). A click on
"Buscar actualizaciones" (WM_COMMAND, as the system sends it) with the dialog
stand-in answering yes:
  - a manifest signed with another key, and an executable whose digest differs
    from the signed one, change nothing on disk;
  - a signed 0.3.1 (the second build) is
    downloaded, the running exe is renamed aside, 0.3.1 starts with
    -after-update 0.3.0, takes the lock, polls and writes "update-ok"; 0.3.0
    quits; the exe file now holds 0.3.1, which keeps polling;
  - a signed 0.3.2 that exits at once is rolled back after the real 90 s limit:
    0.3.1 is back in place and polls again, "update-bad.txt" lists 0.3.2, and a
    new check asks whether to try 0.3.2 again (it may have been a genuine
    release whose confirmation was blocked); answered no, nothing is installed.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import systest  # noqa: E402
from systest import check, wait_for, win_path  # noqa: E402

exe, exe031, sim, runner, standin, trayclick, tool, key, failing = sys.argv[1:10]
UPDATES_ID = 3  # "Buscar actualizaciones": status, version, updates, ...
def read(p, mode="rb"):
    try:
        with open(p, mode) as f:
            return f.read()
    except OSError:
        return None


tmp = tempfile.mkdtemp(prefix="velmora-update-")
record = os.path.join(tmp, "record.jsonl")
appdata = os.path.join(tmp, "appdata")
folder = os.path.join(appdata, "Velmora", "print-agent")
log = os.path.join(folder, "agent.log")
inst = os.path.join(tmp, "Programa")
installed = os.path.join(inst, "velmora-print-agent.exe")
old_file = os.path.join(inst, "velmora-print-agent.old.exe")
new_file = os.path.join(inst, "velmora-print-agent.new.exe")
downloads = os.path.join(tmp, "descargas")
dialog_args = os.path.join(tmp, "dialog.args")
dialog_answer = os.path.join(tmp, "dialog.answer")  # the stand-in's exit code, when present
for d in (appdata, inst, downloads):
    os.makedirs(d)

v030 = read(exe)
shutil.copyfile(exe, installed)
v031_path = exe031
published = os.path.join(downloads, "velmora-print-agent.exe")
sign_ca = os.environ.get("VELMORA_TEST_SIGN_CA")

sim_out = open(os.path.join(tmp, "sim.out"), "w+")
sim_proc = None
procs = []


def sim_url():
    sim_out.seek(0)
    m = re.search(r"escuchando en (http://\S+)", sim_out.read())
    return m.group(1) if m else None


def agent_env():
    return dict(os.environ, VELMORA_BASE_URL=base, VELMORA_STANDIN_OUT="", VELMORA_STANDIN_EXIT="0",
                VELMORA_STANDIN_ARGS=win_path(dialog_args), VELMORA_STANDIN_EXIT_FILE=win_path(dialog_answer))


def command(*args):
    return systest.wine_command(runner, installed, tmp, appdata, standin, *args)


def log_text():
    t = read(log, "r")
    return t or ""


def polls_with(version):
    out = []
    for line in (read(record, "r") or "").splitlines():
        try:
            r = json.loads(line)
        except ValueError:
            continue
        if r.get("event") == "poll" and r.get("version") == version:
            out.append(r)
    return out


def click():
    return subprocess.run([runner, trayclick, "command", str(UPDATES_ID)], capture_output=True).returncode == 0


def publish(program, version, secret=key):
    r = subprocess.run([tool, "sign", "--secret", secret, "--exe", program, "--version", version, "--dir", downloads],
                       capture_output=True, text=True)
    return check(f"published {version}", r.returncode == 0, r.stderr)


def files_unchanged(name, content):
    check(f"{name}: the exe is untouched", read(installed) == content)
    check(f"{name}: no side files", not os.path.exists(new_file) and not os.path.exists(old_file),
          str(os.listdir(inst)))


def dialog_text():
    a = read(dialog_args) or b""
    return a.decode("utf-8", errors="replace")


def own_agents():
    """Pids of the agents started from this run's folder (the detached new version included)."""
    out = subprocess.run(["pgrep", "-f", re.escape(win_path(installed))], capture_output=True, text=True).stdout
    pids = []
    for s in out.split():
        try:
            with open(f"/proc/{s}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "run.bat" not in cmd and "update_system.py" not in cmd:
            pids.append(int(s))
    return pids


def cleanup():
    subprocess.run([runner, trayclick, "close"], capture_output=True, timeout=60)
    for p in procs:
        try:
            p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            p.kill()
    wait_for(lambda: not own_agents(), 20)
    for pid in own_agents():
        try:
            os.kill(pid, 9)
        except OSError:
            pass
    if sim_proc:
        sim_proc.terminate()
        sim_proc.wait()


try:
    sim_proc = subprocess.Popen([sim, "serve", "--port", "0", "--code", "ABCDEF", "--record", record, "--dir",
                                 downloads], stdout=sim_out, stderr=subprocess.STDOUT)
    check("the stand-in started", wait_for(lambda: sim_url() is not None, 10))
    base = sim_url()
    r = subprocess.run(command("-code", "ABCDEF"), env=agent_env(), capture_output=True, timeout=120)
    check("paired from the command line", r.returncode == 0, r.stderr.decode(errors="replace"))

    old = subprocess.Popen(command(), env=agent_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(old)
    check("0.3.0 polls", wait_for(lambda: polls_with("0.3.0"), 60))

    # Another maker's key: refused before anything is downloaded.
    other = os.path.join(tmp, "otra.key")
    subprocess.run([tool, "keygen", "--secret", other], capture_output=True)
    publish(v031_path, "0.3.1", secret=other)
    click()
    check("another key is refused",
          wait_for(lambda: "actualización: la firma del manifiesto no es de Velmora" in log_text(), 60), log_text())
    files_unchanged("another key", v030)

    # The right signature over another file's digest.
    publish(v031_path, "0.3.1")
    with open(published, "r+b") as f:
        f.seek(100)
        f.write(b"X")
    click()
    check("a different digest is refused",
          wait_for(lambda: "actualización a 0.3.1: el archivo bajado no coincide con el manifiesto" in log_text(), 60),
          log_text())
    files_unchanged("different digest", v030)

    # The real update. What is installed must be the published file, byte for
    # byte: with a certificate that is the signed exe, not the build's.
    publish(v031_path, "0.3.1")
    v031 = read(published)
    clicked = time.monotonic()
    click()
    check("0.3.1 confirmed", wait_for(lambda: read(os.path.join(folder, "update-ok")) == b"0.3.1", 120), log_text())
    confirmed = time.monotonic()
    check("0.3.0 quit", wait_for(lambda: old.poll() is not None, 60))
    print(f"measured: click to confirmation {confirmed - clicked:.1f}s, to the old copy's exit "
          f"{time.monotonic() - clicked:.1f}s", flush=True)
    check("0.3.0 exited 0", old.poll() == 0, str(old.poll()))
    check("the exe now holds 0.3.1", read(installed) == v031)
    if sign_ca:
        r = subprocess.run(["osslsigncode", "verify", "-CAfile", sign_ca, "-in", installed], capture_output=True,
                           text=True)
        check("the installed 0.3.1 carries its Authenticode signature", r.returncode == 0, r.stdout[-1500:] + r.stderr)
    check("0.3.0 lies aside", read(old_file) == v030)
    check("0.3.1 polls", wait_for(lambda: polls_with("0.3.1"), 60))
    t = log_text()
    for line in ("actualización: se instala 0.3.1 (desde 0.3.0)",
                 "actualización desde 0.3.0 confirmada: primer poll bueno",
                 "actualización: 0.3.1 confirmó que anda, esta copia se cierra"):
        check(f"logged: {line}", line in t)
    n = len(polls_with("0.3.1"))
    check("0.3.1 keeps polling", wait_for(lambda: len(polls_with("0.3.1")) > n, 60))

    # A release that exits at once: rolled back after the whole 90 s.
    publish(failing, "0.3.2")
    started = time.monotonic()
    click()
    check("0.3.2 installed", wait_for(lambda: "actualización: se instala 0.3.2 (desde 0.3.1)" in log_text(), 60))
    rolled = "actualización a 0.3.2: la versión nueva no arrancó bien y se volvió a la anterior"
    check("0.3.2 rolled back", wait_for(lambda: rolled in log_text(), 180), systest.log_excerpt(log_text(), 2000))
    took = time.monotonic() - started
    print(f"measured: click to rollback {took:.1f}s", flush=True)
    check("after the 90 s limit", 90 <= took < 150, f"{took:.0f}s")
    check("0.3.1 is back in place", read(installed) == v031)
    check("no side files after the rollback", not os.path.exists(new_file) and not os.path.exists(old_file))
    check("0.3.2 recorded as bad", (read(os.path.join(folder, "update-bad.txt")) or b"").split() == [b"0.3.2"])
    n = len(polls_with("0.3.1"))
    check("0.3.1 polls again", wait_for(lambda: len(polls_with("0.3.1")) > n, 60))
    # A manual check skips the version recorded as bad: the running one is the latest, even with a yes ready.
    with open(dialog_answer, "w") as f:
        f.write("0")
    os.remove(dialog_args) if os.path.exists(dialog_args) else None
    click()
    check("a manual check says 0.3.1 is the latest",
          wait_for(lambda: "Ya tenés la última versión (0.3.1)." in dialog_text(), 60), dialog_text())
    check("nothing installed again", log_text().count("actualización: se instala 0.3.2") == 1)
    check("0.3.2 still recorded once", (read(os.path.join(folder, "update-bad.txt")) or b"").split() == [b"0.3.2"])
finally:
    cleanup()
    if systest.failures():
        print(f"--- agent.log\n{systest.log_excerpt(log_text(), 6000)}")
    shutil.rmtree(tmp, ignore_errors=True)

print("e2e_update: " + ("bien" if not systest.failures() else f"{systest.failures()} fallas"))
sys.exit(1 if systest.failures() else 0)
