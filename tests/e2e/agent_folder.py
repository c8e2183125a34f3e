"""The agent folder prepared by someone else, with the real executable.

Each row lays out an agent folder the way a careless or hostile local user
could, starts the agent on it and checks what the agent did: a folder that is
another user's, or that others may write to, is refused at start (a Spanish
message naming the folder on standard error, exit status 1) and left exactly as
it was, the files its links point at untouched. Rows that need another user
(the folder made by "nobody") run only as root and are skipped otherwise.

usage: agent_folder.py AGENT
"""
import os
import pwd
import shutil
import signal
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


def snapshot(folder):
    """Every entry of folder with its kind, owner, mode and (for links) target."""
    out = {}
    for name in sorted(os.listdir(folder)):
        p = os.path.join(folder, name)
        st = os.lstat(p)
        out[name] = (st.st_mode, st.st_uid, os.readlink(p) if os.path.islink(p) else st.st_size)
    st = os.lstat(folder)
    out["."] = (st.st_mode, st.st_uid)
    return out


def run_agent(base, wait_for_socket):
    """Starts the agent with base as LOCALAPPDATA; returns (status, stderr).

    An agent that runs is stopped with SIGTERM once its menu socket is up."""
    env = dict(os.environ, LOCALAPPDATA=base, VELMORA_BASE_URL="http://127.0.0.1:9")
    for k in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(k, None)
    p = subprocess.Popen([agent], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if wait_for_socket:
        sock = os.path.join(base, "Velmora", "print-agent", "tray.sock")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and p.poll() is None:
            if os.path.exists(sock):
                break
            time.sleep(0.05)
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    try:
        _, err = p.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
        return None, err
    return p.returncode, err


root = os.geteuid() == 0
try:
    nobody = pwd.getpwnam("nobody")
except KeyError:
    nobody = None

work = tempfile.mkdtemp(prefix="velmora-folder-")
os.chmod(work, 0o755)


def layout(name, owner=None, mode=0o700, parent_owner=None, parent_mode=0o755):
    """base/Velmora/print-agent with links agent.log and config.json.tmp pointing
    at victim files outside; returns (base, folder, victims)."""
    base = os.path.join(work, name)
    os.makedirs(os.path.join(base, "Velmora", "print-agent"))
    os.chmod(base, 0o755)
    parent = os.path.join(base, "Velmora")
    folder = os.path.join(parent, "print-agent")
    victims = {}
    for link in ("agent.log", "config.json.tmp"):
        v = os.path.join(base, "victim-" + link)
        with open(v, "w") as f:
            f.write("de otro usuario\n")
        victims[v] = "de otro usuario\n"
        os.symlink(v, os.path.join(folder, link))
    if owner is not None:
        for p in (folder, *[os.path.join(folder, n) for n in os.listdir(folder)]):
            os.lchown(p, owner, owner)
    os.chmod(folder, mode)
    if parent_owner is not None:
        os.chown(parent, parent_owner, parent_owner)
    os.chmod(parent, parent_mode)
    return base, folder, victims


def victims_intact(victims):
    for v, text in victims.items():
        with open(v) as f:
            if f.read() != text:
                return False
    return True


# name, layout arguments, needs another user, refused, words the message must hold
rows = [
    ("made by another user, 0777", dict(owner="nobody", mode=0o777), True, True, ["es de otro usuario"]),
    ("made by another user, 0700", dict(owner="nobody", mode=0o700), True, True, ["es de otro usuario"]),
    ("the user's own, 0777", dict(mode=0o777), False, True, ["chmod 700"]),
    ("the user's own, group-writable", dict(mode=0o770), False, True, ["chmod 700"]),
    ("Velmora made by another user, 0777", dict(parent_owner="nobody", parent_mode=0o777), True, True,
     ["es de otro usuario"]),
    ("Velmora writable by everyone", dict(parent_mode=0o777), False, True, ["chmod go-w"]),
]

for name, args, needs_other, refused, words in rows:
    if needs_other and not (root and nobody):
        print(f"skip {name}: needs root to make a folder of another user")
        continue
    args = dict(args)
    for k in ("owner", "parent_owner"):
        if args.get(k) == "nobody":
            args[k] = nobody.pw_uid
    base, folder, victims = layout(name.replace(" ", "_").replace(",", ""), **args)
    before = snapshot(folder)
    status, err = run_agent(base, wait_for_socket=not refused)
    check(f"{name}: exit status 1", status == 1, f"status {status}, stderr {err!r}")
    check(f"{name}: says why and names the folder",
          "El agente no arranca" in err and folder in err and all(w in err for w in words), err)
    check(f"{name}: folder left as found", snapshot(folder) == before, f"{before} -> {snapshot(folder)}")
    check(f"{name}: linked files untouched", victims_intact(victims))

# The user's own safe folder holding the user's own links: the agent runs, but
# never writes through them (the log goes to standard error only).
base, folder, victims = layout("own_folder_own_links")
status, err = run_agent(base, wait_for_socket=True)
check("own 0700 folder with links: runs and quits cleanly", status == 0, f"status {status}, stderr {err!r}")
check("own 0700 folder with links: linked files untouched", victims_intact(victims))
check("own 0700 folder with links: agent.log is still the link", os.path.islink(os.path.join(folder, "agent.log")))

# A fresh start makes the folder 0700.
base = os.path.join(work, "fresh")
os.makedirs(base)
status, err = run_agent(base, wait_for_socket=True)
folder = os.path.join(base, "Velmora", "print-agent")
mode = os.stat(folder).st_mode & 0o777 if os.path.isdir(folder) else None
check("a new folder is made 0700", status == 0 and mode == 0o700, f"status {status}, mode {mode}, {err!r}")

shutil.rmtree(work, ignore_errors=True)
if failures:
    print(f"{len(failures)} failed")
    sys.exit(1)
print("all rows passed")
