#!/usr/bin/env python3
"""Long run of the built server with browser windows and API traffic; prints the figures.

  bench/soak.py [--binary build/zanu-code] [--clients 200] [--rate 50] [--minutes 10]
                [--warmup 60]

Starts the server with a private HOME and tmux socket, opens --clients WebSocket clients on
"/api/chat/ws" (answering the server's pings, reading what it pushes), and sends --rate
requests a second over a mix of routes (/health, /api/ping, /api/poll, /api/tmux/status,
/api/panes, /api/settings) on kept-alive connections. After the warm-up it samples the
server's threads, descriptors and RSS every 5 s and prints each one's warm-up value, its
largest value and growth, and the requests' p50/p99 latency and error count.
"""
import argparse
import base64
import json
import os
import random
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROUTES = ["/health", "/api/ping", "/api/poll?pane_id=w-1001", "/api/tmux/status", "/api/panes",
          "/api/settings"]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def proc_figures(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return {"threads": int(out["Threads"]), "fds": len(os.listdir(f"/proc/{pid}/fd")),
            "rss_mb": int(out["VmRSS"].split()[0]) / 1024}


def ws_frame(opcode, payload):
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class WSClients(threading.Thread):
    """Many WebSocket clients on one select loop: pongs to pings, reads and drops the rest."""

    def __init__(self, port, token, n):
        super().__init__(daemon=True)
        self.socks = {}
        self.stop = False
        self.dropped = 0
        for i in range(n):
            s = socket.create_connection(("127.0.0.1", port))
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall((f"GET /api/chat/ws?token={token}&agent_id=w-1001&client_id=soak-{i} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                       f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                       f"Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:{port}\r\n\r\n").encode())
            head = b""
            while b"\r\n\r\n" not in head:
                got = s.recv(4096)
                if not got:
                    raise RuntimeError("websocket upgrade refused")
                head += got
            if b" 101 " not in head.split(b"\r\n")[0]:
                raise RuntimeError("websocket upgrade refused: " + head.split(b"\r\n")[0].decode())
            rest = head.split(b"\r\n\r\n", 1)[1]
            s.setblocking(False)
            self.socks[s] = rest

    def run(self):
        while not self.stop and self.socks:
            ready, _, _ = select.select(list(self.socks), [], [], 0.5)
            for s in ready:
                try:
                    got = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    got = b""
                if not got:
                    self.dropped += 1
                    del self.socks[s]
                    continue
                buf = self.socks[s] + got
                while len(buf) >= 2:
                    op = buf[0] & 0x0F
                    n = buf[1] & 0x7F
                    off = 2
                    if n == 126:
                        if len(buf) < 4:
                            break
                        n = struct.unpack("!H", buf[2:4])[0]
                        off = 4
                    elif n == 127:
                        if len(buf) < 10:
                            break
                        n = struct.unpack("!Q", buf[2:10])[0]
                        off = 10
                    if len(buf) < off + n:
                        break
                    payload = buf[off:off + n]
                    buf = buf[off + n:]
                    if op == 9:
                        s.setblocking(True)
                        s.sendall(ws_frame(10, payload))
                        s.setblocking(False)
                self.socks[s] = buf


class Load(threading.Thread):
    """rate requests a second over ROUTES on a few kept-alive connections."""

    def __init__(self, port, token, rate, workers=8):
        super().__init__(daemon=True)
        self.port, self.token, self.rate, self.workers = port, token, rate, workers
        self.lat = []
        self.by_route = {}
        self.errors = 0
        self.stop = False
        self.keep_routes = False
        self.lock = threading.Lock()

    def worker(self, k):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        interval = self.workers / self.rate
        nxt = time.monotonic() + random.random() * interval
        while not self.stop:
            now = time.monotonic()
            if now < nxt:
                time.sleep(nxt - now)
            nxt += interval
            path = random.choice(ROUTES)
            t0 = time.monotonic()
            try:
                conn.request("GET", path, headers={"Authorization": "Bearer " + self.token})
                r = conn.getresponse()
                r.read()
                ok = r.status < 500
            except (OSError, http.client.HTTPException):
                ok = False
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            ms = (time.monotonic() - t0) * 1000
            with self.lock:
                if ok:
                    self.lat.append(ms)
                    self.by_route.setdefault(path.split("?")[0], []).append(ms)
                else:
                    self.errors += 1

    def run(self):
        ts = [threading.Thread(target=self.worker, args=(k,), daemon=True) for k in range(self.workers)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    def take(self):
        with self.lock:
            lat, self.lat = self.lat, []
            err, self.errors = self.errors, 0
            self.by_route = {} if not self.keep_routes else self.by_route
        return lat, err


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "zanu-code"))
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--rate", type=int, default=50)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--warmup", type=int, default=60)
    args = ap.parse_args()

    home = tempfile.mkdtemp(prefix="zanu-soak-")
    env = dict(os.environ, HOME=home, TMUX_TMPDIR=os.path.join(home, "tmux"))
    os.makedirs(env["TMUX_TMPDIR"], mode=0o700)
    for k in ("ZANU_API_TOKEN", "PORT", "TMUX"):
        env.pop(k, None)
    port = free_port()
    log = open(os.path.join(home, "server.log"), "w")
    server = subprocess.Popen([args.binary, "--port", str(port)], env=env, stdout=log, stderr=log)
    clients = load = None
    try:
        for _ in range(1200):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/api/ping", timeout=2).read()
                break
            except OSError:
                time.sleep(0.05)
        token = json.load(open(os.path.join(home, "zanu-ai", "global.json")))["api_token"]
        pid = server.pid
        clients = WSClients(port, token, args.clients)
        clients.start()
        load = Load(port, token, args.rate)
        load.start()
        time.sleep(args.warmup)
        load.take()
        load.keep_routes = True
        base = proc_figures(pid)
        peak = dict(base)
        lat_all, err_all = [], 0
        end = time.monotonic() + args.minutes * 60 - args.warmup
        while time.monotonic() < end:
            time.sleep(5)
            f = proc_figures(pid)
            for k in peak:
                peak[k] = max(peak[k], f[k])
            lat, err = load.take()
            lat_all += lat
            err_all += err
        final = proc_figures(pid)
        print(f"soak: {args.clients} WebSocket clients ({clients.dropped} dropped by the server), "
              f"{args.rate} req/s for {args.minutes} min, figures after a {args.warmup} s warm-up")
        for k, unit in (("threads", ""), ("fds", ""), ("rss_mb", " MB")):
            growth = (peak[k] - base[k]) / base[k] * 100 if base[k] else 0
            print(f"  {k:8s} after warm-up {base[k]:.1f}{unit}, peak {peak[k]:.1f}{unit} ({growth:+.1f} %), "
                  f"end {final[k]:.1f}{unit}")
        print(f"  requests {len(lat_all)}, errors {err_all}, p50 {pct(lat_all, 50):.1f} ms, "
              f"p99 {pct(lat_all, 99):.1f} ms, max {max(lat_all) if lat_all else float('nan'):.1f} ms")
        for route, lat in sorted(load.by_route.items()):
            print(f"    {route:20s} {len(lat):6d} requests, p50 {pct(lat, 50):.1f} ms, p99 {pct(lat, 99):.1f} ms")
    finally:
        if load:
            load.stop = True
        if clients:
            clients.stop = True
        server.terminate()
        server.wait()
        subprocess.run(["tmux", "kill-server"], env=env, capture_output=True)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
