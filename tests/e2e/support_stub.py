"""A fake support web service on 127.0.0.1 (or another address; port 0),
served by threads.

It records every request exactly (request line, header lines in order, body,
connection number) and answers each with a script chosen by the test: by the
"case" value found in the query or the form body, else by the path.

    stub = SupportStub()
    stub.on("ok500", status=500, body=b"ok")
    stub.on("/r1", status=302, location="/r2")
"""

import gzip
import socket
import struct
import threading
import time
from urllib.parse import parse_qs, urlsplit


class Recorded:
    def __init__(self, line, headers, body, connection, peer=None):
        self.line = line            # "POST /support/util/stat/?license=7 HTTP/1.1"
        self.headers = headers      # [("Host", "127.0.0.1:4711"), ...] as sent
        self.body = body
        self.connection = connection
        self.peer = peer            # the address the request came from

    @property
    def method(self):
        return self.line.split(" ")[0]

    @property
    def target(self):
        return self.line.split(" ")[1]

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def names(self):
        return sorted(k for k, _ in self.headers)

    def case(self):
        split = urlsplit(self.target)
        for text in (split.query, self.body.decode("latin-1")):
            value = parse_qs(text).get("case")
            if value:
                return value[0]
        return split.path

    def __repr__(self):
        return f"Recorded({self.line!r}, {self.headers!r}, {self.body!r})"


class Script:
    def __init__(self, status=200, body=b"ok", gzip_body=False, delay=0.0, location=None,
                 cut=False, reset=False, hang_up=False, close_after=False, stall_after_head=0.0, headers=(),
                 raw=None):
        self.status = status
        self.body = body
        self.gzip_body = gzip_body
        self.delay = delay              # seconds before the reply
        self.location = location        # a redirect
        self.cut = cut                  # announce more than is sent, then close
        self.reset = reset              # reset the connection instead of replying
        self.hang_up = hang_up          # close the connection instead of replying
        self.close_after = close_after  # close the connection after the reply, unannounced
        self.stall_after_head = stall_after_head
        self.headers = headers          # more head lines, as sent
        self.raw = raw                  # the whole reply as sent, in place of the above

    def head_and_body(self):
        if self.raw is not None:
            return self.raw, b""
        body = gzip.compress(self.body) if self.gzip_body else self.body
        head = [f"HTTP/1.1 {self.status} X"]
        if self.gzip_body:
            head.append("Content-Encoding: gzip")
        if self.location is not None:
            head.append(f"Location: {self.location}")
        head.extend(self.headers)
        head.append(f"Content-Length: {len(body) + (10 if self.cut else 0)}")
        return ("\r\n".join(head) + "\r\n\r\n").encode(), body


def read_request(conn, data):
    """One request from `conn`, after the bytes `data` read before it:
    (request line, [(name, value), ...], body, the bytes after it), or None
    when the peer closes first."""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, data = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
    length = 0
    for k, v in headers:
        if k.lower() == "content-length":
            length = int(v)
    while len(data) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return lines[0], headers, data[:length], data[length:]


class SupportStub:
    def __init__(self, host="127.0.0.1"):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.base = f"http://{host}:{self.port}"
        self.lock = threading.Lock()
        self.scripts = {}
        self.requests = []
        self.released = threading.Event()
        self.released.set()
        self.waiting = 0
        self.unanswered = set()  # the connections of requests read and not yet answered
        self.stopped = False
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def on(self, key, **script):
        with self.lock:
            self.scripts[key] = Script(**script)

    def seen(self):
        with self.lock:
            return list(self.requests)

    def clear(self):
        with self.lock:
            self.requests.clear()

    def reset(self):
        """Forgets the scripts and the requests."""
        with self.lock:
            self.requests.clear()
            self.scripts.clear()

    def hold(self):
        """Replies wait until release() (or 20 s)."""
        self.released.clear()

    def release(self):
        self.released.set()

    def held(self):
        with self.lock:
            return self.waiting

    def drop_unanswered(self):
        """Ends, with a FIN and no reply, every connection whose request has
        not been answered yet, as a server whose workers restart does."""
        with self.lock:
            conns = list(self.unanswered)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.stopped = True
        self.released.set()
        self.sock.close()

    def _accept(self):
        while not self.stopped:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self._serve, args=(conn, number, peer[0]), daemon=True).start()

    def _serve(self, conn, number, peer):
        conn.settimeout(20)
        data = b""
        try:
            while True:
                request = read_request(conn, data)
                if request is None:
                    return
                line, headers, body, data = request
                rec = Recorded(line, headers, body, number, peer)
                with self.lock:
                    self.requests.append(rec)
                    script = self.scripts.get(rec.case()) or self.scripts.get(urlsplit(rec.target).path)
                    self.waiting += 1
                    self.unanswered.add(conn)
                self.released.wait(20)
                with self.lock:
                    self.waiting -= 1
                if script is None:
                    script = Script(status=404, body=b"no such case")
                if script.delay:
                    time.sleep(script.delay)
                if script.reset:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    return
                if script.hang_up:
                    return
                head_bytes, body_bytes = script.head_and_body()
                if script.stall_after_head:
                    conn.sendall(head_bytes)
                    time.sleep(script.stall_after_head)
                    conn.sendall(body_bytes)
                else:
                    # One write, as a web server sends a small reply: across a
                    # slow link a body written apart waits a round trip.
                    conn.sendall(head_bytes + body_bytes)
                with self.lock:
                    self.unanswered.discard(conn)
                if script.cut or script.close_after:
                    return
        except OSError:
            return
        finally:
            with self.lock:
                self.unanswered.discard(conn)
            conn.close()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
