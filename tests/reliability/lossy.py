#!/usr/bin/env python3
"""An answer lost on the wire: the agent runs in a network namespace behind a
slow lossy link (256 kbit/s, 3 % loss, 300 ms round trip) to nginx, which
stands in front of the stand-in; jobs flow, and the link goes down for 40 s
while they do. nginx takes the stand-in's whole answer at once; an answer
written just as the link goes down never reaches the agent, whose limit ends
the exchange first. With --redeliver S the stand-in hands such a job out
again by the rule of docs/server-contract.md (S: the wait after a hand-out).

    lossy.py EXE PANEL_SIM [--seconds S] [--rate R] [--outage S] [--redeliver S]

    scripts/testenv run tests/reliability/lossy.py build/release/src/app/velmora-print-agent \\
        build/release/tools/panel-sim/panel-sim --redeliver 90

Must hold (with --redeliver): no job handed out is lost, none is printed
twice, and the accounting of the crash suite holds. Without it, the run only
counts what was lost. Needs root (a network namespace and TUN devices).
"""

import argparse
import sys
import time

from front import Front
from harness import Rig, at_seconds, report, wait_for
from lossylink import LossyLink

ap = argparse.ArgumentParser()
ap.add_argument("exe")
ap.add_argument("sim")
ap.add_argument("--seconds", type=float, default=100.0, help="how long jobs flow")
ap.add_argument("--rate", type=float, default=1.5, help="jobs a second")
ap.add_argument("--outage", type=float, default=40.0, help="seconds the link is down, from a third of the flow")
ap.add_argument("--at-outage", type=int, default=3, help="jobs handed out just as the link goes down")
ap.add_argument("--redeliver", type=float, default=0.0, help="the stand-in's redelivery wait (0: off)")
ap.add_argument("--seed", type=int, default=None)
args = ap.parse_args()

sim_args = ["--redeliver", f"{args.redeliver:g}"] if args.redeliver > 0 else []
rig = Rig(args.exe, args.sim, None, "lossy", sim_args)
link = LossyLink(seed=args.seed)
front = None
at_outage = []
fails = 0
t0 = time.monotonic()
try:
    link.start()
    rig.start_sim()
    front = Front(rig.tmp, rig.port, listen_host=link.host_addr)
    front.start()
    rig.agent_url = front.url
    rig.prefix = link.prefix()
    rig.pair()
    rig.start_agent()
    if not wait_for(lambda: rig.polls(), 60, 0.2):
        raise SystemExit("the agent never polled over the link")
    rig.start_feed(args.rate)
    time.sleep(args.seconds / 3)
    # The worst moment: jobs written into a held poll's answer as the link
    # goes down (the feed paused meanwhile, so that a poll is held).
    rig.stop_feed()
    held = lambda: (p := rig.polls()) and time.time() - at_seconds(p[-1]["at"]) > 0.5 \
        and rig.state().get("queued") == 0  # noqa: E731
    wait_for(held, 30, 0.1)
    at_outage = [rig.queue_job() for _ in range(args.at_outage)]
    time.sleep(0.1)  # written by the stand-in, taken by nginx, on the wire
    link.outage(args.outage)
    print(f"  link down for {args.outage:g} s, {len(at_outage)} jobs handed out just before", flush=True)
    rig.start_feed(args.rate)
    time.sleep(max(0.0, args.seconds * 2 / 3))
    rig.stop_feed()
    # Time for the redelivery rule: its wait and two polls after it.
    settle = 60 + (args.redeliver + 60 if args.redeliver > 0 else 0)
    if not wait_for(rig.drained, settle, 1.0):
        print("FAIL not everything was printed and reported within its time")
        fails += 1
    # A last poll or two for a redelivery still due.
    if args.redeliver > 0:
        deadline = time.monotonic() + args.redeliver + 60
        lost = lambda: [j for j in rig.handed() if True not in rig.results().get(j, [])]  # noqa: E731
        while lost() and time.monotonic() < deadline:
            time.sleep(2)
        wait_for(rig.drained, 60, 1.0)
    rig.stop_agent()
    counts, checks = rig.account()
    handed, results, printed = rig.handed(), rig.results(), rig.printed()
    lost = sorted(j for j in handed if True not in results.get(j, []) and not printed.get(j))
    doubled = sorted(j for j, n in printed.items() if n > 1)
    counts["link"] = f"256 kbit/s, 3 % loss, 300 ms, down {args.outage:g} s; packets {link.counts()}"
    counts["redelivery"] = f"after {args.redeliver:g} s" if args.redeliver > 0 else "off"
    counts["handed out again by the rule"] = sum(1 for t in handed.values() if len(t) > 1)
    counts["lost (handed out, never printed nor reported ok)"] = len(lost)
    counts["  of those handed out just as the link went down"] = sum(1 for j in lost if j in at_outage)
    counts["printed twice or more"] = len(doubled)
    print(f"after {time.monotonic() - t0:.0f} s:")
    extra = [("no job printed twice", doubled)]
    if args.redeliver > 0:
        extra.append(("no job handed out is lost", lost))
    fails += report(counts, checks + extra)
except SystemExit as e:
    if e.code:
        print(f"FAIL {e.code}")
        fails += 1
finally:
    if front:
        front.stop()
    rig.finish(fails)
    link.stop()

sys.exit(1 if fails else 0)
