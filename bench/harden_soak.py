#!/usr/bin/env python3
"""Soak run of the built server under careless and hostile clients; prints the figures.

  bench/harden_soak.py [--binary build/zanu-code] [--slow 200] [--quick]

Starts the server with a private HOME and tmux socket, then:
  1. 2,000 submitted sends to made-up pane ids: peak thread count, and thread count and RSS
     70 s later against the start; a send to a real pane afterwards must arrive.
  2. 30 unauthenticated 60 MB POSTs in parallel: their statuses and the peak RSS rise.
  3. N connections sending a body one byte every 20 s: when each is cut, and /health's
     slowest answer meanwhile.
  4. The slow-body flood: --flood connections (1,100) to "/api/auth/verify-token" (no token
     needed) sending a body one byte every 10 s for --flood-seconds; /health's slowest answer
     from another client, the peak thread count and RSS, and how many flood connections the
     server closed.
  5. --idle connections (10,000) opened and held: /health's slowest answer meanwhile; after
     they close, the descriptors and threads against their idle counts.
--quick shortens the waits (idle 70 s and the slow bodies stay as they are; only the counts
drop) for a smoke run. --only 4,5 runs just those steps.
"""
import resource
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return int(out["Threads"]), int(out["VmRSS"].split()[0]) * 1024


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Sampler(threading.Thread):
    """Samples threads and RSS of pid every 50 ms while running."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.max_threads = 0
        self.max_rss = 0
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                t, r = proc_status(self.pid)
            except OSError:
                return
            self.max_threads = max(self.max_threads, t)
            self.max_rss = max(self.max_rss, r)
            time.sleep(0.05)


def post(port, path, body, token, timeout=30):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body.encode(),
                                 method="POST", headers={"Authorization": "Bearer " + token})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def health_ms(port):
    start = time.monotonic()
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=10) as r:
        r.read()
    return (time.monotonic() - start) * 1000


def health_or_fail(port):
    """/health's time in ms, or None when it failed or took 10 s."""
    try:
        return health_ms(port)
    except OSError:
        return None


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def slow_body_flood(port, pid, n, seconds):
    """n connections trickling a body to a route without a token check."""
    base_threads, _ = proc_status(pid)
    conns = []
    refused = 0
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(b"POST /api/auth/verify-token HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 100000\r\n\r\n{")
            s.setblocking(False)
            conns.append(s)
        except OSError:
            refused += 1
    sampler = Sampler(pid)
    sampler.start()
    worst = 0.0
    failed = 0
    start = time.monotonic()
    next_byte = start + 10
    while time.monotonic() - start < seconds:
        if time.monotonic() >= next_byte:
            for s in conns:
                try:
                    s.send(b" ")
                except OSError:
                    pass
            next_byte += 10
        ms = health_or_fail(port)
        if ms is None:
            failed += 1
        else:
            worst = max(worst, ms)
        time.sleep(0.25)
    closed = 0
    for s in conns:
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    sampler.stop = True
    sampler.join()
    for s in conns:
        s.close()
    print(f"slow-body flood: {n} connections ({refused} refused at connect) for {seconds} s: "
          f"slowest /health {worst:.1f} ms, failed /health {failed}, "
          f"threads {base_threads} -> peak {sampler.max_threads}, peak RSS {sampler.max_rss / 2**20:.1f} MB, "
          f"{closed} flood connections closed by the server")


def settle(pid):
    """Waits until the server's descriptor count stops falling (closed clients noticed)."""
    last = fd_count(pid)
    for _ in range(60):
        time.sleep(1)
        now = fd_count(pid)
        if now >= last:
            return
        last = now


def idle_connections(port, pid, n):
    settle(pid)
    idle_threads, _ = proc_status(pid)
    idle_fds = fd_count(pid)
    conns = []
    for _ in range(n):
        try:
            conns.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        except OSError:
            break
    time.sleep(1)
    held_threads, rss = proc_status(pid)
    worst = 0.0
    failed = 0
    for _ in range(20):
        ms = health_or_fail(port)
        if ms is None:
            failed += 1
        else:
            worst = max(worst, ms)
        time.sleep(0.1)
    for s in conns:
        s.close()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and fd_count(pid) > idle_fds + 2:
        time.sleep(0.5)
    time.sleep(1)
    end_threads, _ = proc_status(pid)
    print(f"idle connections: {len(conns)} held: slowest /health {worst:.1f} ms, failed {failed}, "
          f"threads {idle_threads} -> {held_threads} while held, RSS {rss / 2**20:.1f} MB; "
          f"after closing: descriptors {idle_fds} -> {fd_count(pid)}, threads {idle_threads} -> {end_threads}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "zanu-code"))
    ap.add_argument("--slow", type=int, default=200)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--flood", type=int, default=1100)
    ap.add_argument("--flood-seconds", type=int, default=60)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--only", default="1,2,3,4,5")
    args = ap.parse_args()
    steps = {int(x) for x in args.only.split(",") if x}
    # The client's own descriptors: every held connection is one.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sends = 200 if args.quick else 2000
    uploads = 5 if args.quick else 30

    home = tempfile.mkdtemp(prefix="zanu-soak-")
    env = dict(os.environ, HOME=home, TMUX_TMPDIR=os.path.join(home, "tmux"))
    os.makedirs(env["TMUX_TMPDIR"], mode=0o700)
    for k in ("ZANU_API_TOKEN", "PORT", "TMUX"):
        env.pop(k, None)
    port = free_port()
    log = open(os.path.join(home, "server.log"), "w")
    server = subprocess.Popen([args.binary, "--port", str(port)], env=env, stdout=log, stderr=log)
    try:
        for _ in range(2400):  # start-up provisions the home first: up to two minutes
            try:
                health_ms(port)
                break
            except OSError:
                time.sleep(0.05)
        token = json.load(open(os.path.join(home, "zanu-ai", "global.json")))["api_token"]
        pid = server.pid
        base_threads, base_rss = proc_status(pid)
        print(f"start: threads={base_threads} rss={base_rss / 2**20:.1f} MB")

        if 4 in steps:
            slow_body_flood(port, pid, args.flood, args.flood_seconds)
        if 5 in steps:
            idle_connections(port, pid, args.idle)
        if not steps & {1, 2, 3}:
            return 0

        # 1. Sends to made-up panes, twice: the first burst also pages in code and libraries
        # the server had not used yet, the second shows what a burst leaves behind.
        for burst in ("first", "second"):
            start_threads, start_rss = proc_status(pid)
            sampler = Sampler(pid)
            sampler.start()
            statuses = {}
            lock = threading.Lock()

            def sender(offset):
                for i in range(offset, sends, 16):
                    body = json.dumps({"win_id": f"w-made-{burst}-{i}", "text": "x"})
                    st, _ = post(port, "/api/tmux/send", body, token)
                    with lock:
                        statuses[st] = statuses.get(st, 0) + 1

            ts = [threading.Thread(target=sender, args=(k,)) for k in range(16)]
            for t in ts:
                t.start()
            for t in ts:
                t.join()
            sampler.stop = True
            sampler.join()
            print(f"{burst} burst: {sends} sends to made-up ids, statuses {statuses}, "
                  f"peak threads {sampler.max_threads}")
            time.sleep(70)
            threads, rss = proc_status(pid)
            print(f"  70 s later: threads {start_threads} -> {threads}, "
                  f"rss {start_rss / 2**20:.1f} -> {rss / 2**20:.1f} MB "
                  f"({(rss - start_rss) / start_rss * 100:+.1f} %)")
        subprocess.run(["tmux", "new-session", "-d", "-s", "w-2001", "-n", "main",
                        "stty raw -echo; cat > " + os.path.join(home, "typed")], env=env, check=True)
        time.sleep(0.5)
        st, body = post(port, "/api/tmux/send", json.dumps({"win_id": "w-2001", "text": "after"}), token)
        time.sleep(1)
        typed = open(os.path.join(home, "typed"), "rb").read()
        print(f"send after the workers ended: {st} {body.strip()} typed={typed!r}")

        # 2. Unauthenticated 60 MB uploads.
        _, rss_before = proc_status(pid)
        sampler = Sampler(pid)
        sampler.start()
        results = []

        def upload():
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"POST /api/auth/tokens HTTP/1.1\r\nHost: x\r\nContent-Length: 62914560\r\n\r\n")
            chunk = b"a" * 65536
            sent = 0
            s.settimeout(0.2)
            reply = b""
            try:
                while sent < 62914560:
                    try:
                        s.sendall(chunk)
                        sent += len(chunk)
                    except OSError:
                        break
                    try:
                        got = s.recv(4096)
                        if got:
                            reply += got
                            break
                    except socket.timeout:
                        pass
                s.settimeout(10)
                while b"\r\n\r\n" not in reply:
                    got = s.recv(4096)
                    if not got:
                        break
                    reply += got
            except OSError:
                pass
            results.append((reply.split(b" ")[1].decode() if reply.startswith(b"HTTP/") else "none", sent))
            s.close()

        ts = [threading.Thread(target=upload) for _ in range(uploads)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        sampler.stop = True
        sampler.join()
        codes = {}
        for code, _ in results:
            codes[code] = codes.get(code, 0) + 1
        print(f"uploads: {uploads} x 60 MB without token: statuses {codes}, "
              f"largest amount sent before the reply {max(s for _, s in results) / 2**20:.1f} MB, "
              f"peak RSS rise {(sampler.max_rss - rss_before) / 2**20:.1f} MB")

        # 3. Slow bodies.
        conns = []
        for _ in range(args.slow):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(("POST /api/tmux/send HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                       "\r\nContent-Length: 1000\r\n\r\n").encode())
            conns.append([s, time.monotonic(), None])
        worst = 0.0
        start = time.monotonic()
        next_byte = start
        while any(c[2] is None for c in conns) and time.monotonic() - start < 200:
            now = time.monotonic()
            if now >= next_byte:
                for c in conns:
                    if c[2] is None:
                        try:
                            c[0].sendall(b"{")
                        except OSError:
                            c[2] = now - c[1]
                next_byte = now + 20
            for c in conns:
                if c[2] is None:
                    c[0].setblocking(False)
                    try:
                        if c[0].recv(1) == b"":
                            c[2] = time.monotonic() - c[1]
                    except BlockingIOError:
                        pass
                    except OSError:
                        c[2] = time.monotonic() - c[1]
            worst = max(worst, health_ms(port))
            time.sleep(0.5)
        cut = [c[2] for c in conns if c[2] is not None]
        print(f"slow bodies: {len(cut)}/{len(conns)} cut, after {min(cut):.1f} to {max(cut):.1f} s; "
              f"slowest /health meanwhile {worst:.1f} ms")
        for c in conns:
            c[0].close()
    finally:
        server.terminate()
        server.wait()
        subprocess.run(["tmux", "kill-server"], env=env, capture_output=True)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
