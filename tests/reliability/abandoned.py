#!/usr/bin/env python3
"""Abandoned polls: the whole agent against a stand-in that does not end a
superseded poll (`panel-sim serve --superseded hold`), while a stream of jobs
flows and the Cocina queue is stopped and started in cycles. Every stop and
start changes the queue's health, and each change makes the agent start a new
poll while the older one is still held by the server, which may hand the next
jobs to either.

    abandoned.py EXE PANEL_SIM [--seconds S] [--rate JOBS_PER_S] [--stopped S] [--started S]
                 [--runner WINE_RUN] [--seed S]

Outside CTest:
    scripts/testenv run tests/reliability/abandoned.py build/release/src/app/velmora-print-agent \\
        build/release/tools/panel-sim/panel-sim --seconds 150

Must hold: no job is lost (every job the stand-in handed out while the agent
ran was journalled and reported), and the accounting of the crash suite holds.
"""

import argparse
import random
import subprocess
import sys
import time

from harness import Rig, report, wait_for

ap = argparse.ArgumentParser()
ap.add_argument("exe")
ap.add_argument("sim")
ap.add_argument("--seconds", type=float, default=150.0, help="how long the queue is cycled")
ap.add_argument("--rate", type=float, default=4.5, help="jobs per second fed to the stand-in")
# Stops shorter than the watchdog's 5 s before it reprints a stuck job: a
# reprint racing the queue's start is the watchdog's matter, not this case's.
ap.add_argument("--stopped", type=float, default=4.5, help="seconds the queue stays stopped per cycle")
ap.add_argument("--started", type=float, default=4.0, help="seconds it runs between stops")
ap.add_argument("--runner", default="")
ap.add_argument("--seed", type=int, default=None)
args = ap.parse_args()
seed = args.seed if args.seed is not None else random.randrange(1 << 30)
random.seed(seed)

rig = Rig(args.exe, args.sim, args.runner or None, "abandoned", sim_args=["--superseded", "hold"])
fails = 0
t0 = time.monotonic()
try:
    rig.start_sim()
    rig.pair()
    print(f"seed {seed}; {args.seconds:.0f} s of cycles ({args.stopped:.0f} s stopped, "
          f"{args.started:.0f} s started); {args.rate} jobs/s", flush=True)
    rig.start_agent()
    rig.start_feed(args.rate)
    cycles = 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        subprocess.run([rig.env_script, "disable", rig.testenv, "Cocina"], check=True)
        time.sleep(args.stopped)
        subprocess.run([rig.env_script, "enable", rig.testenv, "Cocina"], check=True)
        time.sleep(args.started)
        cycles += 1
    rig.stop_feed()
    if not wait_for(rig.drained, 120 if not args.runner else 240, 0.5):
        print("FAIL not every job was printed and reported within its time")
        fails += 1
    rig.stop_agent()
    counts, checks = rig.account()
    # Health changes the server heard: each one started a poll beside a held one.
    changes, last = 0, None
    for p in rig.polls():
        states = tuple((h.get("queue"), h.get("state")) for h in p.get("printers", []) or [])
        changes += last is not None and states != last
        last = states
    results = rig.results()
    lost = sorted(j for j in rig.handed() if j not in results and j not in rig.journalled)
    counts["queue cycles"] = cycles
    counts["health changes sent"] = changes
    print(f"after {time.monotonic() - t0:.0f} s:")
    fails += report(counts, checks + [("no job handed out is lost", lost)])
finally:
    rig.finish(fails)

sys.exit(1 if fails else 0)
