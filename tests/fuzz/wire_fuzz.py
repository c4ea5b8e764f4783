#!/usr/bin/env python3
"""Drives the sanitizer build of the service from outside for a given time.

Clients send random and mutated HTTP requests to the HTTP port (the three
relay routes among them) and random bytes, connects and resets to the
presence port; the support stub answers the relays with random, mutated, split
and slow replies: redirects to other schemes, folded header lines, odd
content codings, damaged gzip, broken chunked framing. Every few seconds the
service must still run, answer /version/ and have written no sanitizer report.

    wire_fuzz.py --seconds 60 [--seed N] [--bin build/asan/src/orvane-license]

On a failure the last inputs of every kind (requests, presence traffic, stub
replies, in the order they went out), the service's standard error and the
seed are saved under --crashes, and the exit status is 1. The same seed
repeats the same inputs; their interleaving over the threads may differ.
"""

import argparse
import gzip
import http.client
import os
import random
import socket
import struct
import sys
import threading
import time
import zlib
from collections import deque

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402
from support_stub import SupportStub, read_request  # noqa: E402

VERSION = b"2.2.20190308"
SANITIZER_REPORTS = harness.SANITIZER_REPORTS
RELAYS = ["/mardocmdstat/", "/report/", "/valid/"]
ROUTES = RELAYS + ["/users/", "/version/", "/history/", "/log/"]


class Journal:
    """The last inputs that went out, in order, for the crash folder."""

    def __init__(self, keep=600):
        self.lock = threading.Lock()
        self.events = deque(maxlen=keep)
        self.seq = 0
        self.start = time.monotonic()

    def add(self, kind, who, data, note=""):
        with self.lock:
            self.seq += 1
            self.events.append((self.seq, time.monotonic() - self.start, kind, who, bytes(data), note))

    def save(self, folder):
        os.makedirs(folder, exist_ok=True)
        with self.lock:
            events = list(self.events)
        with open(os.path.join(folder, "events.txt"), "w") as index:
            for seq, at, kind, who, data, note in events:
                name = f"{seq:06d}-{kind}.bin"
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
                index.write(f"{seq:06d} {at:9.3f}s {kind:8} {who:10} {len(data):8} bytes  {note}\n")


def mutate(rng, data, rounds=None):
    """A few byte-level edits: flips, inserts, deletes, repeats, cuts."""
    data = bytearray(data)
    for _ in range(rounds or rng.randint(1, 8)):
        if not data:
            data += bytes([rng.randrange(256)])
            continue
        i = rng.randrange(len(data))
        op = rng.randrange(7)
        if op == 0:
            data[i] ^= 1 << rng.randrange(8)
        elif op == 1:
            data[i] = rng.randrange(256)
        elif op == 2:
            data[i:i] = rng.choice([b"\r\n", b"\n", b" ", b"\t", b"\x00", b":", b"%", b"\r\n ", b"0", b"\xff"])
        elif op == 3:
            del data[i:i + rng.randint(1, 16)]
        elif op == 4:
            j = min(len(data), i + rng.randint(1, 64))
            data[i:i] = data[i:j] * rng.randint(1, 8)
        elif op == 5:
            del data[i:]
        else:
            data[i:i] = rng.randbytes(rng.randint(1, 32))
    return bytes(data)


def pieces(rng, data):
    """`data` cut at random points."""
    if len(data) < 2 or rng.random() < 0.5:
        return [data]
    cuts = sorted(rng.sample(range(1, len(data)), min(len(data) - 1, rng.randint(1, 8))))
    return [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]


# --------------------------------------------------------------------------
# Requests to the HTTP port.

def percent_junk(rng):
    return rng.choice(["%20", "%2F", "%2f", "%00", "%zz", "%", "%4", "%25", "%2E%2E", "%23", "%FF", "%C3%A9",
                       "%6Cicense", "#", "+", "&", "=", ";", "\xe9", "..", ".", "//"])


def random_query(rng):
    parts = []
    for _ in range(rng.randint(0, 6)):
        key = rng.choice(["a", "name", "license", "License", "k", "", "case", "x" * rng.randint(1, 300)])
        if rng.random() < 0.3:
            key += percent_junk(rng)
        value = rng.choice(["1", "", "a b", "x#y", "ok", str(rng.randrange(10**6))])
        if rng.random() < 0.3:
            value += percent_junk(rng)
        parts.append(key if rng.random() < 0.1 else f"{key}={value}")
    return "&".join(parts)


def random_target(rng, http_port):
    roll = rng.random()
    if roll < 0.6:
        path = rng.choice(RELAYS)
        if rng.random() < 0.2:
            path += rng.choice(["x", "a/b/", "..", "%2e%2e/", "./"])
    elif roll < 0.8:
        path = rng.choice(ROUTES)
        if rng.random() < 0.4:
            path = rng.choice([path.rstrip("/"), path + "/", "/" + path, path.upper(), "/a/.." + path,
                               path.replace("/", "//"), path + "x/../", path.replace("s", "%73")])
    else:
        path = rng.choice(["/", "", "/nope", "a", "/" + "a/" * rng.randint(1, 2000), "/.", "/..", "/../../",
                           "/%", "/%zz/", "/%00", "/\xe9", "/" + percent_junk(rng)])
    target = path
    if rng.random() < 0.5:
        target += "?" + random_query(rng)
    roll = rng.random()
    if roll < 0.08:
        target = rng.choice(["http", "HTTP", "https", "ftp"]) + f"://127.0.0.1:{http_port}" + (target or "/")
    elif roll < 0.12:
        target = "*"
    elif roll < 0.14:
        target = rng.choice([f"127.0.0.1:{http_port}", "[::1]:80", "x:", ":0"])
    return target


def random_chunked(rng, body):
    out = bytearray()
    rest = body
    while rest:
        n = rng.randint(1, max(1, len(rest)))
        size = format(n, "x")
        if rng.random() < 0.1:
            size = rng.choice([size.upper(), "0" * 20 + size, size + ";ext=1", size + " ", size + ";" + "e" * 5000])
        out += size.encode() + b"\r\n" + rest[:n] + b"\r\n"
        rest = rest[n:]
    roll = rng.random()
    if roll < 0.7:
        out += b"0\r\n\r\n"
    elif roll < 0.8:
        out += b"0\r\nX-Trailer: 1\r\n\r\n"
    elif roll < 0.9:
        out += rng.choice([b"zz\r\n", b"-1\r\n", b"ffffffffffffffffffff\r\n", b"7fffffffffffffff\r\nab", b"0\r\n",
                           b"1\r\nabc\r\n0\r\n\r\n", b"\r\n\r\n", b"0\n\n"])
    return bytes(out)


def random_request(rng, http_port, body_limit):
    method = rng.choice(["GET"] * 4 + ["POST"] * 4 + ["HEAD", "PUT", "OPTIONS", "DELETE", "PATCH", "CONNECT",
                                                      "TRACE", "get", "G\x00T", "X" * rng.randint(1, 400), ""])
    target = random_target(rng, http_port)
    version = rng.choice(["HTTP/1.1"] * 16 + ["HTTP/1.0"] * 4 + ["", "HTTP/0.9", "HTTP/2.0", "HTTP/1.2", "http/1.1",
                                                                "HTTP/1.1 ", "HTTP/1", "HTTP/11.1"])
    eol = b"\r\n" if rng.random() < 0.9 else rng.choice([b"\n", b"\r", b"\r\r\n"])
    line = f"{method} {target} {version}" if version else f"{method} {target}"
    headers = []
    if rng.random() < 0.9:
        headers.append(f"Host: 127.0.0.1:{http_port}")
    if rng.random() < 0.3:
        headers.append("Connection: " + rng.choice(["close", "keep-alive", "Keep-Alive", "upgrade", "close, x", ""]))
    if rng.random() < 0.15:
        headers.append("Expect: " + rng.choice(["100-continue", "100-Continue", "nothing"]))
    for _ in range(rng.choice([0, 0, 1, 3, 40, 2000])):
        headers.append(f"X-{rng.randrange(1000)}: " + "v" * rng.randint(0, 100))
    roll = rng.random()
    if roll < 0.05:
        headers.append("X-Huge: " + "h" * rng.choice([8000, 65536, 70000, 300000, 1100000]))
    elif roll < 0.1:
        headers.append("X-Folded: a" + rng.choice(["\r\n b", "\r\n\tc", "\n d"]))
    elif roll < 0.13:
        headers.insert(0, rng.choice([" Folded: first", "\tX: y", "NoColon", " : empty", "Bad Name: 1", ":x"]))
    size = rng.choice([0, 0, 2, 10, 100, 1000, body_limit, body_limit + 1, 5000, 70000, 300000])
    body = rng.randbytes(size) if rng.random() < 0.5 else (b"case=x&" + b"k" * size)[:size]
    framing = rng.random()
    payload = b""
    if method in ("GET", "HEAD") and rng.random() < 0.6:
        pass
    elif framing < 0.55:
        declared = len(body)
        if rng.random() < 0.1:
            declared = rng.choice([-1, declared + 10, max(0, declared - 1), 2**63, 10**30])
        headers.append(f"Content-Length: {declared}")
        if rng.random() < 0.05:
            headers.append(f"Content-Length: {declared + 1}")
        payload = body
    elif framing < 0.9:
        headers.append("Transfer-Encoding: " + rng.choice(["chunked"] * 6 + ["Chunked", "gzip, chunked",
                                                                             "chunked, gzip", "identity", "x"]))
        if rng.random() < 0.05:
            headers.append(f"Content-Length: {len(body)}")
        payload = random_chunked(rng, body)
    else:
        payload = body  # no framing at all
    if rng.random() < 0.2:
        rng.shuffle(headers)
    head = eol.join(h.encode("latin-1", "replace") for h in [line] + headers)
    request = head + eol + eol + payload
    if rng.random() < 0.1:
        request = mutate(rng, request)
    return request


# --------------------------------------------------------------------------
# Replies of the support stub.

def gzip_of(rng, body):
    data = gzip.compress(body)
    roll = rng.random()
    if roll < 0.5:
        return data
    if roll < 0.6:
        return data[:rng.randrange(len(data))]           # cut short
    if roll < 0.7:
        return data[:-8] + rng.randbytes(8)               # bad CRC and length
    if roll < 0.8:
        return data + gzip.compress(b"more") + b"junk"   # members and trailing junk
    if roll < 0.9:
        return gzip.compress(b"\0" * rng.choice([100000, 3000000]))  # expands a lot
    return mutate(rng, data)


def coded_body(rng, body):
    """A Content-Encoding header value (or None) and the body as sent."""
    roll = rng.random()
    if roll < 0.5:
        return None, body
    coding = rng.choice(["gzip"] * 4 + ["x-gzip", "deflate", "br", "zstd", "identity", "GZIP", "gzip, deflate",
                                        "deflate, gzip", "gzip, gzip", "compress", "", "unknown"])
    if "gzip" in coding.lower() and rng.random() < 0.8:
        return coding, gzip_of(rng, body)
    if coding == "deflate" and rng.random() < 0.7:
        return coding, rng.choice([zlib.compress(body), zlib.compress(body)[2:-4], rng.randbytes(20)])
    return coding, body if rng.random() < 0.6 else rng.randbytes(rng.randint(0, 300))


def random_body(rng):
    if rng.random() < 0.3:
        return rng.randbytes(rng.choice([1024, 1025, 2000, 4096, 16385, 70000, 300000]))
    return rng.choice([b"ok"] * 6 + [b"", b"OK", b"ok\n", b"failed", b"o", b"okk"])


def framed(rng, status_line, headers, body):
    roll = rng.random()
    eol = b"\r\n" if rng.random() < 0.95 else b"\n"
    if roll < 0.6:
        declared = len(body)
        if rng.random() < 0.1:
            declared = rng.choice([declared + rng.randint(1, 5000), max(0, declared - 1), -1, 2**64])
        headers.append(f"Content-Length: {declared}".encode())
        payload = body
    elif roll < 0.85:
        headers.append(b"Transfer-Encoding: chunked")
        payload = random_chunked(rng, body)
    else:
        payload = body  # ends when the connection closes
    head = eol.join([status_line] + headers) + eol + eol
    return head + payload


def random_reply(rng, stub_port):
    """Bytes of one reply and a note of what they are."""
    kind = rng.random()
    status = rng.choice([200] * 6 + [500, 404, 204, 304, 199, 999, 0])
    status_line = rng.choice([f"HTTP/1.1 {status} X", f"HTTP/1.0 {status} OK", f"HTTP/1.1 {status}",
                              f"HTTP/2 {status}", f"HTTP/1.1 {status} " + "r" * 3000]).encode()
    headers = []
    if kind < 0.15:
        code = rng.choice([301, 302, 303, 307, 308])
        location = rng.choice([
            "ftp://127.0.0.1/", "file:///etc/passwd", "gopher://127.0.0.1:70/", "dict://127.0.0.1/x",
            "ldap://127.0.0.1/", "ftp://127.0.0.1:1/" + "f" * 2000, "FTP://127.0.0.1/",
            f"http://127.0.0.1:{stub_port}/support/util/stat/?again", f"//127.0.0.1:{stub_port}/r", "/r", "r",
            f"https://127.0.0.1:{stub_port}/tls", f"http://[::1]:{stub_port}/", "", "http://", ":::",
            "http://" + "h" * 300 + "/", f"http://127.0.0.1:{stub_port}/" + "%zz" * 100])
        status_line = f"HTTP/1.1 {code} Moved".encode()
        headers.append(b"Location: " + location.encode())
        note = f"redirect {code} to {location[:60]}"
        body = rng.choice([b"", b"moved", rng.randbytes(5000)])
    elif kind < 0.25:
        # A folded first header line, or folds further down.
        fold = rng.choice([b" Content-Encoding: gzip", b"\tX-A: b", b" ", b" Content-Length: 2"])
        headers.append(fold)
        if rng.random() < 0.5:
            headers.append(b"X-B: c\r\n d")
        body = random_body(rng)
        coding, body = coded_body(rng, body)
        if coding is not None:
            headers.append(b"Content-Encoding: " + coding.encode())
        note = "folded header"
    elif kind < 0.3:
        interim = rng.choice([b"HTTP/1.1 100 Continue\r\n\r\n", b"HTTP/1.1 103 Early\r\nLink: x\r\n\r\n",
                              b"HTTP/1.1 100 Continue\r\n\r\n" * 50])
        return interim + framed(rng, b"HTTP/1.1 200 OK", [], b"ok"), "interim then ok"
    elif kind < 0.35:
        return rng.choice([b"", b"ok", b"garbage\r\n\r\n", rng.randbytes(rng.randint(1, 3000)), b"HTTP/1.1",
                           b"HTTP/1.1 200 OK\r\n" + b"X: " + b"y" * 200000 + b"\r\n\r\nok"]), "raw bytes"
    else:
        body = random_body(rng)
        coding, body = coded_body(rng, body)
        if coding is not None:
            headers.append(b"Content-Encoding: " + coding.encode())
            if rng.random() < 0.1:
                headers.append(b"Content-Encoding: " + rng.choice([b"gzip", b"br"]))
        note = f"status {status}, coding {coding}, {len(body)} bytes"
    for _ in range(rng.choice([0, 0, 1, 5, 100])):
        headers.append(f"X-{rng.randrange(100)}: {'z' * rng.randint(0, 200)}".encode())
    reply = framed(rng, status_line, headers, body)
    if rng.random() < 0.15:
        reply = mutate(rng, reply)
        note += ", mutated"
    return reply, note


class FuzzStub(SupportStub):
    """The support stub, answering every request with a random reply."""

    def __init__(self, seed, journal):
        self.master = random.Random(seed)
        self.journal = journal
        self.replies = 0
        super().__init__()

    def _serve(self, conn, number):
        with self.lock:
            rng = random.Random(self.master.getrandbits(64))
        conn.settimeout(10)
        data = b""
        try:
            while not self.stopped:
                request = read_request(conn, data)
                if request is None:
                    return
                data = request[3]
                reply, note = random_reply(rng, self.port)
                end = rng.choice(["keep"] * 5 + ["close", "close", "reset", "stall"])
                with self.lock:
                    self.replies += 1
                self.journal.add("reply", f"stub#{number}", reply, f"{note}; then {end}")
                if rng.random() < 0.1:
                    time.sleep(rng.choice([0.1, 0.5, 1.9, 2.5]))
                if rng.random() < 0.05:
                    for i in range(0, len(reply), 7):  # a slow trickle
                        conn.sendall(reply[i:i + 7])
                        time.sleep(0.05)
                else:
                    for part in pieces(rng, reply):
                        conn.sendall(part)
                        if len(part) < len(reply):
                            time.sleep(rng.choice([0, 0.001, 0.01, 0.1]))
                if end == "reset":
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                if end == "stall":
                    time.sleep(2.5)
                if end != "keep":
                    return
        except (OSError, ValueError):
            return
        finally:
            conn.close()


# --------------------------------------------------------------------------
# The clients.

class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {"http": 0, "presence": 0, "checks": 0}

    def add(self, name):
        with self.lock:
            self.values[name] += 1


def drain(sock, rng, wait):
    """Reads what comes back until the service closes or goes quiet."""
    sock.settimeout(wait)
    got = 0
    try:
        while got < 4 << 20:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += len(chunk)
            if rng.random() < 0.05:
                break
    except OSError:
        pass


def finish(sock, rng):
    """Ends a connection: a plain close, a half close or a reset."""
    roll = rng.random()
    try:
        if roll < 0.15:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif roll < 0.3:
            sock.shutdown(socket.SHUT_WR)
            drain(sock, rng, 0.5)
    except OSError:
        pass
    sock.close()


def send(rng, port, parts, wait):
    """`parts` on a new connection to `port`, one after another, then what
    comes back for up to `wait` seconds; the open connection, or None."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError:
        time.sleep(0.1)
        return None
    try:
        for part in parts:
            sock.sendall(part)
            if len(parts) > 1:
                time.sleep(rng.choice([0, 0, 0.001, 0.02]))
        if wait:
            drain(sock, rng, wait)
    except OSError:
        pass
    return sock


def http_client(index, svc, seed, body_limit, journal, counters, stop):
    rng = random.Random(f"{seed}-http-{index}")
    while not stop.is_set():
        count = 1 if rng.random() < 0.7 else rng.randint(2, 6)  # pipelined
        data = b"".join(random_request(rng, svc.http_port, body_limit) for _ in range(count))
        parts = pieces(rng, data)
        journal.add("http", f"http#{index}", data, f"{count} request(s) in {len(parts)} piece(s)")
        counters.add("http")
        sock = send(rng, svc.http_port, parts, rng.choice([0, 0.05, 0.2, 0.2, 1.0, 2.5]))
        if sock:
            finish(sock, rng)


def presence_client(index, svc, seed, journal, counters, stop):
    rng = random.Random(f"{seed}-presence-{index}")
    held = []
    while not stop.is_set():
        data = rng.randbytes(rng.choice([0, 1, 10, 1024, 1025, 3000, 70000]))
        journal.add("presence", f"tcp#{index}", data)
        counters.add("presence")
        sock = send(rng, svc.tcp_port, pieces(rng, data), rng.choice([0, 0.3, 0.3]) if data else 0)
        if sock is None:
            continue
        if rng.random() < 0.1 and len(held) < 3:
            held.append(sock)  # stays online a while
        else:
            finish(sock, rng)
        if held and rng.random() < 0.2:
            finish(held.pop(0), rng)
    for sock in held:
        sock.close()


# --------------------------------------------------------------------------
# Checks.

class StderrWatch:
    """Reads the service's standard error as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.tail = ""

    def report(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                new = f.read()
        except OSError:
            return None
        self.offset += len(new)
        text = self.tail + new.decode("utf-8", "replace")
        self.tail = text[-64:]
        for marker in SANITIZER_REPORTS:
            if marker in text:
                return marker
        return None


def check(svc, watch):
    """None while the service is well, else what is wrong."""
    marker = watch.report()
    if marker:
        return f"standard error holds a sanitizer report ({marker})"
    if svc.proc.poll() is not None:
        return f"the service ended with status {svc.proc.returncode}"
    conn = http.client.HTTPConnection("127.0.0.1", svc.http_port, timeout=30)
    try:
        conn.request("GET", "/version/")
        resp = conn.getresponse()
        body = resp.read()
        if resp.status != 200 or body != VERSION:
            return f"/version/ answered {resp.status} {body[:100]!r}"
    except (OSError, http.client.HTTPException) as e:
        if svc.proc.poll() is not None:
            return f"the service ended with status {svc.proc.returncode}"
        return f"/version/ failed: {e!r}"
    finally:
        conn.close()
    return None


def fuzz(svc, args, seed, body_limit, journal, counters):
    """Runs the clients for the time asked; None, or what went wrong."""
    svc.wait_ready(timeout=60)
    svc.wait_http(timeout=60)
    stop = threading.Event()
    threads = [threading.Thread(target=http_client, daemon=True,
                                args=(i, svc, seed, body_limit, journal, counters, stop))
               for i in range(args.http_clients)]
    threads += [threading.Thread(target=presence_client, daemon=True, args=(i, svc, seed, journal, counters, stop))
                for i in range(args.presence_clients)]
    for t in threads:
        t.start()
    watch = StderrWatch(svc.err_path)
    deadline = time.monotonic() + args.seconds
    try:
        while True:
            time.sleep(min(2.0, max(0.0, deadline - time.monotonic())))
            counters.add("checks")
            problem = check(svc, watch)
            if problem or time.monotonic() >= deadline:
                break
    finally:
        stop.set()
        for t in threads:
            t.join(10)
    if problem is None:
        time.sleep(0.5)  # a report still being written
        problem = check(svc, watch)
    return problem


def save(folder, problem, seed, args, journal, stderr):
    journal.save(folder)
    with open(os.path.join(folder, "stderr.txt"), "wb") as f:
        f.write(stderr)
    with open(os.path.join(folder, "README.txt"), "w") as f:
        f.write(f"{problem}\n"
                f"repeat: python3 tests/fuzz/wire_fuzz.py --seed {seed} --seconds {args.seconds:g}\n"
                "events.txt lists the last inputs in the order they went out; NNNNNN-<kind>.bin holds each.\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--bin", default=os.environ.get("ORVANE_BIN", "build/asan/src/orvane-license"))
    parser.add_argument("--crashes", default="build/fuzz/wire-crashes")
    parser.add_argument("--http-clients", type=int, default=6)
    parser.add_argument("--presence-clients", type=int, default=2)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    rng = random.Random(seed)
    print(f"wire: seed {seed} (repeat with --seed {seed}), {args.seconds:g} s, {args.bin}", flush=True)

    harness.BIN = os.path.abspath(args.bin)
    journal = Journal()
    counters = Counters()
    stub = FuzzStub(rng.getrandbits(64), journal)
    body_limit = rng.choice([64, 4096, 65536, 1 << 20])
    env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0:halt_on_error=1"),
           "UBSAN_OPTIONS": os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")}
    home = harness.Home()  # kept until its standard error has been read
    svc = harness.Service(home=home, env=env, args=[
        "--support-url", stub.base, "--id", str(rng.randrange(-2**63, 2**63)), "--srv-id", "fuzz",
        "--max", "8", "--relay-body-limit", str(body_limit)])
    started = time.monotonic()
    problem = None
    try:
        problem = fuzz(svc, args, seed, body_limit, journal, counters)
    except AssertionError as e:  # the service did not start
        problem = str(e)
    finally:
        elapsed = time.monotonic() - started
        try:
            svc.stop()
        except AssertionError:
            problem = problem or "standard error holds a sanitizer report, written while stopping"
        stub.close()
        stderr = harness.read_file(svc.err_path)
        home.cleanup()

    v = counters.values
    stats = (f"seed={seed} seconds={elapsed:.0f} runs={v['http'] + v['presence']} http={v['http']} "
             f"presence={v['presence']} relay_replies={stub.replies} checks={v['checks']}")
    if problem is None:
        print(f"wire: ok {stats}")
        return 0
    folder = os.path.join(args.crashes, time.strftime("%Y%m%d-%H%M%S") + f"-seed{seed}")
    save(folder, problem, seed, args, journal, stderr)
    print(f"wire: FAILED: {problem}")
    report = [line for line in stderr.decode("utf-8", "replace").splitlines()
              if any(m in line for m in SANITIZER_REPORTS) or line.startswith(("    #", "SUMMARY"))]
    for line in report[:40]:
        print("  " + line)
    print(f"wire: saved the inputs to {folder}")
    print(f"wire: {stats}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
