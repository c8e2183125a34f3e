#!/usr/bin/env python3
"""Clock jumps: the whole agent, its wall clock moved hours under it (libfaketime,
the offset changed while it runs; the monotonic clock left alone, as setting a
PC's clock does), while a ticket waits in a disabled CUPS queue and the server
has already been told "stuck".

    clockjump.py EXE PANEL_SIM [--forward HOURS] [--back HOURS]

Native only (libfaketime works on the native process; Wine's clock is another
story). Outside CTest:
    scripts/testenv run tests/reliability/clockjump.py build/native/src/app/velmora-print-agent \\
        build/native/tools/panel-sim/panel-sim

Must hold: the ticket is deleted and printed once more, once (the watchdog's
record neither expires with a forward jump nor stays "too fresh" with a
backward one), it is never deleted as old, it reaches the printer exactly once
when the queue is enabled, it is reported ok and never failed, and the server hears
"stuck" from the first report until the queue runs again, never "ok" between.
"""

import argparse
import os
import subprocess
import sys
import time

from harness import Rig, check, failures, report, wait_for

FAKETIME_LIBS = ("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                 "/usr/lib/faketime/libfaketime.so.1")

ap = argparse.ArgumentParser()
ap.add_argument("exe")
ap.add_argument("sim")
ap.add_argument("--forward", type=float, default=3.0, help="hours the wall clock jumps forward")
ap.add_argument("--back", type=float, default=5.0, help="hours it then jumps back")
args = ap.parse_args()

lib = next((p for p in FAKETIME_LIBS if os.path.exists(p)), None)
if lib is None:
    raise SystemExit("libfaketime is not installed (scripts/install-deps)")


class FakedRig(Rig):
    """The agent's wall clock is the real one plus the offset written to a file."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.offset_file = os.path.join(self.tmp, "faketime")
        self.set_offset(0)

    def set_offset(self, seconds):
        tmp = self.offset_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{int(seconds):+d}\n")
        os.replace(tmp, self.offset_file)

    def agent_env(self):
        e = super().agent_env()
        e.update(LD_PRELOAD=lib, FAKETIME_TIMESTAMP_FILE=self.offset_file, FAKETIME_NO_CACHE="1",
                 FAKETIME_DONT_FAKE_MONOTONIC="1", FAKETIME_DONT_RESET="1")
        # The sanitized build's runtime must otherwise come first in the preload list.
        e["ASAN_OPTIONS"] = ":".join(filter(None, [e.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        return e


rig = FakedRig(args.exe, args.sim, None, "clockjump")
reported = 0  # failures counted by report()


def states(queue, since=0):
    """The states the server was told for a queue from poll number `since` on, without repeats."""
    out = []
    for p in rig.polls()[since:]:
        for h in p.get("printers", []) or []:
            if h.get("queue") == queue and (not out or out[-1] != h.get("state")):
                out.append(h.get("state"))
    return out


def testenv(*a):
    subprocess.run([rig.env_script, *a[:1], rig.testenv, *a[1:]], check=True)


t0 = time.monotonic()
enabled = False
try:
    rig.start_sim()
    rig.pair()
    testenv("disable", "Cocina")
    rig.start_agent()
    check("the agent polls", wait_for(lambda: len(rig.polls()) > 0, 30, 0.2))
    jid = rig.queue_job("Cocina")
    doc = "Velmora " + jid[:8]
    check("the server hears Cocina is stuck", wait_for(lambda: "stuck" in states("Cocina"), 30, 0.2),
          str(states("Cocina")))
    # Told "stuck" on the first pass, at most 5 s after the print; the reprint is
    # due on the next one. The wall clock jumps now, before it.
    rig.set_offset(args.forward * 3600)
    stuck_from = next(k for k, p in enumerate(rig.polls())
                      if any(h.get("queue") == "Cocina" and h.get("state") == "stuck" for h in p.get("printers") or []))
    check("the ticket is deleted and printed once more",
          wait_for(lambda: "se borró y se reimprime" in rig.log_text(), 20, 0.2), rig.log_text()[-1500:])
    time.sleep(6)  # a pass with the copy waiting
    rig.set_offset((args.forward - args.back) * 3600)
    time.sleep(11)  # two passes after a jump back
    testenv("enable", "Cocina")
    enabled = True
    enabled_poll = len(rig.polls())
    check("the ticket reaches the printer", wait_for(lambda: rig.printed().get(jid, 0) >= 1, 30, 0.2))
    check("the server hears Cocina is ok again", wait_for(lambda: "ok" in states("Cocina", enabled_poll), 30, 0.2),
          str(states("Cocina")))
    check("the ticket is reported ok", wait_for(lambda: True in rig.results().get(jid, []), 30, 0.2),
          str(rig.results().get(jid)))
    time.sleep(1)
    rig.stop_agent()

    log = rig.log_text()
    printed = rig.printed().get(jid, 0)
    check("printed exactly once", printed == 1, str(printed))
    check("never deleted as old", "(vieja)" not in log, log[-1500:])
    check("reprinted once", log.count(f"\"{doc}\" estaba trabado en \"Cocina\", se borró y se reimprime") == 1,
          log[-1500:])
    # A poll cut short by a health change may carry the same result again.
    check("reported ok, never failed", set(rig.results().get(jid, [])) == {True}, str(rig.results().get(jid)))
    told = states("Cocina", stuck_from)
    check("the server hears stuck until the queue runs, never ok between", told == ["stuck", "ok"], str(told))
    counts, checks = rig.account()
    print(f"after {time.monotonic() - t0:.0f} s:")
    reported += report(counts, checks)
finally:
    if not enabled:
        subprocess.run([rig.env_script, "enable", rig.testenv, "Cocina"])
    rig.finish(failures() + reported)

sys.exit(1 if failures() + reported else 0)
