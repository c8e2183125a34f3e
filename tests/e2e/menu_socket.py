"""The headless menu socket of the real agent, used as careless and slow clients.

The agent runs unpaired without a desktop. Rows: slow and silent clients do not
hold other requests and are cut off after their request limit; a line ending
in CRLF is taken; clicks answer with what a desktop would have shown; "Salir"
answers and the agent ends with status 0. Prints the figures it measured.

usage: menu_socket.py AGENT
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

agent = sys.argv[1]
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail and not ok else ""))
    if not ok:
        failures.append(name)


base = tempfile.mkdtemp(prefix="velmora-menu-")
sock_path = os.path.join(base, "Velmora", "print-agent", "tray.sock")
env = dict(os.environ, LOCALAPPDATA=base, VELMORA_BASE_URL="http://127.0.0.1:9")
for k in ("DISPLAY", "WAYLAND_DISPLAY"):
    env.pop(k, None)
proc = subprocess.Popen([agent], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def connect():
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(30)
    s.connect(sock_path)
    return s


def ask(request):
    s = connect()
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


def timed(request):
    t = time.monotonic()
    reply = ask(request)
    return reply, time.monotonic() - t


def id_of(title):
    for line in ask("menu\n").splitlines():
        parts = line.strip().split("\t")
        if len(parts) == 3 and parts[2] == title:
            return int(parts[0])
    return None


try:
    deadline = time.monotonic() + 20
    while not os.path.exists(sock_path) and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)
    # The socket is bound before the tray has built its menu: until then "menu"
    # answers with no lines.
    up = False
    while time.monotonic() < deadline and proc.poll() is None and not up:
        try:
            up = ask("menu\n").startswith("1\t")
        except OSError:
            pass
        if not up:
            time.sleep(0.05)
    check("the menu socket is up", up)

    # A client that sends a byte every 1.9 s, and another request meanwhile.
    slow = connect()
    slow.sendall(b"m")
    t0 = time.monotonic()
    reply, took = timed("menu\n")
    check("a request during a slow client is answered at once", reply.startswith("1\t") and took < 1,
          f"{took:.2f}s {reply!r}")
    print(f"     menu answered in {took * 1000:.0f} ms while a slow client is connected")
    closed_after = None
    for _ in range(5):
        time.sleep(1.9 - (time.monotonic() - t0) % 1.9)
        try:
            slow.sendall(b"e")
            slow.settimeout(0.05)
            if slow.recv(16) == b"":
                closed_after = time.monotonic() - t0
                break
        except socket.timeout:
            continue
        except OSError:
            closed_after = time.monotonic() - t0
            break
    slow.close()
    check("the slow client is cut off within its request limit", closed_after is not None and closed_after < 4.5,
          f"{closed_after}")
    print(f"     slow client (a byte every 1.9 s) cut off after {closed_after:.1f} s")

    # Ten silent clients, and a request meanwhile.
    silent = [connect() for _ in range(10)]
    reply, took = timed("menu\n")
    check("a request during ten silent clients is answered at once", reply.startswith("1\t") and took < 1,
          f"{took:.2f}s")
    print(f"     menu answered in {took * 1000:.0f} ms with ten silent clients connected")
    for s in silent:
        s.close()

    check("a line ending in CRLF is taken", ask("menu\r\n").startswith("1\t"))

    updates = id_of("Buscar actualizaciones")
    reply = ask(f"click {updates}\r\n")
    check("the update check answers with its finding",
          reply.split("\n")[0] in ("ok", "error") and "Actualizaciones" in reply, repr(reply))
    pair = id_of("Vincular esta PC")
    reply = ask(f"click {pair}\n")
    check("pairing without a desktop says to use -code", reply.startswith("error\n") and "-code" in reply, repr(reply))
    unpair = id_of("Desvincular")
    check("a hidden line answers no", ask(f"click {unpair}\n").startswith("no\n"))
    check("anything else answers ?", ask("desvincular todo\n").startswith("?\n"))

    quit_id = id_of("Salir")
    reply = ask(f"click {quit_id}\n")
    check("Salir answers before the agent ends", reply.startswith("ok\nSalir\n"), repr(reply))
    try:
        status = proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        status = None
    check("the agent ends with status 0", status == 0, f"{status}")
finally:
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    err = proc.stderr.read()
    shutil.rmtree(base, ignore_errors=True)

if failures:
    print(err)
    print(f"{len(failures)} failed")
    sys.exit(1)
print("all rows passed")
