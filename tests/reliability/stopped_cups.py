#!/usr/bin/env python3
"""The CUPS server stopped (SIGSTOP) for 30 s while a ticket waits in a
stopped queue and the agent prints: then a test print to Cocina (which hangs
in the stopped server), and within a second "Desvincular" (confirmed) and
"Buscar actualizaciones" beside it, then "Salir", on the menu socket. Prints
the time to each answer and to the agent's exit.

    scripts/testenv run tests/reliability/stopped_cups.py build/native/src/app/velmora-print-agent \\
        build/native/tools/panel-sim/panel-sim [--stop 30]

Must hold: "Desvincular" and "Buscar actualizaciones" are answered within 2 s
each (the hung test print holds only its printer), and the agent exits 0
within 5 s of "Salir", with the server still stopped.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from harness import Rig, wait_for

ap = argparse.ArgumentParser()
ap.add_argument("exe")
ap.add_argument("sim")
ap.add_argument("--stop", type=float, default=30.0)
args = ap.parse_args()

rig = Rig(args.exe, args.sim, None, "stopped-cups")
sock_path = os.path.join(rig.folder, "tray.sock")
fails = 0


def ask(request, timeout=90):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(timeout)
    s.connect(sock_path)
    s.sendall(request.encode())
    s.shutdown(socket.SHUT_WR)
    out = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        out += chunk
    s.close()
    return out.decode()


def id_of(title):
    for line in ask("menu\n").splitlines():
        parts = line.strip().split("\t")
        if len(parts) == 3 and parts[2] == title:
            return int(parts[0])
    return None


def timed_click(title, yes=False):
    i = id_of(title)
    t = time.monotonic()
    try:
        reply = ask(f"click {i}{' yes' if yes else ''}\n")
    except OSError as e:
        reply = f"<{e}>"
    return reply.strip().replace("\n", " | "), time.monotonic() - t


def check(name, ok, detail=""):
    global fails
    print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail and not ok else ""), flush=True)
    if not ok:
        fails += 1


cupsd = int(open(os.path.join(rig.testenv, "cupsd.pid")).read().strip())
env_script = rig.env_script
stopped = False
try:
    rig.start_sim()
    rig.pair()
    rig.start_agent()
    check("the menu socket is up", wait_for(lambda: os.path.exists(sock_path) and id_of("Desvincular"), 30, 0.2))
    # A ticket that waits in a stopped queue: the watchdog looks at it every pass.
    subprocess.run([env_script, "disable", rig.testenv, "Cocina"], check=True)
    first = rig.queue_job("Cocina")
    check("the first ticket is handed to the spooler", wait_for(lambda: first in rig.handed(), 30, 0.2))
    time.sleep(1)
    os.kill(cupsd, signal.SIGSTOP)
    stopped = True
    stopped_at = time.monotonic()
    # A second ticket arrives while the server is stopped: its submission hangs.
    rig.queue_job("Barra")
    time.sleep(6)  # a watchdog pass and the submission are stuck in the stopped server now
    test_print = {}
    tp = threading.Thread(target=lambda: test_print.update(r=timed_click("Cocina")))
    tp.start()
    time.sleep(0.5)
    reply, took = timed_click("Desvincular", yes=True)
    print(f"  Desvincular answered after {took:.2f} s: {reply}")
    check("Desvincular is answered within 2 s beside the hung test print", "desvinculada" in reply and took <= 2,
          reply)
    check("the PC is unpaired", not os.path.exists(os.path.join(rig.folder, "config.json")))
    reply, took = timed_click("Buscar actualizaciones")
    print(f"  Buscar actualizaciones answered after {took:.2f} s: {reply}")
    check("Buscar actualizaciones is answered within 2 s", took <= 2, reply)
    reply, took = timed_click("Salir")
    t_quit = time.monotonic()
    print(f"  Salir answered after {took:.2f} s: {reply}")
    check("Salir is answered", "se cierra" in reply, reply)
    try:
        rc = rig.agent.wait(timeout=60)
    except subprocess.TimeoutExpired:
        rc = None
    print(f"  exit {rc} after {time.monotonic() - t_quit:.2f} s from the click on Salir "
          f"({time.monotonic() - stopped_at:.1f} s into the stop)")
    check("the agent exits 0 within 5 s of Salir", rc == 0 and time.monotonic() - t_quit <= 5.5)
    tp.join(timeout=60)
    if "r" in test_print:
        print(f"  the test print to Cocina answered after {test_print['r'][1]:.2f} s: {test_print['r'][0]}")
    time.sleep(max(0.0, args.stop - (time.monotonic() - stopped_at)))
finally:
    if stopped:
        os.kill(cupsd, signal.SIGCONT)
    subprocess.run([env_script, "enable", rig.testenv, "Cocina"])
    print("log tail:")
    print("\n".join(rig.log_text().splitlines()[-12:]))
    rig.finish(fails)

sys.exit(1 if fails else 0)
