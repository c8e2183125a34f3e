"""What the whole-system test scripts share: the ok/FAIL lines, waiting for a
condition, the printing test environment's variables, Wine paths, the panel
stand-in's admin calls and record, and the journal replayed as the agent does."""

import json
import os
import re
import subprocess
import time
import urllib.request

_fails = 0


def check(name, ok, detail=""):
    global _fails
    print(("ok   " if ok else "FAIL ") + name + ("" if ok or not detail else f": {detail}"), flush=True)
    if not ok:
        _fails += 1
    return ok


def failures():
    return _fails


def wait_for(pred, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        if pred():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


def read_env(folder):
    """The KEY=VALUE lines of a printing test environment (scripts/testenv)."""
    env = {}
    with open(os.path.join(folder, "env")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            if k:
                env[k] = v
    return env


def win_path(p):
    return "Z:" + p.replace("/", "\\")


def post(url, body=b"", headers=None):
    req = urllib.request.Request(url, data=body, headers=headers or {}, method="POST")
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"{}")


def records(path):
    """The stand-in's record, one JSON value per line."""
    out = []
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                out.append(json.loads(line))
    return out


def live_jobs(journal):
    """The jobs a journal file still holds, replayed the way the journal does:
    id → handed to the spooler."""
    state, order = {}, []
    if not os.path.exists(journal):
        return {}
    with open(journal, "rb") as f:
        for raw in f.read().split(b"\n"):
            try:
                rec = json.loads(raw)
            except ValueError:
                continue
            jid, op = rec.get("jobId", ""), rec.get("op", "")
            if not jid:
                continue
            if op == "begin" and jid not in state:
                state[jid] = False
                order.append(jid)
            elif op == "handed":
                if jid not in state:
                    order.append(jid)
                state[jid] = True
            elif op == "drop" and jid in state:
                del state[jid]
                order.remove(jid)
    return {j: state[j] for j in order}


def wine_command(runner, exe, tmp, appdata, standin, *args):
    """The windows exe under Wine through a batch file that sets its folder and
    puts the dialog stand-ins first on PATH."""
    bat = os.path.join(tmp, "run.bat")
    with open(bat, "w") as f:
        f.write("@echo off\r\n")
        f.write(f"set LOCALAPPDATA={win_path(appdata)}\r\n")
        f.write(f"set PATH={win_path(standin)};%PATH%\r\n")
        f.write(f"{win_path(exe)} %*\r\n")
        f.write("exit /b %ERRORLEVEL%\r\n")
    return [runner, "cmd", "/c", win_path(bat), *args]


def wine_pids(exe):
    """Linux pids running the windows exe."""
    out = subprocess.run(["pgrep", "-f", re.escape(win_path(exe))], capture_output=True, text=True).stdout
    return [int(s) for s in out.split() if int(s) != os.getpid()]


def text_of(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def printed_since(printers, sizes):
    """What the printers' files received past the given sizes."""
    out = b""
    for q in printers:
        with open(printers[q], "rb") as f:
            f.seek(sizes[q])
            out += f.read()
    return out


def log_excerpt(text, limit=6000):
    """The log for a failure report: a message already shown earlier (a queue the
    spooler keeps refusing, every few seconds) is left out and counted, so the
    lines that tell what happened are not pushed out of the tail."""
    seen = set()
    kept = []
    repeats = 0
    for line in text.splitlines():
        m = re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)", line)
        message = m.group(1) if m else line
        if message in seen:
            repeats += 1
            continue
        seen.add(message)
        kept.append(line)
    out = "\n".join(kept)[-limit:]
    return out + (f"\n({repeats} repeated lines left out)" if repeats else "")
