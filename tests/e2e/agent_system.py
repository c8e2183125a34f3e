#!/usr/bin/env python3
"""The whole agent as a user runs it: a plain start of the real executable
(natively with the headless tray, or the windows exe under Wine) against the
panel stand-in and the socket printers of the printing test environment.

    agent_system.py EXE PANEL_SIM [RUNNER STANDIN_DIR TRAYCLICK]

First start without configuration: the pairing prompt (a stand-in dialog that
answers a code) pairs and registers autostart; jobs print byte for byte on
their printers and every result is acknowledged "ok"; a test print chosen in
the tray menu reaches its printer and never the server, and (under Wine) a
second one prints while the first one's notice is still open; a second copy exits 0
and leaves the first alone; SIGKILL while jobs flow, then a new start, reports
the jobs taken before the kill before any new one is handed out and prints
nothing twice; quitting logs its line, exits 0 and frees the lock; a
revocation stops polling until a pairing made with -code from another process,
which the running agent takes within seconds. Natively also: without a desktop the agent
waits, and a pairing made with -code from another shell starts it.
Menu clicks go the way the system sends them: WM_COMMAND to the tray's window
under Wine, the headless tray's menu socket natively.
"""

import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import systest  # noqa: E402
from systest import check, wait_for, read_env, win_path, post, records, live_jobs  # noqa: E402

exe, sim = sys.argv[1], sys.argv[2]
runner = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
standin = sys.argv[4] if len(sys.argv) > 4 else ""
trayclick = sys.argv[5] if len(sys.argv) > 5 else ""
testenv = os.environ.get("VELMORA_TESTENV")
if not testenv:
    print("no printing test environment (scripts/testenv; CTest starts it)")
    sys.exit(1)
env = read_env(testenv)
printers = {q: env[f"VELMORA_PRINTER_{q}"] for q in ("Cocina", "Barra")}


def out_bytes(q, start=0):
    with open(printers[q], "rb") as f:
        f.seek(start)
        return f.read()


def sizes():
    return {q: os.path.getsize(printers[q]) for q in printers}


tmp = tempfile.mkdtemp(prefix="velmora-agent-")
record = os.path.join(tmp, "record.jsonl")
appdata = os.path.join(tmp, "appdata")
folder = os.path.join(appdata, "Velmora", "print-agent")
cfg = os.path.join(folder, "config.json")
log = os.path.join(folder, "agent.log")
journal = os.path.join(folder, "jobs.journal")
home = os.path.join(tmp, "home")
bindir = os.path.join(tmp, "bin")
os.makedirs(appdata)
os.makedirs(home)
os.makedirs(bindir)
sim_out = open(os.path.join(tmp, "sim.out"), "w+")
sim_proc = subprocess.Popen([sim, "serve", "--port", "0", "--code", "ABCDEF", "--record", record],
                            stdout=sim_out, stderr=subprocess.STDOUT)
procs = []

# The dialog stand-in: answers every prompt with the code, closes every box
# (under Wine, while hold_file exists, it keeps them open instead).
hold_file = os.path.join(tmp, "hold")
held_pids = os.path.join(tmp, "held-dialogs")
if runner:
    dialog_env = {"VELMORA_STANDIN_OUT": "ABCDEF", "VELMORA_STANDIN_EXIT": "0",
                  "VELMORA_STANDIN_HOLD_FILE": win_path(hold_file), "VELMORA_STANDIN_PID": win_path(held_pids)}
else:
    zenity = os.path.join(bindir, "zenity")
    with open(zenity, "w") as f:
        f.write("#!/bin/sh\necho \"$*\" >> \"%s\"\ncase \"$*\" in *--entry*) echo ABCDEF;; esac\nexit 0\n"
                % os.path.join(tmp, "dialogs.log"))
    os.chmod(zenity, 0o755)
    dialog_env = {}


def held_dialogs():
    try:
        with open(held_pids) as f:
            return f.read().split()
    except OSError:
        return []


def sim_url():
    sim_out.seek(0)
    m = re.search(r"escuchando en (http://\S+)", sim_out.read())
    return m.group(1) if m else None


def agent_env(desktop=True):
    e = dict(os.environ, VELMORA_BASE_URL=base, HOME=home, XDG_CONFIG_HOME=os.path.join(tmp, "xdg"), **dialog_env)
    e.pop("XDG_DATA_HOME", None)
    if runner:
        return e
    e["LOCALAPPDATA"] = appdata
    e["PATH"] = bindir + ":" + e.get("PATH", "")
    if desktop:
        e["DISPLAY"] = ":4242"  # only read to decide that dialogs can be shown
    else:
        e.pop("DISPLAY", None)
        e.pop("WAYLAND_DISPLAY", None)
    return e


def command(*args):
    if not runner:
        return [exe, *args]
    return systest.wine_command(runner, exe, tmp, appdata, standin, *args)


def start_agent(desktop=True):
    p = subprocess.Popen(command(), env=agent_env(desktop), stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(tmp, f"agent{len(procs)}.err"), "w"))
    procs.append(p)
    return p


def agent_pids():
    """Linux pids of the processes running the agent (Wine's process for the exe)."""
    out = subprocess.run(["pgrep", "-f", re.escape(win_path(exe) if runner else exe)], capture_output=True,
                         text=True).stdout
    mine = os.getpid()
    pids = []
    for s in out.split():
        pid = int(s)
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if pid != mine and "agent_system.py" not in cmd and " cmd " not in f" {cmd} " and "run.bat" not in cmd:
            pids.append(pid)
    return pids


def log_text():
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def menu_lines():
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect(os.path.join(folder, "tray.sock"))
    s.sendall(b"menu\n")
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.decode().splitlines()


# The tray's lines in the order it builds them (the ids both facilities give):
# status, version, updates, -, test print, no printers, twelve printer slots,
# log, -, pair, unpair, quit.
FIRST_SLOT_ID = 7
QUIT_ID = 23


def click(item_id):
    if runner:
        r = subprocess.run([runner, trayclick, "command", str(item_id)], capture_output=True, text=True)
        return r.returncode == 0
    # The answer comes once the click's action has ended, with what a desktop
    # would have shown; its first line says how it went.
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(60)
    s.connect(os.path.join(folder, "tray.sock"))
    s.sendall(f"click {item_id}\n".encode())
    reply = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    s.close()
    return reply.split(b"\n", 1)[0] == b"ok"


def slot_of(queue):
    """The menu id of the test-print line of a queue."""
    if runner:
        # The first printer line; the tray's log line says which queue it was.
        return FIRST_SLOT_ID
    for line in menu_lines():
        parts = line.strip().split("\t")
        if len(parts) == 3 and parts[2] == queue and line.startswith("  "):
            return int(parts[0])
    return None


def polls(after=0):
    return [r for r in records(record)[after:] if r.get("event") == "poll"]


def results_by_id():
    out = {}
    for p in polls():
        for r in p.get("results", []):
            out.setdefault(r["id"], []).append(r.get("ok"))
    return out


def acknowledged(ids):
    ps = polls()
    seen = set()
    for p in ps[:-1]:
        seen |= {r["id"] for r in p.get("results", []) if r.get("ok")}
    return set(ids) <= seen


serial = [0]


def ticket(queue):
    serial[0] += 1
    return (b"\x1b@\x1b!\x30" + f"MESA {serial[0]}\n".encode() + "Milanesa napolitana con papas\n".encode() +
            bytes([0, 0xA4, serial[0] % 256]) + b"\n\n\x1dVB\x00")


def queue_job(queue, data):
    return post(f"{base}/admin/jobs?queue={queue}", data)["id"]


def stop_agent(p, timeout=30):
    """Asks the agent to quit the way its platform does; its exit status."""
    if runner:
        subprocess.run([runner, trayclick, "close"], capture_output=True)
    else:
        p.send_signal(signal.SIGTERM)
    try:
        return p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


def cleanup():
    for p in procs:
        if p.poll() is None:
            p.kill()
    for pid in agent_pids():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if sim_proc.poll() is None:
        sim_proc.kill()
    if runner:
        subprocess.run([runner, "reg", "delete", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", "/v",
                        "VelmoraPrintAgent", "/f"], capture_output=True)


try:
    if not check("the stand-in started", wait_for(lambda: sim_url() is not None, 10)):
        sys.exit(1)
    base = sim_url()

    # 1. First start without configuration: the prompt pairs, jobs print.
    start = sizes()
    expected = {"Cocina": [], "Barra": []}
    ids = []
    for q in ("Cocina", "Barra", "Cocina"):
        data = ticket(q)
        expected[q].append(data)
        ids.append(queue_job(q, data))
    first = start_agent()
    check("the agent pairs through the prompt", wait_for(lambda: "agente vinculado al local" in log_text(), 60),
          systest.log_excerpt(log_text(), 2000))
    check("config.json is written", os.path.exists(cfg))
    if runner:
        reg = subprocess.run([runner, "reg", "query", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run", "/v",
                              "VelmoraPrintAgent"], capture_output=True, text=True).stdout
        check("autostart is registered", "velmora-print-agent" in reg, reg)
    else:
        check("autostart is registered",
              os.path.exists(os.path.join(tmp, "xdg", "autostart", "velmora-print-agent.desktop")))
    check("the printers receive the jobs",
          wait_for(lambda: all(out_bytes(q, start[q]) == b"".join(expected[q]) for q in printers), 60),
          repr({q: out_bytes(q, start[q]) for q in printers}))
    check("the stand-in acknowledges every result ok", wait_for(lambda: acknowledged(ids), 60),
          json.dumps(results_by_id()))
    rs = results_by_id()
    check("each job is reported once, ok", all(rs.get(i) == [True] for i in ids), json.dumps(rs))
    ps = polls()
    check("the polls are long polls of 20 s", ps and all(p.get("wait_ms") == 20000 for p in ps))
    check("the polls carry the queues", ps and all({"Cocina", "Barra"} <= set(p.get("queues", [])) for p in ps))

    # 2. A test print from the menu reaches its printer and never the server.
    before = sizes()
    mark = len(records(record))
    slot = slot_of("Cocina")
    check("the menu offers a test print on Cocina", slot is not None)
    check("the click is taken", slot is not None and click(slot))
    chosen = [None]

    def asked():
        m = re.search(r'ticket de prueba pedido para la cola "([^"]*)"', log_text())
        chosen[0] = m.group(1) if m else None
        return chosen[0] in printers

    check("the tray names the printer clicked", wait_for(asked, 30))
    q, other = (chosen[0], ({"Cocina", "Barra"} - {chosen[0]}).pop()) if chosen[0] in printers else ("Cocina", "Barra")
    check("the test ticket reaches the printer clicked",
          wait_for(lambda: b"Prueba de impresion" in out_bytes(q, before[q]), 30))
    got = out_bytes(q, before[q])
    check("the test ticket is the whole ticket", got.startswith(b"\x1b@\x1ba\x01") and got.endswith(b"\x1dVB\x00"),
          repr(got))
    check("the other printer got nothing", out_bytes(other, before[other]) == b"")
    time.sleep(1)
    check("the server is told nothing of it",
          all(r.get("event") != "poll" or not r.get("results") for r in records(record)[mark:]))

    # 2b. Two test prints while the first one's notice is still open (Wine's
    # dialogs are a stand-in held open by a file): both tickets print, the
    # second without waiting for the notice.
    if runner:
        before = sizes()
        with open(hold_file, "w"):
            pass
        clicked = time.monotonic()
        check("the first held test print is clicked", click(FIRST_SLOT_ID))
        check("its notice stays open", wait_for(lambda: len(held_dialogs()) >= 1, 30))
        second_click = time.monotonic()
        check("the second test print is clicked", click(FIRST_SLOT_ID))
        both = wait_for(lambda: out_bytes(q, before[q]).count(b"Prueba de impresion") >= 2, 30)
        printed = time.monotonic()
        check("both test tickets print while the first notice is open", both)
        check("and the second one's notice opens beside it", wait_for(lambda: len(held_dialogs()) >= 2, 30))
        print(f"figure: two test prints with the first notice open: {out_bytes(q, before[q]).count(b'Prueba de impresion')} "
              f"tickets; the second {printed - second_click:.1f} s after its click "
              f"({printed - clicked:.1f} s after the first); notices open: {len(held_dialogs())}")
        os.remove(hold_file)

    # 3. A second copy exits 0 and leaves the first running.
    second = subprocess.run(command(), env=agent_env(), capture_output=True, timeout=60)
    check("a second copy exits 0", second.returncode == 0, second.stderr.decode(errors="replace"))
    check("a second copy says why", "ya hay otra copia del agente corriendo, esta se cierra" in log_text())
    check("the first copy still runs", first.poll() is None)
    before = sizes()
    data = ticket("Barra")
    jid = queue_job("Barra", data)
    check("the first copy still prints", wait_for(lambda: out_bytes("Barra", before["Barra"]) == data, 30))
    check("and reports", wait_for(lambda: acknowledged([jid]), 60))

    # 4. SIGKILL while jobs flow, then a new start.
    before = sizes()
    burst = []
    for i in range(12):
        q = ("Cocina", "Barra")[i % 2]
        d = ticket(q)
        burst.append((queue_job(q, d), q, d))
    wait_for(lambda: any(os.path.getsize(printers[q]) > before[q] for q in printers), 30)
    for pid in agent_pids():
        os.kill(pid, signal.SIGKILL)
    first.kill()
    first.wait()
    check("the agent is gone", wait_for(lambda: not agent_pids(), 10))
    taken = live_jobs(journal)
    mark = len(records(record))
    after_kill = sizes()
    late = []
    for q in ("Cocina", "Barra"):
        d = ticket(q)
        late.append((queue_job(q, d), q, d))
    third = start_agent()
    check("the new start prints the new jobs",
          wait_for(lambda: all(d in out_bytes(q, after_kill[q]) for _, q, d in late), 60))
    check("and reports them", wait_for(lambda: acknowledged([i for i, _, _ in late]), 60))
    after = records(record)[mark:]
    first_poll = next((r for r in after if r.get("event") == "poll"), {})
    first_handed = next((k for k, r in enumerate(after) if r.get("event") == "handed"), None)
    first_poll_at = next((k for k, r in enumerate(after) if r.get("event") == "poll"), None)
    reported = {r["id"]: r.get("ok") for r in first_poll.get("results", [])}
    check("the first poll after the restart reports every job taken before the kill",
          set(taken) <= set(reported), f"journal {json.dumps(taken)} poll {json.dumps(first_poll)}")
    # A job killed between the spooler's acceptance and its "handed" line is
    # found in the spooler's history at the restart: ok, and it did print.
    reached = {i for i, q, d in burst if d in out_bytes(q, before[q])}
    check("jobs handed to the spooler before the kill are reported ok, the others failed",
          all(reported.get(j) == handed or (reported.get(j) is True and j in reached)
              for j, handed in taken.items()), json.dumps({"journal": taken, "reported": reported}))
    check("no new job is handed out before that report",
          first_poll_at is not None and (first_handed is None or first_poll_at < first_handed))
    for q in printers:
        out = out_bytes(q, before[q])
        twice = [i for i, qq, d in burst + late if qq == q and out.count(d) > 1]
        check(f"{q} printed nothing twice across the kill", not twice, json.dumps(twice))
    rs = results_by_id()
    lying = [i for i, q, d in burst if True in rs.get(i, []) and d not in out_bytes(q, before[q])]
    check("no job reported ok that did not print", not lying, json.dumps(lying))

    # 5. Quitting: the log line, exit 0, the lock free for a new start at once.
    rc = stop_agent(third)
    check("quitting exits 0", rc == 0, f"status {rc}")
    # WM_CLOSE is a person's quit; SIGTERM is the system asking.
    closing = "el agente se cerró desde la bandeja" if runner else "el agente se cerró porque el sistema lo pidió"
    check("quitting is logged", closing in log_text())
    starts = log_text().count("agente de impresión de Velmora")
    n_second = log_text().count("ya hay otra copia")
    mark = len(records(record))
    fourth = start_agent()
    check("a new start takes the lock at once",
          wait_for(lambda: len(polls(mark)) > 0, 30) and fourth.poll() is None and
          log_text().count("agente de impresión de Velmora") == starts + 1 and
          log_text().count("ya hay otra copia") == n_second)
    before = sizes()
    d = ticket("Cocina")
    jid = queue_job("Cocina", d)
    check("and prints", wait_for(lambda: d in out_bytes("Cocina", before["Cocina"]), 60))

    # 6. Revocation: logged, and no poll after it.
    post(f"{base}/admin/revoke?agent=" + next(r["agentId"] for r in records(record) if r.get("event") == "pair"))
    check("the revocation is logged",
          wait_for(lambda: "Este agente fue revocado desde el panel de Velmora." in log_text(), 60))
    n = len(polls())
    time.sleep(5)
    check("no poll after the revocation", len(polls()) == n)
    check("the revoked agent keeps its tray", fourth.poll() is None)
    # A new pairing made with -code from another process: the revoked agent
    # takes it within seconds, without a restart.
    code = post(f"{base}/admin/codes")["code"]
    # Counted before -code: the agent may take the new pairing and poll before
    # -code itself has returned, and that poll is then held for 20 s.
    n = len(polls())
    r = subprocess.run(command("-code", code), env=agent_env(), capture_output=True, timeout=60)
    check("-code pairs the revoked PC again", r.returncode == 0, r.stderr.decode(errors="replace"))
    paired_at = time.monotonic()
    if check("the running agent polls again with the new pairing", wait_for(lambda: len(polls()) > n, 15)):
        print(f"the revoked agent polled again {time.monotonic() - paired_at:.1f}s after -code")
    # Once by the print loop as it stops, once by the supervisor as it takes the end; not again while it waits.
    check("the revocation is logged by the loop and the supervisor, once each",
          log_text().count("Este agente fue revocado desde el panel de Velmora.") == 2, log_text()[-2000:])
    stop_agent(fourth)

    # 7. Natively without a desktop: the agent waits; -code from another shell starts it.
    if not runner:
        os.remove(cfg)
        waiting = start_agent(desktop=False)
        check("without a desktop the agent says how to pair",
              wait_for(lambda: "vincules esta PC con -code" in log_text(), 30))
        code = post(f"{base}/admin/codes")["code"]
        r = subprocess.run(command("-code", code), env=agent_env(desktop=False), capture_output=True, timeout=60)
        check("-code pairs from another shell", r.returncode == 0, r.stderr.decode(errors="replace"))
        n = len(polls())
        check("the waiting agent starts polling", wait_for(lambda: len(polls()) > n, 20))
        check("still one agent", waiting.poll() is None)
        check("it said so once", log_text().count("vincules esta PC con -code") == 1)
        stop_agent(waiting)
finally:
    cleanup()
    if systest.failures():
        print("--- agent.log\n" + systest.log_excerpt(log_text(), 6000))
        for name in sorted(os.listdir(tmp)):
            if name.endswith(".err") or name == "sim.out":
                with open(os.path.join(tmp, name), errors="replace") as f:
                    print(f"--- {name}\n{f.read()[-3000:]}")
    subprocess.run(["rm", "-rf", tmp])

sys.exit(1 if systest.failures() else 0)
