"""A slow lossy link between a network namespace and this machine, played in
user space: two TUN devices, one moved into the namespace, and a thread that
carries every packet across with a rate, a delay and a loss, and drops all of
them during an outage. (The kernel here has no netem; this does the same
for the few packets a test sends.)

The namespace gets the address ns_addr, this side host_addr; a server
listening on host_addr is reached from the namespace only through the link."""

import fcntl
import heapq
import os
import random
import select
import struct
import subprocess
import threading
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def ip(*args, ns=None):
    cmd = ["ip", *(["-n", ns] if ns else []), *args]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)}: {r.stderr.strip()}")


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


class Direction:
    def __init__(self, src, dst):
        self.src, self.dst = src, dst
        self.free_at = 0.0  # when the link has sent what it holds
        self.queue = []     # (release time, n, packet)
        self.carried = self.lost = 0


class LossyLink:
    def __init__(self, rate_kbit=256, loss=0.03, rtt_ms=300, limit=1000, seed=None):
        tag = os.getpid() % 100000
        self.ns = f"vlm-link-{tag}"
        self.host_dev, self.ns_dev = f"vlmh{tag}", f"vlmn{tag}"
        # A subnet of its own, so that two runs can go side by side.
        self.host_addr, self.ns_addr = f"10.231.{tag % 250}.1", f"10.231.{tag % 250}.2"
        self.rate = rate_kbit * 1000 / 8  # bytes a second
        self.loss, self.delay, self.limit = loss, rtt_ms / 2000, limit
        self.rand = random.Random(seed)
        self.down_until = 0.0
        self.outages = []
        self._stop = threading.Event()
        self._thread = None
        self._n = 0
        self.fds = []

    def start(self):
        host_fd, ns_fd = open_tun(self.host_dev), open_tun(self.ns_dev)
        self.fds = [host_fd, ns_fd]
        ip("netns", "add", self.ns)
        ip("link", "set", self.ns_dev, "netns", self.ns)
        ip("addr", "add", self.ns_addr, "peer", self.host_addr, "dev", self.ns_dev, ns=self.ns)
        ip("link", "set", "lo", "up", ns=self.ns)
        ip("link", "set", self.ns_dev, "up", ns=self.ns)
        ip("addr", "add", self.host_addr, "peer", self.ns_addr, "dev", self.host_dev)
        ip("link", "set", self.host_dev, "up")
        self.dirs = {ns_fd: Direction(ns_fd, host_fd), host_fd: Direction(host_fd, ns_fd)}
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def prefix(self):
        """What runs a command inside the namespace."""
        return ["ip", "netns", "exec", self.ns]

    def outage(self, seconds):
        """Every packet is lost from now for the given time."""
        now = time.monotonic()
        self.down_until = now + seconds
        self.outages.append((time.time(), time.time() + seconds))

    def _down(self, now):
        return now < self.down_until

    def _run(self):
        while not self._stop.is_set():
            now = time.monotonic()
            nxt = min((d.queue[0][0] for d in self.dirs.values() if d.queue), default=now + 0.05)
            ready, _, _ = select.select(list(self.dirs), [], [], max(0.0, min(nxt - now, 0.05)))
            now = time.monotonic()
            for fd in ready:
                d = self.dirs[fd]
                while True:
                    try:
                        pkt = os.read(fd, 65536)
                    except BlockingIOError:
                        break
                    except OSError:
                        return
                    if self._down(now) or self.rand.random() < self.loss or len(d.queue) >= self.limit:
                        d.lost += 1
                        continue
                    d.free_at = max(now, d.free_at) + len(pkt) / self.rate
                    self._n += 1
                    heapq.heappush(d.queue, (d.free_at + self.delay, self._n, pkt))
            for d in self.dirs.values():
                while d.queue and d.queue[0][0] <= now:
                    _, _, pkt = heapq.heappop(d.queue)
                    if self._down(now):
                        d.lost += 1
                        continue
                    try:
                        os.write(d.dst, pkt)
                        d.carried += 1
                    except OSError:
                        d.lost += 1

    def counts(self):
        return {"carried": sum(d.carried for d in self.dirs.values()),
                "lost": sum(d.lost for d in self.dirs.values())}

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=5)
        for fd in self.fds:
            os.close(fd)
        subprocess.run(["ip", "netns", "del", self.ns], capture_output=True)
        subprocess.run(["ip", "link", "del", self.host_dev], capture_output=True)
