#!/usr/bin/env python3
"""Every state a power cut may leave on the disk, checked against the real code.

    powercut.py [--short] [--seed S] [--budget N] [--every N] [--keep DIR] POWERCUT RECORDER [SCENARIO...]

For each scenario (journal, pairing, update, log): runs it once under the
recorder (LD_PRELOAD), then has the driver build the crash states of the
trace and check each. Exits non-zero on any violation; prints the count of states per scenario.
--short is CI's run: a fixed seed and at most 16 combinations per cut.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

SCENARIOS = ["journal", "pairing", "update", "log"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("powercut")
    ap.add_argument("recorder")
    ap.add_argument("scenarios", nargs="*", default=SCENARIOS)
    ap.add_argument("--short", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--budget", type=int)
    ap.add_argument("--every", type=int)
    ap.add_argument("--keep", help="leave the traces and work folders here")
    a = ap.parse_args()
    budget = a.budget or (16 if a.short else 512)
    every = a.every or 1

    # Hundreds of folders laid out and removed per second: memory, not the disk.
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    top = a.keep or tempfile.mkdtemp(prefix="powercut-", dir=shm)
    os.makedirs(top, exist_ok=True)
    failed = []
    started = time.monotonic()
    try:
        for name in a.scenarios:
            base = os.path.join(top, name)
            shutil.rmtree(base, ignore_errors=True)
            root, work, keys = (os.path.join(base, d) for d in ("root", "work", "keys"))
            for d in (root, keys):
                os.makedirs(d)
            trace = os.path.join(base, "trace")
            env = dict(os.environ)
            # Where a scenario keeps nothing of its own (the pairing's key and
            # autostart entry are under its root): outside the recorded folder.
            env["XDG_CONFIG_HOME"] = keys
            env.pop("VELMORA_BASE_URL", None)
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0:" + env.get("ASAN_OPTIONS", "")
            run_env = dict(env, LD_PRELOAD=os.path.abspath(a.recorder), POWERCUT_ROOT=root,
                           POWERCUT_TRACE=trace)
            subprocess.run([a.powercut, "run", name, root], env=run_env, check=True)
            cmd = [a.powercut, "check", name, trace, root, work, "--budget", str(budget),
                   "--seed", str(a.seed), "--every", str(every)]
            r = subprocess.run(cmd, env=env)
            if r.returncode != 0:
                failed.append(name)
    finally:
        if not a.keep:
            shutil.rmtree(top, ignore_errors=True)
    print("powercut: %d escenarios en %.1f s%s" % (len(a.scenarios), time.monotonic() - started,
                                                   ", con violaciones en " + ", ".join(failed) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
