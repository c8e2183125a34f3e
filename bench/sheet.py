#!/usr/bin/env python3
"""The performance sheet, side by side in one run (started by bench/sheet.sh,
inside the printing test environment). Prints a Markdown table.

Latency is from a job's arrival at the panel stand-in (for lp and the floor:
the moment the same bytes are handed to them) to its last byte at the socket
printer, for a single job and for a burst, through:
  agent        the whole release agent, paired, polling the stand-in
  agent (Wine) the windows exe under Wine, the same way
  lp -o raw    one `lp` process per job, to the same queue
  floor        bench/floor.cpp: one CUPS connection kept open, no HTTP, no journal
The paths take turns in a rotating order, sample after sample.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "tests", "reliability"))
from harness import Rig, at_seconds, wait_for  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--short", action="store_true")
ap.add_argument("--windows", action="store_true")
args = ap.parse_args()

rel = os.path.join(top, "build", "release")
agent_bin = os.path.join(rel, "src", "app", "velmora-print-agent")
sim_bin = os.path.join(rel, "tools", "panel-sim", "panel-sim")
floor_bin = os.path.join(rel, "bench", "velmora_floor")
bench_bin = os.path.join(rel, "bench", "velmora_bench")
exe = os.path.join(top, "build", "windows", "src", "app", "velmora-print-agent.exe")
runner = os.path.join(top, "scripts", "wine-run")
windows = args.windows
SINGLES = 10 if args.short else 30
BURST = 200
ROUNDS = 1 if args.short else 2
IDLE_S = 20 if args.short else 60
STARTS = 3 if args.short else 5
QUEUE = "Cocina"


def ticket(n):
    t = b"\x1b@\x1ba\x01" + f"COCINA {n}\n".encode()
    while len(t) < 600:
        t += b"2 x Milanesa napolitana con papas fritas\n"
    return t + b"\x1dV"


class Printer:
    def __init__(self, path):
        self.path = path

    def size(self):
        return os.path.getsize(self.path)

    def wait(self, n, timeout=180):
        deadline = time.monotonic() + timeout
        while os.path.getsize(self.path) < n:
            if time.monotonic() > deadline:
                raise SystemExit("the printer did not get the bytes")
            time.sleep(0.0005)
        return time.monotonic()


class AgentPath:
    def __init__(self, name, exe_path, runner_path=None):
        self.name = name
        self.rig = Rig(exe_path, sim_bin, runner_path, "sheet")
        self.rig.start_sim()
        self.rig.pair()
        mark = len(self.rig.polls())
        self.rig.start_agent()
        if not wait_for(lambda: len(self.rig.polls()) > mark, 60):
            self.close()  # no agent or stand-in left behind
            raise SystemExit(f"{name}: no poll")
        time.sleep(0.5)

    def send(self, data, count):
        req = urllib.request.Request(f"{self.rig.base}/admin/jobs?queue={QUEUE}&count={count}", data=data,
                                     method="POST")
        t0 = time.monotonic()
        urllib.request.urlopen(req, timeout=10).read()
        return t0

    def close(self):
        self.rig.stop_agent()
        self.rig.cleanup()


class LpPath:
    name = "lp -o raw"

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-sheet-lp-")

    def send(self, data, count):
        f = os.path.join(self.dir, "job.bin")
        with open(f, "wb") as out:
            out.write(data)
        t0 = time.monotonic()
        for _ in range(count):  # the way a script submits a burst: one lp after the other
            subprocess.run(["lp", "-d", QUEUE, "-o", "raw", f], stdout=subprocess.DEVNULL, check=True)
        return t0

    def close(self):
        subprocess.run(["rm", "-rf", self.dir])


class FloorPath:
    name = "floor (one CUPS connection)"

    def __init__(self):
        self.p = subprocess.Popen([floor_bin, QUEUE], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def send(self, data, count):
        frame = f"{len(data)}\n".encode() + data
        t0 = time.monotonic()
        self.p.stdin.write(frame * count)
        self.p.stdin.flush()
        return t0

    def drain(self, count):
        for _ in range(count):
            if self.p.stdout.readline() != b"ok\n":
                raise SystemExit("the floor failed to submit")

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def measure(paths, printer):
    singles = {p.name: [] for p in paths}
    bursts = {p.name: [] for p in paths}
    serial = 0

    def once(p, count):
        nonlocal serial
        serial += 1
        data = ticket(serial)
        start = printer.size()
        t0 = p.send(data, count)
        t1 = printer.wait(start + len(data) * count)
        if isinstance(p, FloorPath):
            p.drain(count)
        time.sleep(0.15 if count == 1 else 1.0)  # results acknowledged, CUPS quiet again
        return (t1 - t0) * 1000

    for p in paths:  # warm every path once
        once(p, 1)
    for i in range(SINGLES):
        k = i % len(paths)
        for p in paths[k:] + paths[:k]:
            singles[p.name].append(once(p, 1))
    for r in range(ROUNDS):
        k = r % len(paths)
        for p in paths[k:] + paths[:k]:
            bursts[p.name].append(once(p, BURST))
    return singles, bursts


def p90(v):
    v = sorted(v)
    return v[min(len(v) - 1, int(0.9 * len(v)))]


def startup(exe_path, runner_path, big_journal=False):
    """Plain start to the first poll the stand-in takes, in ms (median of STARTS)."""
    rig = Rig(exe_path, sim_bin, runner_path, "start")
    times = []
    try:
        rig.start_sim()
        rig.pair()
        for _ in range(STARTS):
            if big_journal:
                with open(rig.journal, "w") as f:
                    for n in range(33334):
                        for op in ("begin", "handed", "drop"):
                            f.write(f'{{"jobId":"{10000000 + n}","op":"{op}"}}\n')
            mark = len(rig.polls())
            t0 = time.time()
            rig.start_agent()
            if not wait_for(lambda: len(rig.polls()) > mark, 60, 0.002):
                raise SystemExit("no first poll")
            times.append((at_seconds(rig.polls()[mark]["at"]) - t0) * 1000)
            rig.stop_agent()
            time.sleep(0.3)
    finally:
        rig.cleanup()
    return statistics.median(times)


def main():
    testenv = os.environ["VELMORA_TESTENV"]
    env = {}
    with open(os.path.join(testenv, "env")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    printer = Printer(env[f"VELMORA_PRINTER_{QUEUE}"])
    rows = []
    say = lambda *a: print(*a, file=sys.stderr, flush=True)  # noqa: E731

    say("latency: starting the paths")
    paths = [AgentPath("agent (native)", agent_bin), LpPath(), FloorPath()]
    if windows:
        paths.insert(1, AgentPath("agent exe (Wine)", exe, runner))
    try:
        singles, bursts = measure(paths, printer)
    finally:
        for p in paths:
            p.close()
    lp, floor = "lp -o raw", "floor (one CUPS connection)"
    say("start-up")
    st_native = startup(agent_bin, None)
    st_replay = startup(agent_bin, None, big_journal=True)
    st_wine = startup(exe, runner) if windows else None
    say("idle")
    idle = subprocess.run([os.path.join(top, "bench", "idle.sh"), "--seconds", str(IDLE_S)] +
                          (["--windows"] if windows else []), capture_output=True, text=True).stdout
    say("journal")
    jb = subprocess.run([bench_bin, "--benchmark_filter=Journal", "--benchmark_min_time=" +
                         ("0.2" if args.short else "2")], capture_output=True, text=True).stdout

    print(f"## Latency: arrival at the stand-in to last byte at the printer (ms; {SINGLES} singles, "
          f"{ROUNDS} burst(s) of {BURST})\n")
    print("| path | single median | single p90 | burst of 200 (median) | single / lp | single / floor "
          "| burst / lp | burst / floor |")
    print("|---|---|---|---|---|---|---|---|")
    for p in paths:
        s, b = singles[p.name], bursts[p.name]
        sm, bm = statistics.median(s), statistics.median(b)
        print(f"| {p.name} | {sm:.1f} | {p90(s):.1f} | {bm:.0f} | {sm / statistics.median(singles[lp]):.2f} | "
              f"{sm / statistics.median(singles[floor]):.2f} | {bm / statistics.median(bursts[lp]):.2f} | "
              f"{bm / statistics.median(bursts[floor]):.2f} |")
    print("\nTargets: single <= 1.2x lp and <= 1.3x floor; burst <= 1.5x lp and <= 1.3x floor.\n")
    print("## Start-up, size, journal\n")
    print("| what | figure | target |")
    print("|---|---|---|")
    print(f"| plain start to first poll, native (median of {STARTS}) | {st_native:.0f} ms | < 300 ms |")
    print(f"| the same with a 100,000-line journal | {st_replay:.0f} ms | |")
    if st_wine is not None:
        print(f"| plain start to first poll, exe under Wine (median of {STARTS}) | {st_wine:.0f} ms | |")
    if os.path.exists(exe):
        print(f"| exe size | {os.path.getsize(exe) / 1e6:.2f} MB | < 3 MB |")
        stripped = os.path.join(tempfile.mkdtemp(prefix="velmora-sheet-"), "stripped.exe")
        if subprocess.run(["x86_64-w64-mingw32-strip", "-o", stripped, exe]).returncode == 0:
            print(f"| exe size without its debug sections (strip) | {os.path.getsize(stripped) / 1e6:.2f} MB | |")
            subprocess.run(["rm", "-rf", os.path.dirname(stripped)])
    print(f"| native release binary size | {os.path.getsize(agent_bin) / 1e6:.2f} MB | |")
    rows = [ln for ln in jb.splitlines() if ln.startswith("BM_")]
    for ln in rows:
        print(f"| `{ln.split()[0]}` | {' '.join(ln.split()[1:3])} | "
              f"{'< 100 ms' if 'Replay' in ln else ''} |")
    print("\n## Idle (bench/idle.sh)\n")
    print("```\n" + idle.strip() + "\n```")
    print("\nTargets: private < 3 MB, PSS < 8 MB natively; under Wine at most 4 MB above the minimal "
          "waiting exe; CPU < 0.05 %.")


main()
