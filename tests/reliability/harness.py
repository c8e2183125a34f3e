"""What the crash and fault suites share: the whole agent (a plain start of the
real executable, natively or the windows exe under Wine) paired with the panel
stand-in, a steady stream of jobs with unique ids, and the accounting of what
happened to each job from the stand-in's record, the socket printers' bytes
and the journal.

Each job's bytes carry "JOB <id>\\n", so a printer's output tells how many
times each job reached it.
"""

import datetime
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from systest import check, failures, read_env, wait_for, win_path  # noqa: E402,F401  (the suites take them from here)


def post(url, body=b"", timeout=10):
    req = urllib.request.Request(url, data=body, method="POST")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read() or b"{}")


def records(path):
    out = []
    if not os.path.exists(path):
        return out
    with open(path, "rb") as f:
        for line in f.read().split(b"\n"):
            try:
                out.append(json.loads(line))
            except ValueError:
                pass  # a line being written
    return out


def at_seconds(stamp):
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def journal_ops(path):
    """(jobId, op) of every whole line of a journal file."""
    ops = []
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return ops
    for raw in data.split(b"\n"):
        try:
            rec = json.loads(raw)
        except ValueError:
            continue
        if isinstance(rec, dict) and rec.get("jobId"):
            ops.append((rec["jobId"], rec.get("op", "")))
    return ops


def live_jobs(path):
    state = {}
    for jid, op in journal_ops(path):
        if op == "begin":
            state.setdefault(jid, False)
        elif op == "handed":
            state[jid] = True
        elif op == "drop":
            state.pop(jid, None)
    return state


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


class Rig:
    """The stand-in, the agent's folder and the stream of jobs."""

    def __init__(self, exe, sim, runner=None, label="crash", sim_args=()):
        self.exe, self.sim, self.runner = exe, sim, runner
        self.sim_args = list(sim_args)  # extra options of `panel-sim serve`
        testenv = os.environ.get("VELMORA_TESTENV")
        if not testenv:
            raise SystemExit("no printing test environment (scripts/testenv; CTest starts it)")
        self.testenv = testenv
        env = read_env(testenv)
        self.env_script = env["VELMORA_TESTENV_SCRIPT"]
        self.printers = {q: env[f"VELMORA_PRINTER_{q}"] for q in ("Cocina", "Barra")}
        self.tmp = tempfile.mkdtemp(prefix=f"velmora-{label}-")
        self.record = os.path.join(self.tmp, "record.jsonl")
        self.keep = os.path.join(self.tmp, "agents.json")
        self.appdata = os.path.join(self.tmp, "appdata")
        self.folder = os.path.join(self.appdata, "Velmora", "print-agent")
        self.journal = os.path.join(self.folder, "jobs.journal")
        self.log = os.path.join(self.folder, "agent.log")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.appdata)
        os.makedirs(self.home)
        self.start_sizes = {q: os.path.getsize(p) for q, p in self.printers.items()}
        self.spool = os.path.join(testenv, "spool")
        self.spool_start = max(self.spool_numbers(), default=0)
        if runner:
            own = os.path.join(self.tmp, "bin", os.path.basename(exe))
            os.makedirs(os.path.dirname(own))
            shutil.copy2(exe, own)
            self.exe = own
        self.sim_proc = None
        self.agent_url = None  # where the agent finds the panel, when not the stand-in itself (a proxy)
        self.prefix = []       # run before the agent's command (a network namespace)
        self.port = 0
        self.agent = None
        self.kills = []          # (wall time of the kill, wall time of the next start)
        self.journalled = set()  # every id seen with "begin" in a journal snapshot
        self.fed = []
        self._feed_stop = threading.Event()
        self._feeder = None
        self.feed_errors = 0
        self.serial = 0

    # The stand-in.

    def start_sim(self):
        out = open(os.path.join(self.tmp, "sim.out"), "a+")
        out.seek(0, 2)
        mark = out.tell()
        self.sim_proc = subprocess.Popen(
            [self.sim, "serve", "--port", str(self.port), "--code", "ABCDEF", "--record", self.record,
             "--keep", self.keep, *self.sim_args], stdout=out, stderr=subprocess.STDOUT)

        def url():
            out.seek(mark)
            m = re.search(r"escuchando en (http://\S+)", out.read())
            return m.group(1) if m else None

        if not wait_for(lambda: url() is not None, 10):
            raise SystemExit("the stand-in did not start")
        self.base = url()
        self.port = int(self.base.rsplit(":", 1)[1])

    def stop_sim(self):
        self.sim_proc.send_signal(signal.SIGTERM)
        self.sim_proc.wait(timeout=10)

    def fault(self, mode, seconds, ms=None):
        q = f"mode={mode}&for={seconds}" + (f"&ms={ms}" if ms else "")
        return post(f"{self.base}/admin/fault?{q}")

    # The agent.

    def agent_env(self):
        e = dict(os.environ, VELMORA_BASE_URL=self.agent_url or self.base, HOME=self.home,
                 XDG_CONFIG_HOME=os.path.join(self.tmp, "xdg"))
        e.pop("XDG_DATA_HOME", None)
        if not self.runner:
            e["LOCALAPPDATA"] = self.appdata
            e.pop("DISPLAY", None)  # headless: no dialogs
            e.pop("WAYLAND_DISPLAY", None)
        return e

    def command(self, *args):
        if not self.runner:
            return [*self.prefix, self.exe, *args]
        bat = os.path.join(self.tmp, "run.bat")
        with open(bat, "w") as f:
            f.write("@echo off\r\n")
            f.write(f"set LOCALAPPDATA={win_path(self.appdata)}\r\n")
            f.write(f"{win_path(self.exe)} %*\r\n")
            f.write("exit /b %ERRORLEVEL%\r\n")
        return [self.runner, "cmd", "/c", win_path(bat), *args]

    def pair(self):
        r = subprocess.run(self.command("-code", "ABCDEF"), env=self.agent_env(), capture_output=True, timeout=120)
        if r.returncode != 0:
            raise SystemExit("pairing failed: " + r.stderr.decode(errors="replace"))

    def start_agent(self):
        err = open(os.path.join(self.tmp, "agent.err"), "a")
        self.agent = subprocess.Popen(self.command(), env=self.agent_env(), stdout=subprocess.DEVNULL, stderr=err)
        if self.kills and self.kills[-1][1] is None:
            self.kills[-1] = (self.kills[-1][0], time.time())

    def agent_pids(self):
        """Linux pids running the agent. Wine hands the exe's process to init,
        so under Wine it is found by its command line, which names the rig's
        own copy of the exe (never another copy running elsewhere)."""
        if not self.runner:
            return [self.agent.pid] if self.agent and self.agent.poll() is None else []
        needle = win_path(self.exe).lower()
        return [int(d) for d in os.listdir("/proc") if d.isdigit() and needle in cmdline(d).lower()
                and "cmd" not in cmdline(d).lower()]

    def kill_agent(self):
        for pid in self.agent_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.kills.append((time.time(), None))
        if self.agent:
            if self.runner:
                try:
                    self.agent.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    self.agent.kill()
                    self.agent.wait()
            else:
                self.agent.wait()
        if self.runner:
            wait_for(lambda: not self.agent_pids(), 15)
        self.snapshot_journal()

    def signal_agent(self, sig):
        """SIGSTOP / SIGCONT to the process that runs the agent (Wine's, under Wine)."""
        for pid in self.agent_pids():
            try:
                os.kill(pid, sig)
            except OSError:
                pass

    def stop_agent(self):
        if not self.agent or self.agent.poll() is not None:
            return
        if self.runner:
            self.kill_agent()
            return
        self.agent.send_signal(signal.SIGTERM)
        try:
            self.agent.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.agent.kill()
            self.agent.wait()

    def snapshot_journal(self):
        for jid, op in journal_ops(self.journal):
            if op == "begin":
                self.journalled.add(jid)

    def log_text(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    # The stream of jobs.

    def ticket(self, jid):
        return (b"\x1b@\x1b!\x30" + f"JOB {jid}\n".encode() + "Milanesa napolitana con papas\n".encode() +
                bytes([0, 0xA4, self.serial % 256]) + b"\n\n\x1dVB\x00")

    def queue_job(self, queue=None):
        self.serial += 1
        # The first eight characters are lower-case hex and unique, like the
        # server's ids: the watchdog knows the agent's spool jobs by them.
        jid = f"{self.serial:08x}-r"
        q = queue or ("Cocina", "Barra")[self.serial % 2]
        post(f"{self.base}/admin/jobs?queue={q}&id={jid}", self.ticket(jid))
        self.fed.append((jid, q))
        return jid

    def start_feed(self, per_second):
        self._feed_stop.clear()

        def run():
            while not self._feed_stop.wait(random.expovariate(per_second)):
                try:
                    self.queue_job()
                except (urllib.error.URLError, OSError):
                    self.feed_errors += 1  # the stand-in is down: the job was never queued
                # Compaction keeps the journal short: a look now and then sees every job.
                self.snapshot_journal()

        self._feeder = threading.Thread(target=run, daemon=True)
        self._feeder.start()

    def stop_feed(self):
        self._feed_stop.set()
        if self._feeder:
            self._feeder.join()

    # What the server, the printers and the journal say.

    def printed(self):
        counts = {}
        for q, path in self.printers.items():
            with open(path, "rb") as f:
                f.seek(self.start_sizes[q])
                data = f.read()
            for m in re.finditer(rb"JOB ([0-9a-f]{8}-r)\n", data):
                counts[m.group(1).decode()] = counts.get(m.group(1).decode(), 0) + 1
        return counts

    def spool_numbers(self):
        """The numbers of the jobs CUPS has made (its control files, kept after a job ends)."""
        try:
            names = os.listdir(self.spool)
        except OSError:
            return []
        return [int(n[1:]) for n in names if n.startswith("c") and n[1:].isdigit()]

    def spooler_jobs_named(self):
        """The agent's document name ("Velmora " and the id's first 8 characters) ->
        how many jobs CUPS made under it during this run."""
        out = {}
        for n in self.spool_numbers():
            if n <= self.spool_start:
                continue
            try:
                with open(os.path.join(self.spool, f"c{n:05d}"), "rb") as f:
                    data = f.read()
            except OSError:
                continue
            for name in set(re.findall(rb"Velmora ([0-9a-f]{8})", data)):
                out[name.decode()] = out.get(name.decode(), 0) + 1
        return out

    def cups_jobs(self):
        """(not completed jobs with bytes, those without): a kill between the
        spooler's Create-Job and Send-Document leaves an empty job that CUPS
        keeps until its MultipleOperationTimeout (15 min); it prints nothing."""
        r = subprocess.run([self.env_script, "jobs", self.testenv], capture_output=True, text=True)
        full = empty = 0
        for line in r.stdout.splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[2] == "0":
                empty += 1
            elif parts:
                full += 1
        return full, empty

    def cups_idle(self):
        return self.cups_jobs()[0] == 0

    def state(self):
        with urllib.request.urlopen(f"{self.base}/admin/state", timeout=10) as r:
            return json.loads(r.read())

    def handed(self):
        """id -> list of hand-out times."""
        out = {}
        for r in records(self.record):
            if r.get("event") == "handed":
                for jid in r.get("jobs", []):
                    out.setdefault(jid, []).append(at_seconds(r["at"]))
        return out

    def results(self):
        """id -> list of "ok" values, in the order the server received them."""
        out = {}
        for r in records(self.record):
            if r.get("event") == "poll":
                for res in r.get("results", []):
                    out.setdefault(res["id"], []).append(bool(res.get("ok")))
        return out

    def polls(self):
        return [r for r in records(self.record) if r.get("event") == "poll"]

    def drained(self):
        """Nothing left anywhere: no queued job at the stand-in, no live job in
        the journal, nothing in CUPS, and a poll with no results after the
        last hand-out (every result acknowledged)."""
        try:
            if self.state().get("queued", 1):
                return False
        except (urllib.error.URLError, OSError):
            return False
        if live_jobs(self.journal) or not self.cups_idle():
            return False
        recs = records(self.record)
        last_handed = max((k for k, r in enumerate(recs) if r.get("event") == "handed"), default=-1)
        return any(r.get("event") == "poll" and not r.get("results") for r in recs[last_handed + 1:])

    def account(self):
        """The counts and the checks that must hold after a run."""
        handed, results, printed = self.handed(), self.results(), self.printed()
        self.snapshot_journal()
        fed = {jid for jid, _ in self.fed}
        dead = [(k, s if s is not None else float("inf")) for k, s in self.kills]
        ok_ids = {j for j, v in results.items() if True in v}
        failed_ids = {j for j, v in results.items() if v and True not in v}
        gap_dead, gap_alive = [], []
        for jid, times in handed.items():
            if jid in results or jid in self.journalled:
                continue
            t = times[-1]
            (gap_dead if any(k - 0.05 <= t <= s for k, s in dead) else gap_alive).append(jid)
        # A queue stopped while CUPS delivers a job stops that job and sends it
        # again, whole, once the queue starts: the printer gets it twice from one
        # spooler job. Only a second spooler job is the agent's doing.
        twice = [j for j, n in printed.items() if n > len(handed.get(j, []))]
        named = self.spooler_jobs_named() if twice else {}
        restarted = [j for j in twice if named.get(j[:8], 0) == 1 and len(handed.get(j, [])) == 1]
        checks = [
            ("no job reported ok that did not reach a printer",
             sorted(j for j in ok_ids if printed.get(j, 0) == 0)),
            ("no job printed more often than the server handed it out",
             sorted(j for j in twice if j not in restarted)),
            ("every journalled job got a result", sorted(j for j in self.journalled if j not in results)),
            ("no job reported both ok and failed", sorted(j for j, v in results.items() if True in v and False in v)),
            ("nothing printed that was not handed out", sorted(j for j in printed if j not in handed)),
            ("the journal ends without live jobs", sorted(live_jobs(self.journal))),
            ("the log names no journal failure", [line for line in self.log_text().splitlines() if "diario" in line]),
        ]
        counts = {
            "fed": len(fed),
            "handed out": len(handed),
            "handed out twice or more": sum(1 for t in handed.values() if len(t) > 1),
            "journalled": len(self.journalled),
            "printed": len(printed),
            "printed twice or more": sum(1 for n in printed.values() if n > 1),
            "  of which sent twice by CUPS itself (one spooler job, its queue stopped mid-delivery)":
                len(restarted),
            "reported ok": len(ok_ids),
            "reported failed": len(failed_ids),
            "  of which printed (killed between the spooler and the journal's mark)":
                sum(1 for j in failed_ids if printed.get(j, 0)),
            "empty CUPS jobs left by a kill (no bytes)": self.cups_jobs()[1],
            "gap: handed out while the agent was dead": len(gap_dead),
            "gap: handed out, answer never reached the agent": len(gap_alive),
        }
        return counts, checks

    def cleanup(self):
        self.stop_feed()
        try:
            if self.agent and self.agent.poll() is None:
                self.agent.kill()
            for pid in self.agent_pids():
                os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
        if self.sim_proc and self.sim_proc.poll() is None:
            self.sim_proc.kill()
        if self.runner:
            # Pairing registered autostart in the prefix: leave it as found.
            subprocess.run([self.runner, "reg", "delete", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run",
                            "/v", "VelmoraPrintAgent", "/f"], capture_output=True)

    def finish(self, fails):
        """Ends what the run started; keeps its files (and shows the logs) only when it failed."""
        self.cleanup()
        if fails:
            self.dump()
            print(f"(files in {self.tmp})")
        else:
            import shutil
            shutil.rmtree(self.tmp, ignore_errors=True)

    def dump(self):
        print("--- agent.log (end)\n" + self.log_text()[-5000:])
        for name in ("agent.err", "sim.out"):
            p = os.path.join(self.tmp, name)
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    print(f"--- {name} (end)\n{f.read()[-2000:]}")


def report(counts, checks):
    width = max(len(k) for k in counts)
    for k, v in counts.items():
        print(f"  {k:<{width}}  {v}")
    fails = 0
    for name, bad in checks:
        print(("ok   " if not bad else "FAIL ") + name + ("" if not bad else f": {json.dumps(bad[:20])}"
                                                        + (f" (+{len(bad) - 20})" if len(bad) > 20 else "")))
        fails += bool(bad)
    return fails
