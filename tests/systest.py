"""What the whole-system test scripts share: the ok/FAIL lines, waiting for a
condition, the printing test environment's variables, Wine paths, the panel
stand-in's admin calls and record, and the journal replayed as the agent does."""

import json
import os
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
