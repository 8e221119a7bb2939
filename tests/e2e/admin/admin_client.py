#!/usr/bin/env python3
"""Admin console test client (tests only; talks to 127.0.0.0/8).

Logs in with the challenge-response exchange, computing the key with Python's hashlib (so a
fault in the balancer's own MD5 cannot cancel itself out), then sends each command line and
collects its reply. Prints on stdout, every text as "<name> <byte count>\n<bytes>\n":

  nonce, login ("LOGINOK", "LOGINERROR" or empty), one "reply" per command sent, and last
  "closed 0|1\n"

A reply ends with a final "OK\\r\\n", with an "ERROR: " line, or after a short silence (the
unknown-command reply has no line end). "closed" tells whether the console closed the
connection by the end.
"""

import argparse
import hashlib
import socket
import sys
import time


def read_until(sock, done, limit, idle):
    """Reads until done(data) holds, the peer closes, `limit` seconds pass, or nothing arrives
    for `idle` seconds after some data came. Returns (data, closed)."""
    data = b""
    end = time.monotonic() + limit
    last = None
    while True:
        now = time.monotonic()
        if now >= end:
            return data, False
        wait = end - now
        if last is not None:
            wait = min(wait, max(0.0, last + idle - now))
            if wait <= 0:
                return data, False
        sock.settimeout(wait)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            if last is None:
                return data, False
            continue
        except ConnectionResetError:
            return data, True
        if not chunk:
            return data, True
        data += chunk
        last = time.monotonic()
        if done(data):
            return data, False


def reply_done(data):
    text = data.decode("latin-1")
    if text.endswith("OK\r\n"):
        return True
    return text.startswith("ERROR: ") and text.endswith("\r\n")


def emit(name, text):
    raw = text.encode("latin-1")
    sys.stdout.buffer.write(name.encode() + b" " + str(len(raw)).encode() + b"\n" + raw + b"\n")


def report(out):
    emit("nonce", out["nonce"])
    emit("login", out["login"])
    for r in out["replies"]:
        emit("reply", r)
    sys.stdout.buffer.write(b"closed " + (b"1" if out["closed"] else b"0") + b"\n")
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--hello", default="pR7wQe3mTz8nVb2kLs6yHc4uXf9a")
    ap.add_argument("--pepper", default="-Qm4tVw9cLe3ZjuK")
    ap.add_argument("--salt", default="e2esalt")
    ap.add_argument("--upper", action="store_true", help="send the key in upper-case hex")
    ap.add_argument("--timeout", type=float, default=5.0)
    ap.add_argument("--escapes", action="store_true",
                    help="decode backslash escapes in the commands (\\x00 sends a zero byte)")
    ap.add_argument("--split-at", type=int, default=0,
                    help="send each command longer than this in two segments: its first N "
                         "bytes, then (after a pause) the rest with the line end")
    ap.add_argument("commands", nargs="*")
    args = ap.parse_args()

    out = {"nonce": "", "login": "", "replies": [], "closed": False}
    sock = socket.create_connection((args.host, args.port), timeout=args.timeout)
    try:
        sock.sendall(("\r\n" + args.hello + "\r\n").encode("latin-1"))
        data, closed = read_until(sock, lambda d: d.startswith(b"\r\nsnonce:") and
                                  d.endswith(b"\r\n") and len(d) > 11, args.timeout, 1.0)
        text = data.decode("latin-1")
        if not text.startswith("\r\nsnonce:") or closed:
            out["closed"] = closed
            report(out)
            return 1
        nonce = text[len("\r\nsnonce:"):-2]
        out["nonce"] = nonce
        digest = hashlib.md5((args.salt + "-" + nonce + "-" + args.key + args.pepper)
                             .encode("latin-1")).hexdigest()
        if args.upper:
            digest = digest.upper()
        sock.sendall(("\r\ncsalt:" + args.salt + ",key:" + digest + "\r\n").encode("latin-1"))
        data, closed = read_until(sock, lambda d: d.endswith(b"\r\n") and len(d) > 2,
                                  args.timeout, 1.0)
        out["login"] = data.decode("latin-1").strip()
        for command in args.commands:
            if closed:
                break
            line = command.encode("latin-1")
            if args.escapes:
                line = line.decode("unicode_escape").encode("latin-1")
            if 0 < args.split_at <= len(line):
                sock.sendall(line[:args.split_at])
                time.sleep(0.3)
                sock.sendall(line[args.split_at:] + b"\r\n")
            else:
                sock.sendall(line + b"\r\n")
            data, closed = read_until(sock, reply_done, args.timeout, 0.5)
            out["replies"].append(data.decode("latin-1"))
        if not closed:
            # Is the connection still open? A closed one reads as end of stream.
            _, closed = read_until(sock, lambda d: False, 0.3, 0.3)
        out["closed"] = closed
    finally:
        sock.close()
    report(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
