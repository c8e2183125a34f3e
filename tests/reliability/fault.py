#!/usr/bin/env python3
"""Fault suite: the whole agent with a steady stream of jobs while, one after
the other, the panel stand-in is stopped and started again on the same port,
answers 500 for a while, answers slowly, drops connections mid-answer, a
printer's queue is disabled and enabled again, and a socket printer refuses
connections.

    fault.py EXE PANEL_SIM [--rate JOBS_PER_S] [--seed S]

Native only: the stuck-queue part needs the spooler's list of a queue's jobs,
which Wine does not give (EnumJobsW). Outside CTest:
    scripts/testenv run tests/reliability/fault.py build/release/src/app/velmora-print-agent \\
        build/release/tools/panel-sim/panel-sim

Must hold: after each fault the agent polls again by itself within its backoff
(30 s at most); no result is lost (every job handed out is reported, and the
accounting of the crash suite holds); a job stuck in the disabled queue is
deleted and printed once more, exactly once; the server sees that queue
"stuck" and then "ok" again.
"""

import argparse
import random
import sys
import time

from harness import Rig, at_seconds, report, wait_for

ap = argparse.ArgumentParser()
ap.add_argument("exe")
ap.add_argument("sim")
ap.add_argument("--rate", type=float, default=3.0)
ap.add_argument("--seed", type=int, default=None)
args = ap.parse_args()
seed = args.seed if args.seed is not None else random.randrange(1 << 30)
random.seed(seed)

MAX_BACKOFF = 30.0
SLACK = 5.0
rig = Rig(args.exe, args.sim, None, "fault")
fails = 0
recoveries = []


def check(name, ok, detail=""):
    global fails
    print(("ok   " if ok else "FAIL ") + name + ("" if ok or not detail else f": {detail}"), flush=True)
    fails += not ok
    return ok


def poll_times():
    return [at_seconds(p["at"]) for p in rig.polls()]


def comes_back(what, since):
    """The first poll the stand-in takes after `since` (wall time) comes within the backoff."""
    ok = wait_for(lambda: any(t > since for t in poll_times()), MAX_BACKOFF + SLACK, 0.2)
    took = min((t for t in poll_times() if t > since), default=None)
    took = None if took is None else took - since
    recoveries.append((what, took))
    check(f"{what}: the agent polls again within its backoff",
          ok, f"{took}")


def health(queue):
    """The states the server was told for a queue, in order, without repeats."""
    out = []
    for p in rig.polls():
        for h in p.get("printers", []) or []:
            if h.get("queue") == queue and (not out or out[-1] != h.get("state")):
                out.append(h.get("state"))
    return out


t0 = time.monotonic()
try:
    rig.start_sim()
    rig.pair()
    print(f"seed {seed}; {args.rate} jobs/s", flush=True)
    rig.start_agent()
    rig.start_feed(args.rate)
    time.sleep(3)

    # The stand-in stops and starts again on the same port, knowing the agent.
    rig.stop_sim()
    time.sleep(5)
    rig.start_sim()
    comes_back("stand-in restarted", time.time())

    for mode, seconds in (("500", 6), ("drop", 6), ("slow", 12)):
        rig.fault(mode, seconds, ms=4000 if mode == "slow" else None)
        time.sleep(seconds)
        comes_back(f"fault {mode} for {seconds} s", time.time())
        time.sleep(2)

    # A disabled queue: its jobs wait; after 30 s the watchdog calls them stuck,
    # deletes them and hands them over once more; the queue is enabled soon
    # after, before the second copy could be called stuck.
    reprints_before = rig.log_text().count("se borró y se reimprime")
    subprocess_env = rig.env_script
    import subprocess
    subprocess.run([subprocess_env, "disable", rig.testenv, "Cocina"], check=True)
    disabled_at = time.time()
    check("the server hears Cocina is stuck", wait_for(lambda: "stuck" in health("Cocina"), 60, 0.5),
          str(health("Cocina")))
    time.sleep(6)  # a tick more: the reprinted copies wait in the disabled queue too
    enabled_at = time.time()
    subprocess.run([subprocess_env, "enable", rig.testenv, "Cocina"], check=True)
    check("and then that it is ok again", wait_for(lambda: health("Cocina")[-2:] == ["stuck", "ok"], 30, 0.5),
          str(health("Cocina")))
    reprinted = rig.log_text().count("se borró y se reimprime") - reprints_before
    # The tick that deletes and reprints a stuck job must not call the queue
    # "ok": the copy waits in the same disabled queue.
    while_disabled = []
    for p in rig.polls():
        t = at_seconds(p["at"])
        for h in p.get("printers", []) or []:
            if h.get("queue") == "Cocina" and disabled_at < t < enabled_at and \
                    (not while_disabled or while_disabled[-1] != h.get("state")):
                while_disabled.append(h.get("state"))
    flaps = max(0, while_disabled.count("ok") - (while_disabled[:1] == ["ok"]))
    check("the server hears no ok while Cocina is still disabled", not flaps, str(while_disabled))
    check("the watchdog printed the stuck jobs once more", reprinted > 0, rig.log_text()[-1500:])

    # A socket printer that refuses connections for a while.
    subprocess.run([subprocess_env, "refuse", rig.testenv, "Barra"], check=True)
    time.sleep(10)
    subprocess.run([subprocess_env, "accept", rig.testenv, "Barra"], check=True)

    rig.stop_feed()
    check("every job is printed and reported in the end", wait_for(rig.drained, 120, 0.5))
    rig.stop_agent()
    printed = rig.printed()
    once = [j for j, q in rig.fed if q == "Cocina" and j in rig.handed() and printed.get(j, 0) != 1]
    check("every Cocina job printed exactly once across the stuck queue", not once,
          str([(j, printed.get(j, 0)) for j in once][:20]))
    counts, checks = rig.account()
    counts["jobs the stand-in could not take while down"] = rig.feed_errors
    counts["queued jobs lost with the stand-in's restart"] = len(
        [j for j, _ in rig.fed if j not in rig.handed()])
    counts["stuck jobs printed once more"] = reprinted
    print(f"after {time.monotonic() - t0:.0f} s:")
    fails += report(counts, checks)
    for what, took in recoveries:
        print(f"  back after {what}: {took:.1f} s" if took is not None else f"  {what}: never")
finally:
    rig.finish(fails)

sys.exit(1 if fails else 0)
