#!/usr/bin/env python3
"""Behind a reverse proxy whose read timeout is shorter than the agent's held
poll: nginx with proxy_read_timeout 5 s in front of the stand-in, the agent
pointed at nginx. Over a quiet period a few jobs arrive, one at a time, far
apart; the tray's status is read from the menu socket twice a second.

    proxy.py EXE PANEL_SIM [--seconds S] [--jobs N] [--read-timeout S]

Outside CTest (the long mode):
    scripts/testenv run tests/reliability/proxy.py build/release/src/app/velmora-print-agent \\
        build/release/tools/panel-sim/panel-sim --seconds 180 --jobs 12

Must hold: the status never reads "sin conexión" once the agent has polled,
every job reaches the agent within 2 s of being queued, the log's lines about
failed polls name no HTML, and the accounting of the crash suite holds.
Prints the figures: time "sin conexión", latency median and max, polls a
minute, the front's answers.
"""

import argparse
import os
import random
import socket
import statistics
import sys
import time

from front import Front
from harness import Rig, at_seconds, records, report, wait_for

ap = argparse.ArgumentParser()
ap.add_argument("exe")
ap.add_argument("sim")
ap.add_argument("--seconds", type=float, default=40.0, help="length of the quiet period")
ap.add_argument("--jobs", type=int, default=4, help="jobs queued, far apart, during it")
ap.add_argument("--read-timeout", type=float, default=5.0, help="the front's proxy_read_timeout")
ap.add_argument("--seed", type=int, default=None)
args = ap.parse_args()
random.seed(args.seed)

rig = Rig(args.exe, args.sim, None, "proxy")
front = None
fails = 0


def status():
    """The tray's status line as the menu socket gives it, or None."""
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(os.path.join(rig.folder, "tray.sock"))
            s.sendall(b"menu\n")
            s.shutdown(socket.SHUT_WR)
            out = b""
            while chunk := s.recv(4096):
                out += chunk
        return out.decode(errors="replace")
    except OSError:
        return None


try:
    rig.start_sim()
    front = Front(rig.tmp, rig.port, args.read_timeout)
    front.start()
    rig.agent_url = front.url
    rig.pair()
    rig.start_agent()
    if not wait_for(lambda: rig.polls() and status() is not None, 60, 0.2):
        raise SystemExit("the agent never polled behind the front")
    # The quiet period: jobs one at a time, far apart, at random moments.
    t0 = time.time()
    due = sorted(t0 + args.seconds * (k + random.uniform(0.2, 0.8)) / args.jobs for k in range(args.jobs))
    queued, samples = [], []
    while time.time() < t0 + args.seconds:
        if due and time.time() >= due[0]:
            due.pop(0)
            queued.append(rig.queue_job("Cocina"))
        s = status()
        if s is not None:
            samples.append("sin conexión" in s.lower())
        time.sleep(0.5)
    t1 = time.time()
    if not wait_for(rig.drained, 60, 0.5):
        print("FAIL not every job was printed and reported within its time")
        fails += 1
    rig.stop_agent()

    recs = records(rig.record)
    queued_at = {r["id"]: at_seconds(r["at"]) for r in recs if r.get("event") == "job"}
    handed = rig.handed()
    latency = [handed[j][0] - queued_at[j] for j in queued if j in handed]
    polls = [r for r in recs if r.get("event") == "poll" and t0 <= at_seconds(r["at"]) <= t1]
    lines = [ln for ln in rig.log_text().splitlines() if "poll" in ln]
    failed_lines = [ln for ln in lines if "falló" in ln or "cortó" in ln]
    offline = sum(samples) / len(samples) if samples else 1.0

    counts, checks = rig.account()
    counts["quiet period (s)"] = round(t1 - t0)
    counts["time \"sin conexión\" (share of samples)"] = f"{100 * offline:.0f} % of {len(samples)}"
    counts["jobs in the quiet period"] = len(queued)
    counts["latency to the agent, median (s)"] = f"{statistics.median(latency):.2f}" if latency else "-"
    counts["latency to the agent, max (s)"] = f"{max(latency):.2f}" if latency else "-"
    counts["polls a minute"] = f"{60 * len(polls) / (t1 - t0):.1f}"
    counts["holds asked (wait_ms)"] = sorted({p.get("wait_ms", 0) for p in polls})
    counts["front's answers to polls"] = front.statuses()
    counts["log lines about failed or cut polls"] = len(failed_lines)
    counts["  longest (characters)"] = max((len(ln) for ln in failed_lines), default=0)
    print(f"behind a front with proxy_read_timeout {args.read_timeout:g}s, after {time.time() - t0:.0f} s:")
    fails += report(counts, checks + [
        ("the status never reads \"sin conexión\"", [f"{100 * offline:.0f} %"] if offline > 0 else []),
        ("every job reaches the agent within 2 s", [f"{x:.1f}" for x in latency if x > 2.0]
         + [j for j in queued if j not in handed]),
        ("no log line carries a page's HTML", [ln[:120] for ln in lines if "<html" in ln.lower()]),
    ])
except SystemExit as e:
    if e.code:
        print(f"FAIL {e.code}")
        fails += 1
finally:
    if front:
        front.stop()
    rig.finish(fails)

sys.exit(1 if fails else 0)
