#!/usr/bin/env python3
"""Crash suite: the whole agent (a plain start of the real executable, paired
with the panel stand-in, printing to the socket printers of scripts/testenv)
killed with SIGKILL at a random moment while a stream of jobs flows, started
again each time, N times; then one last start drains everything and the
accounting below must hold.

    crash.py EXE PANEL_SIM [--kills N] [--rate JOBS_PER_S] [--runner WINE_RUN] [--seed S]

Under Wine (--runner) EXE is the windows exe and the kill hits Wine's process
that runs it. Outside CTest, run it inside the printing test environment:
    scripts/testenv run tests/reliability/crash.py build/release/src/app/velmora-print-agent \\
        build/release/tools/panel-sim/panel-sim --kills 1000

Counted from the stand-in's record, the printers' bytes and the journal: jobs
handed out, journalled, printed, reported ok, reported failed. Must hold: no
job reported ok that did not reach a printer; no job printed more often than
the server handed it out; every journalled job got a result; no job reported
both ok and failed; the journal always opens (the log names no journal
failure) and ends without live jobs.

Jobs the stand-in handed to a poll whose agent was already dead, or whose
answer the agent never read, were never journalled and get no result: that is
the protocol's own gap (the server cannot see a held poll's agent die), counted
apart and not a failure.
"""

import argparse
import random
import sys
import time

from harness import Rig, report, wait_for

ap = argparse.ArgumentParser()
ap.add_argument("exe")
ap.add_argument("sim")
ap.add_argument("--kills", type=int, default=1000)
ap.add_argument("--rate", type=float, default=8.0, help="jobs per second fed to the stand-in")
ap.add_argument("--runner", default="")
ap.add_argument("--seed", type=int, default=None)
ap.add_argument("--max-alive", type=float, default=None,
                help="longest life of a start before its kill, in seconds (default 1.5, 6 under Wine)")
args = ap.parse_args()

seed = args.seed if args.seed is not None else random.randrange(1 << 30)
random.seed(seed)
max_alive = args.max_alive or (6.0 if args.runner else 1.5)
rig = Rig(args.exe, args.sim, args.runner or None, "crash")
fails = 0
t0 = time.monotonic()
try:
    rig.start_sim()
    rig.pair()
    print(f"seed {seed}; {args.kills} kills, a start lives 0-{max_alive:.1f} s; {args.rate} jobs/s", flush=True)
    rig.start_feed(args.rate)
    for k in range(args.kills):
        rig.start_agent()
        # Mostly in full flow, sometimes during start-up.
        time.sleep(random.uniform(0, max_alive))
        rig.kill_agent()
        if (k + 1) % 100 == 0:
            print(f"  {k + 1} kills, {len(rig.fed)} jobs fed, {time.monotonic() - t0:.0f} s", flush=True)
    rig.stop_feed()
    rig.start_agent()
    if not wait_for(rig.drained, 120 if not args.runner else 240, 0.5):
        print("FAIL the last start did not drain every job within its time")
        fails += 1
    rig.stop_agent()
    counts, checks = rig.account()
    print(f"after {args.kills} kills in {time.monotonic() - t0:.0f} s:")
    fails += report(counts, checks)
finally:
    rig.finish(fails)

sys.exit(1 if fails else 0)
