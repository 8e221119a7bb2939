#!/usr/bin/env python3
"""Memory of a QENSrv that forwards many short TCP connections, round after round.

Starts a copy of QENSrv (give a release build) in a temp folder with one in-process TCP forward
(portforwardprocess=0, alg_kelo=0, fw_enable=0) to a small destination of this script, then
runs rounds of short connections (connect, 100 bytes there, 100 bytes back, close; 50 at a time)
with an idle pause after each, and prints the balancer's RSS, open descriptors and threads at
the end of every pause. Everything runs on 127.0.0.1; the balancer is stopped by its pid.

Usage: bench/forward_rss.py --srv build/release/QENSrv [--rounds 20] [--per-round 1100]
                            [--idle 15] [--parallel 50] [--hold SECONDS]
  --idle: seconds of quiet after each round before the figures are read; the socket engine
          frees a closed connection within about 10 s, so give 15 or more.
  --hold: the balancer stays up that long after the last round (pid and folder printed), for
          a look with gdb (malloc_stats) or /proc.
Exit status: 0 when the run completed, 1 when it could not run.
"""
import argparse
import concurrent.futures
import os
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time


def free_port():
    for _ in range(500):
        port = 20000 + int.from_bytes(os.urandom(2), "big") % 30000
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                t.bind(("127.0.0.1", port))
                u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


def proc_figures(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds, threads


class Destination(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 1024


class Answer(socketserver.BaseRequestHandler):
    def handle(self):
        got = b""
        self.request.settimeout(20)
        try:
            while len(got) < 100:
                chunk = self.request.recv(4096)
                if not chunk:
                    return
                got += chunk
            self.request.sendall(b"b" * 100)
        except OSError:
            pass


def one_connection(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
            s.sendall(b"a" * 100)
            got = b""
            while len(got) < 100:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            return got == b"b" * 100
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--srv", required=True)
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--per-round", type=int, default=1100)
    ap.add_argument("--idle", type=float, default=15)
    ap.add_argument("--parallel", type=int, default=50)
    ap.add_argument("--hold", type=float, default=0,
                    help="seconds the balancer stays up after the last round (to inspect it)")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="qen-rss-")
    srv = None
    try:
        dest_port = free_port()
        dest = Destination(("127.0.0.1", dest_port), Answer)
        threading.Thread(target=dest.serve_forever, daemon=True).start()
        fwd_port = free_port()
        settings = {
            "bindip": "127.0.0.1", "localip": "127.0.0.1", "upper_bindip": "127.0.0.1",
            "pingip": "127.0.0.1", "processpriority": "0", "deloldlogfiles": "0",
            "minfreediskspace": "0", "minfreediskspacepercent": "0",
            "portforwardprocess": "0", "savebadserverstate": "0", "quickstop": "2",
            "socktimeout": "200", "serverstatival": "1", "fw_enable": "0", "alg_kelo": "0",
            "loglevel": "2", "bindport": str(free_port()), "adminport": str(free_port()),
            "upper_bindportbase": str(free_port()),
        }
        with open(os.path.join(work, "qen.ini"), "w") as f:
            f.write("[settings]\r\n")
            for k, v in settings.items():
                f.write(f"{k}={v}\r\n")
            f.write(f"\r\n[portforward]\r\nforward_1=tcp,{fwd_port},127.0.0.1,{dest_port}\r\n")
        exe = os.path.join(work, "QENSrv")
        shutil.copy2(args.srv, exe)
        out = open(os.path.join(work, "QENSrv.out"), "w")
        srv = subprocess.Popen([exe], cwd=work, stdout=out, stderr=subprocess.STDOUT)
        # Up when the forward port takes connections.
        deadline = time.time() + 30
        while time.time() < deadline and not one_connection(fwd_port):
            time.sleep(0.2)
        time.sleep(args.idle)
        rss, fds, threads = proc_figures(srv.pid)
        print(f"round connections  ok     RSS_kB  fds  threads")
        print(f"{0:5d} {0:11d} {0:4d} {rss:10d} {fds:4d} {threads:8d}", flush=True)
        total = 0
        with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
            for r in range(1, args.rounds + 1):
                ok = sum(pool.map(one_connection, [fwd_port] * args.per_round))
                total += args.per_round
                time.sleep(args.idle)
                rss, fds, threads = proc_figures(srv.pid)
                print(f"{r:5d} {total:11d} {ok:4d} {rss:10d} {fds:4d} {threads:8d}", flush=True)
        if args.hold > 0:
            print(f"balancer pid {srv.pid}, folder {work}", flush=True)
            time.sleep(args.hold)
        return 0
    except Exception as e:  # noqa: BLE001 - a bench prints why it could not run
        print(f"forward_rss.py: {e}", file=sys.stderr)
        return 1
    finally:
        if srv is not None and srv.poll() is None:
            srv.send_signal(signal.SIGTERM)
            try:
                srv.wait(20)
            except subprocess.TimeoutExpired:
                srv.kill()
                srv.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
