#!/usr/bin/env python3
"""An answer lost on the wire, short form: the stand-in hands jobs out in a
poll answer it cuts halfway (fault "lose"), so the agent never reads them.
With --redeliver the stand-in hands them out again once two polls of the agent,
after the wait, say nothing of them (the rule in docs/server-contract.md).

    redelivery.py EXE PANEL_SIM [--after SECONDS] [--rounds N]

Must hold: every job is printed exactly once and reported ok; the lost ones
were handed out twice and printed once; nothing is left anywhere.
"""

import argparse
import sys
import time

from harness import Rig, check, failures, wait_for

ap = argparse.ArgumentParser()
ap.add_argument("exe")
ap.add_argument("sim")
ap.add_argument("--after", type=float, default=2.0)
ap.add_argument("--rounds", type=int, default=2)
args = ap.parse_args()

rig = Rig(args.exe, args.sim, None, "redelivery", sim_args=("--redeliver", str(args.after)))

try:
    rig.start_sim()
    rig.pair()
    rig.start_agent()
    if not check("the agent polls", wait_for(lambda: len(rig.polls()) > 0, 30, 0.1)):
        sys.exit(1)

    # Each round: a job whose answer is cut, then jobs that end the agent's
    # held polls until the lost one is printed.
    lost, others, took = [], [], []
    for _ in range(args.rounds):
        time.sleep(1.0)  # the agent's poll is held now
        rig.fault("lose", 2)
        jid = rig.queue_job()
        lost.append(jid)
        lost_at = time.monotonic()
        check("the lost answer left the stand-in", wait_for(lambda: jid in rig.handed(), 10, 0.1), str(rig.handed()))
        time.sleep(2.5)  # the fault is over
        while time.monotonic() - lost_at < 60 and not rig.printed().get(jid, 0):
            others.append(rig.queue_job())
            time.sleep(1.0)
        took.append(time.monotonic() - lost_at)
    every = lost + others
    done = wait_for(lambda: all(True in rig.results().get(j, []) for j in every), 60, 0.2)
    printed, handed, results = rig.printed(), rig.handed(), rig.results()
    twice = [j for j in every if printed.get(j, 0) > 1]
    missing = [j for j in every if printed.get(j, 0) == 0]
    print(f"  lost on the wire {len(lost)}, other jobs {len(others)}; printed once "
          f"{sum(1 for j in every if printed.get(j, 0) == 1)} of {len(every)}, lost {len(missing)}, "
          f"twice {len(twice)}; the lost ones printed {', '.join(f'{t:.1f}' for t in took)} s after their "
          f"answer was cut")
    check("every job printed exactly once", not twice and not missing, f"twice {twice}, missing {missing}")
    check("every job reported ok", done, str({j: results.get(j) for j in every}))
    check("the lost jobs were handed out twice", all(len(handed.get(j, [])) == 2 for j in lost),
          str({j: handed.get(j) for j in lost}))
    check("the others once", all(len(handed.get(j, [])) == 1 for j in others))
    check("nothing is left", wait_for(rig.drained, 30, 0.5))
finally:
    rig.finish(failures())

sys.exit(1 if failures() else 0)
