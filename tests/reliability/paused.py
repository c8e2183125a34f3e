#!/usr/bin/env python3
"""A paused agent: the whole agent is stopped (SIGSTOP; under Wine, Wine's
process for the exe) while its long poll is held, the stand-in hands jobs to
that poll during the stop, and the agent is continued (SIGCONT) after its 45 s
limit for a whole exchange has passed. The answer waits in the socket: the
agent must read it, print its jobs and report them.

    paused.py EXE PANEL_SIM [--rounds N] [--stop S] [--jobs N] [--runner WINE_RUN]

Outside CTest (the long mode: three stops of 60 s):
    scripts/testenv run tests/reliability/paused.py build/release/src/app/velmora-print-agent \\
        build/release/tools/panel-sim/panel-sim --rounds 3 --stop 60

Must hold: every job handed out during a stop is printed and reported ok, and
the accounting of the crash suite holds.
"""

import argparse
import signal
import sys
import time

from harness import Rig, at_seconds, report, wait_for

ap = argparse.ArgumentParser()
ap.add_argument("exe")
ap.add_argument("sim")
ap.add_argument("--rounds", type=int, default=1)
ap.add_argument("--stop", type=float, default=50.0, help="seconds each stop lasts (the limit is 45 s)")
ap.add_argument("--jobs", type=int, default=4, help="jobs queued during each stop")
ap.add_argument("--runner", default="")
args = ap.parse_args()

rig = Rig(args.exe, args.sim, args.runner or None, "paused")
fails = 0
t0 = time.monotonic()
during = []  # ids queued while the agent was stopped
try:
    rig.start_sim()
    rig.pair()
    rig.start_agent()
    for k in range(args.rounds):
        # A poll held open with nothing to hand out: the last one the stand-in
        # took has been waiting a moment and no newer one came.
        def held():
            polls = rig.polls()
            return polls and time.time() - at_seconds(polls[-1]["at"]) > 1.0 and rig.state().get("queued") == 0
        if not wait_for(held, 60 if not args.runner else 120, 0.2):
            print("FAIL the agent never held a poll open")
            fails += 1
            break
        stopped_at = time.monotonic()
        rig.signal_agent(signal.SIGSTOP)
        time.sleep(1)
        for _ in range(args.jobs):
            during.append(rig.queue_job())
        # The stand-in writes them into the held poll's answer at once.
        wait_for(lambda: all(j in rig.handed() for j in during), 10, 0.2)
        time.sleep(max(0.0, args.stop - (time.monotonic() - stopped_at)))
        rig.signal_agent(signal.SIGCONT)
        print(f"  stop {k + 1}: {time.monotonic() - stopped_at:.0f} s, {args.jobs} jobs handed out meanwhile",
              flush=True)
    if not wait_for(rig.drained, 60 if not args.runner else 120, 0.5):
        print("FAIL not every job was printed and reported within its time")
        fails += 1
    rig.stop_agent()
    counts, checks = rig.account()
    results, printed = rig.results(), rig.printed()
    lost = [j for j in during if True not in results.get(j, [])]
    counts["handed out during a stop"] = len(during)
    counts["  of which printed"] = sum(1 for j in during if printed.get(j, 0))
    counts["  of which lost (not printed, not reported ok)"] = len(lost)
    print(f"after {time.monotonic() - t0:.0f} s:")
    fails += report(counts, checks + [("every job handed out during a stop is printed and reported ok", lost)])
finally:
    rig.finish(fails)

sys.exit(1 if fails else 0)
