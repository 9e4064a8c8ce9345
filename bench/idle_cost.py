#!/usr/bin/env python3
"""CPU an idle server spends with its start-up roster; prints the figure.

  bench/idle_cost.py [--binary build/zanu-code] [--settle 30] [--seconds 60]

Starts the server with a private HOME and tmux socket (the first start creates the built-in
workers' panes), waits until it answers and then --settle seconds more for the start-up to end,
then measures --seconds: the server's CPU time with that of the programs it ran and waited for
(tmux clients among them), plus the tmux server's own, as a share of one core. It also counts
the tmux processes started meanwhile (sampled every 20 ms) and the answer loops still polling
panes at the end (from the log).
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def cpu_seconds(pid, children=True):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime stime cutime cstime are fields 14-17 (1-based); here offset by the two dropped.
    ut, st, cut, cst = (int(x) for x in fields[11:15])
    return (ut + st + ((cut + cst) if children else 0)) / TICK


def tmux_pids(uid_dir):
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                cmd = f.read().split(b"\0")
            if cmd and os.path.basename(cmd[0]) == b"tmux":
                with open(f"/proc/{p}/environ", "rb") as f:
                    if uid_dir.encode() in f.read():
                        out.append(int(p))
        except OSError:
            continue
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "..", "build", "zanu-code"))
    ap.add_argument("--settle", type=int, default=30)
    ap.add_argument("--seconds", type=int, default=60)
    args = ap.parse_args()
    home = tempfile.mkdtemp(prefix="zanu-idle-")
    tmux_dir = os.path.join(home, "tmux")
    env = dict(os.environ, HOME=home, TMUX_TMPDIR=tmux_dir)
    os.makedirs(tmux_dir, mode=0o700)
    for k in ("ZANU_API_TOKEN", "PORT", "TMUX"):
        env.pop(k, None)
    port = free_port()
    log_path = os.path.join(home, "server.log")
    log = open(log_path, "w")
    server = subprocess.Popen([args.binary, "--port", str(port)], env=env, stdout=log, stderr=log)
    try:
        for _ in range(2400):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/api/ping", timeout=2).read()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(args.settle)
        tmux_server = int(subprocess.run(["tmux", "display-message", "-p", "#{pid}"], env=env,
                                         capture_output=True, text=True).stdout.strip() or 0)
        panes = subprocess.run(["tmux", "list-sessions", "-F", "#{session_name}"], env=env,
                               capture_output=True, text=True).stdout.split()
        s0 = cpu_seconds(server.pid)
        t0 = cpu_seconds(tmux_server, children=False) if tmux_server else 0
        start = time.monotonic()
        seen = set()
        while time.monotonic() - start < args.seconds:
            for p in tmux_pids(tmux_dir):
                if p != tmux_server:
                    seen.add(p)
            time.sleep(0.02)
        wall = time.monotonic() - start
        s1 = cpu_seconds(server.pid)
        t1 = cpu_seconds(tmux_server, children=False) if tmux_server else 0
        share = ((s1 - s0) + (t1 - t0)) / wall * 100
        text = open(log_path).read()
        loops = sum(text.count(f"[{k}-auto-confirm]") for k in ("claude", "codex"))
        print(f"idle cost over {wall:.0f} s with sessions {panes}: server and its children "
              f"{s1 - s0:.2f} s CPU, tmux server {t1 - t0:.2f} s: {share:.2f} % of one core; "
              f"tmux processes started {len(seen)} ({len(seen) / wall:.1f}/s); "
              f"answer-loop log lines {loops}")
    finally:
        server.terminate()
        server.wait()
        subprocess.run(["tmux", "kill-server"], env=env, capture_output=True)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
