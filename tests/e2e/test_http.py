"""The HTTP API over raw sockets: routes, redirects, framing, errors, limits."""

import json
import os
import re
import socket
import threading
import time
import unittest

from support_stub import SupportStub
from harness import ON_WINE, SANITIZED, SLOWDOWN, Service, ServiceTestCase, error_text, connect, free_port, recv_exactly, service_timers, wait_for

HEAD_LIMIT = 1052672
LOG_TEXT = b"Orvane\\License\\log\\debug.log"


class Reader:
    """Reads answers off one connection: head, then the body as framed."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def _more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buf += chunk

    def _line(self):
        while b"\r\n" not in self.buf:
            self._more()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exactly(self, n):
        while len(self.buf) < n:
            self._more()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def answer(self, head_request=False):
        while b"\r\n\r\n" not in self.buf:
            self._more()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        version, status = lines[0].split(b" ")[:2]
        headers = {}
        for line in lines[1:]:
            name, value = line.split(b":", 1)
            headers[name.decode().lower()] = value.strip().decode("latin-1")
        if head_request or status in (b"100",):
            body = b""
        elif "content-length" in headers:
            body = self._exactly(int(headers["content-length"]))
        elif headers.get("transfer-encoding") == "chunked":
            body = b""
            while True:
                size = int(self._line(), 16)
                if size == 0:
                    self._line()
                    break
                body += self._exactly(size)
                self._line()
        else:
            try:
                while True:
                    self._more()
            except (EOFError, ConnectionResetError):
                pass
            body, self.buf = self.buf, b""
        return int(status), version.decode(), headers, body

    def closed(self, timeout=3.0):
        """Whether the peer closes the connection with nothing more to say."""
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b"" and self.buf == b""
        except ConnectionResetError:
            return self.buf == b""
        except socket.timeout:
            return False


def exchange(port, raw, head_request=False, timeout=5.0):
    with connect(port, timeout=timeout) as s:
        s.sendall(raw)
        return Reader(s).answer(head_request)


def get(port, target, method="GET", version="1.1", extra="", timeout=5.0):
    raw = f"{method} {target} HTTP/{version}\r\nHost: x\r\n{extra}\r\n".encode()
    return exchange(port, raw, method == "HEAD", timeout)


class HttpTest(ServiceTestCase):
    """The relays call a port where nothing listens: their answers are empty."""

    def test_status_routes_answer_every_method(self):
        cases = [
            ("/users/", b'{"max":10,"on":0}'),
            ("/users/below/it?x=1", b'{"max":10,"on":0}'),
            ("/version/", b"2.2.20190308"),
            ("/history/", b""),
            ("/log/", LOG_TEXT),
            ("/users%2F", b'{"max":10,"on":0}'),  # decodes to "/users/": nothing to clean
        ]
        for target, body in cases:
            for method in ("GET", "POST", "PUT", "DELETE", "BREW"):
                with self.subTest(target=target, method=method):
                    status, version, headers, got = get(self.port, target, method)
                    self.assertEqual((status, version, got), (200, "HTTP/1.1", body))
                    self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
                    self.assertEqual(headers["content-length"], str(len(body)))
                    self.assertRegex(headers["date"], r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")

    def test_redirects_and_misses(self):
        cases = [
            # target, method, status, Location
            ("/users", "GET", 301, "/users/"),
            ("/users?a=1", "GET", 301, "/users/"),  # the bare form drops the query
            ("/log//", "GET", 301, "/log/"),
            ("/x/../log/?q=1", "GET", 301, "/log/?q=1"),  # cleaning keeps it
            ("/./version/", "POST", 301, "/version/"),
            ("//users", "GET", 301, "/users"),
            ("http://example.com/version//", "GET", 301, "/version/"),
            ("/a/%0d%0aSet-Cookie:%20x/..", "GET", 301, "/a"),
            ("/%0d%0aX:%20y//", "GET", 301, "/%0D%0AX:%20y/"),
            ("/a%3Cb%3E//", "GET", 301, "/a%3Cb%3E/"),
            ("/Users/", "GET", 404, None),
            ("/nothing", "GET", 404, None),
            ("/", "GET", 302, "/status/"),  # the bare host goes to the status page
        ]
        for target, method, status, location in cases:
            with self.subTest(target=target):
                got, _, headers, body = get(self.port, target, method)
                self.assertEqual(got, status)
                self.assertEqual(headers.get("location"), location)
                if status == 404:
                    self.assertEqual(body, b"404 page not found\n")
        # Absolute form is routed by its path.
        status, _, _, body = get(self.port, "http://example.com/version/")
        self.assertEqual((status, body), (200, b"2.2.20190308"))

    def test_redirect_body_only_for_get(self):
        status, _, headers, body = get(self.port, "/log//", "GET")
        self.assertEqual(body, b'<a href="/log/">Moved Permanently</a>.\n')
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        # The link text is escaped even where the Location is encoded.
        status, _, headers, body = get(self.port, "/a'b//", "GET")
        self.assertEqual(headers["location"], "/a'b/")
        self.assertEqual(body, b'<a href="/a&#39;b/">Moved Permanently</a>.\n')
        status, _, headers, body = get(self.port, "/users", "POST")
        self.assertEqual((status, headers["content-length"], body), (301, "0", b""))
        self.assertNotIn("content-type", headers)

    def test_no_header_byte_below_blank(self):
        with connect(self.port) as s:
            s.sendall(b"GET /%00%01%09%7f%ff/x//?a=%0d%0a\x80 HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            s.settimeout(3)
            while b"\r\n\r\n" not in data:
                data += s.recv(4096)
        head = data.split(b"\r\n\r\n")[0]
        for line in head.split(b"\r\n"):
            self.assertFalse(any(c < 0x20 or c == 0x7F for c in line), line)
        self.assertIn(b"Location: /%00%01%09%7F%FF/x/?a=%0d%0a%80\r\n", head + b"\r\n")

    def test_head_has_no_body(self):
        with connect(self.port) as s:
            s.sendall(b"HEAD /version/ HTTP/1.1\r\nHost: x\r\n\r\nGET /log/ HTTP/1.1\r\nHost: x\r\n\r\n")
            r = Reader(s)
            status, _, headers, _ = r.answer(head_request=True)
            self.assertEqual((status, headers["content-length"]), (200, "12"))
            self.assertEqual(r.answer()[3], LOG_TEXT)  # nothing of a body came between

    def test_pipelined_answers_in_order(self):
        targets = ["/version/", "/log/", "/history/", "/users", "/nope", "/version/"]
        raw = b"".join(f"GET {t} HTTP/1.1\r\nHost: x\r\n\r\n".encode() for t in targets)
        raw += b"POST /version/ HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        raw += b"POST /log/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        raw += b"GET /version/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        with connect(self.port) as s:
            s.sendall(raw)
            r = Reader(s)
            got = [r.answer()[::3] for _ in range(len(targets) + 3)]
            self.assertTrue(r.closed())
        self.assertEqual(got, [(200, b"2.2.20190308"), (200, LOG_TEXT), (200, b""),
                               (301, b'<a href="/users/">Moved Permanently</a>.\n'),
                               (404, b"404 page not found\n"), (200, b"2.2.20190308"),
                               (200, b"2.2.20190308"), (200, LOG_TEXT), (200, b"2.2.20190308")])

    def test_http10(self):
        # Closes after the answer unless asked to keep the connection.
        with connect(self.port) as s:
            s.sendall(b"GET /version/ HTTP/1.0\r\n\r\n")
            r = Reader(s)
            status, version, headers, body = r.answer()
            self.assertEqual((status, version, body), (200, "HTTP/1.0", b"2.2.20190308"))
            self.assertNotIn("connection", headers)
            self.assertTrue(r.closed())
        with connect(self.port) as s:
            s.sendall(b"GET /version/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
            r = Reader(s)
            self.assertEqual(r.answer()[2]["connection"], "keep-alive")
            s.sendall(b"GET /log/ HTTP/1.0\r\n\r\n")
            self.assertEqual(r.answer()[3], LOG_TEXT)
            self.assertTrue(r.closed())

    def test_asterisk(self):
        status, _, headers, body = exchange(self.port, b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertEqual((status, headers["content-length"], body), (200, "0", b""))
        with connect(self.port) as s:
            s.sendall(b"GET * HTTP/1.1\r\nHost: x\r\n\r\n")
            r = Reader(s)
            status, _, headers, body = r.answer()
            self.assertEqual((status, headers.get("connection"), body), (400, "close", b""))
            self.assertTrue(r.closed())

    def test_bad_requests_close(self):
        cases = [
            (b"GET / HTTP/1.1\r\n\r\n", b"400 Bad Request: missing required Host header"),
            (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"400 Bad Request: too many Host headers"),
            (b"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", None),
            (b"GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n", None),
            (b"GET / HTTP/1.1\nHost: a\n\n", None),
            (b"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", None),
            (b"GET / FTP/1.1\r\nHost: a\r\n\r\n", None),
            (b"POST /version/ HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", None),
            # Smuggling: the body's end must be beyond doubt.
            (b"POST /version/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n", None),
            (b"POST /version/ HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", None),
            (b"POST /version/ HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nabc", None),
            (b"POST /version/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", None),
            (b"POST /version/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", None),
            (b"POST /version/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", None),
            (b"POST /version/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n0\r\n\r\n", None),
            (b"POST /version/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", None),
        ]
        for raw, text in cases:
            with self.subTest(raw=raw):
                with connect(self.port) as s:
                    s.sendall(raw + b"GET /version/ HTTP/1.1\r\nHost: a\r\n\r\n")
                    r = Reader(s)
                    status, _, headers, body = r.answer()
                    self.assertEqual((status, headers["connection"]), (400, "close"))
                    self.assertTrue(body == text if text else body.startswith(b"400 Bad Request"), body)
                    self.assertTrue(r.closed())

    def test_head_limit_to_the_byte(self):
        def head_of(size):
            start = b"GET /version/ HTTP/1.1\r\nHost: x\r\nX-Pad: "
            return start + b"a" * (size - len(start) - 4) + b"\r\n\r\n"

        for size, status in ((HEAD_LIMIT, 200), (HEAD_LIMIT + 1, 431)):
            with self.subTest(size=size):
                raw = head_of(size)
                self.assertEqual(len(raw), size)
                with connect(self.port, timeout=10) as s:
                    s.sendall(raw)
                    r = Reader(s)
                    got, _, headers, body = r.answer()
                    self.assertEqual(got, status)
                    if status == 431:
                        self.assertEqual(body, b"431 Request Header Fields Too Large")
                        self.assertEqual(headers["connection"], "close")
                        self.assertTrue(r.closed())
                    else:
                        self.assertEqual(body, b"2.2.20190308")
        # One field far beyond what a field may hold elsewhere: 431, and the service lives on.
        with connect(self.port, timeout=10) as s:
            try:
                s.sendall(b"GET / HTTP/1.1\r\nX: " + b"b" * (2 * HEAD_LIMIT))
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.assertEqual(Reader(s).answer()[0], 431)
        self.assertEqual(get(self.port, "/version/")[3], b"2.2.20190308")

    def test_expect_continue_and_unread_bodies(self):
        # /version/ reads no body: it is dropped and the next request parses.
        with connect(self.port) as s:
            body = b"z" * 300000
            s.sendall(b"PUT /version/ HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(body) + body
                      + b"GET /log/ HTTP/1.1\r\nHost: x\r\n\r\n")
            r = Reader(s)
            self.assertEqual(r.answer()[3], b"2.2.20190308")
            self.assertEqual(r.answer()[3], LOG_TEXT)
        # A route that reads the body tells a waiting client to go on.
        with connect(self.port) as s:
            s.sendall(b"POST /report/ HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")
            r = Reader(s)
            self.assertEqual(r.answer()[0], 100)
            s.sendall(b"abcdGET /version/ HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(r.answer()[::3], (200, b""))
            self.assertEqual(r.answer()[3], b"2.2.20190308")
        # A client waiting for "100 Continue" on a route that reads nothing is
        # answered, and the connection closes since its body never comes.
        with connect(self.port) as s:
            s.sendall(b"POST /version/ HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n")
            r = Reader(s)
            status, _, headers, body = r.answer()
            self.assertEqual((status, body, headers.get("connection")), (200, b"2.2.20190308", "close"))


class LongListTest(unittest.TestCase):
    def test_long_online_list_is_chunked(self):
        with Service(args=["--max", "200"]) as svc:
            svc.wait_ready().wait_http()
            clients = [connect(svc.tcp_port) for _ in range(150)]
            try:
                def listed():
                    body = get(svc.http_port, "/users/")[3]
                    return json.loads(body)["on"] == 150 and body
                wait_for(listed, 15, "150 clients listed")
                names = {f"127.0.0.1:{c.getsockname()[1]}" for c in clients}
                status, _, headers, body = get(svc.http_port, "/users/")
                self.assertGreater(len(body), 2048)
                self.assertEqual(headers.get("transfer-encoding"), "chunked")
                self.assertNotIn("content-length", headers)
                doc = json.loads(body)
                self.assertEqual(list(doc), ["ips", "max", "on"])
                self.assertEqual((set(doc["ips"]), doc["max"], doc["on"]), (names, 200, 150))
                # HTTP/1.0 gets the same text, ended by the close.
                status, _, headers, body10 = get(svc.http_port, "/users/", version="1.0")
                self.assertNotIn("transfer-encoding", headers)
                self.assertEqual(json.loads(body10)["on"], 150)
                # HEAD: no body, and the connection stays usable.
                with connect(svc.http_port) as s:
                    s.sendall(b"HEAD /users/ HTTP/1.1\r\nHost: x\r\n\r\nGET /version/ HTTP/1.1\r\nHost: x\r\n\r\n")
                    r = Reader(s)
                    r.answer(head_request=True)
                    self.assertEqual(r.answer()[3], b"2.2.20190308")
            finally:
                for c in clients:
                    c.close()


class ConnectionTest(unittest.TestCase):
    def test_refusal_and_keepalive_probes(self):
        with Service(args=["--relay-body-limit", "10"]) as svc:
            svc.wait_ready().wait_http()
            # A relay refuses a body over its limit: 413, and the connection closes.
            with connect(svc.http_port) as s:
                s.sendall(b"POST /report/ HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789a")
                r = Reader(s)
                status, _, headers, body = r.answer()
                self.assertEqual((status, headers["connection"]), (413, "close"))
                self.assertTrue(r.closed())
            # Every accepted connection is probed every 3 minutes.
            with connect(svc.http_port) as s:
                s.sendall(b"GET /version/ HTTP/1.1\r\nHost: x\r\n\r\n")
                Reader(s).answer()
                out = service_timers(s)
                if out is None:
                    self.skipTest("ss is not installed")
                self.assertRegex(out, r"timer:\(keepalive,(2min5\d|3min)")

    def test_accept_errors_are_retried(self):
        if SANITIZED:
            self.skipTest("the sanitizers' own checks need free descriptors")
        if ON_WINE:
            self.skipTest("Wine: the open-file limit does not reach Windows sockets")

        # A cap on HTTP connections above what the open files allow, so
        # accepting itself runs out of descriptors.
        svc = Service(args=["--http-max-conns", "1000"], nofile=64)
        self.addCleanup(svc.stop)
        http = svc.http_port
        stderr = svc.stderr
        svc.wait_ready().wait_http()
        clients = [connect(http) for _ in range(80)]
        wait_for(lambda: "retrying in 20ms" in stderr(), what="accept retries")
        lines = [l for l in stderr().splitlines() if "http: Accept error" in l]
        self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: "
                                   r"Too many open files; retrying in 5ms$")
        # Each wait doubles the one before, unless an accept got through in
        # between and the wait began again at 5 ms.
        waits = [int(re.search(r"retrying in (\d+)ms$", l).group(1)) for l in lines if l.endswith("ms")]
        for before, after in zip(waits, waits[1:]):
            self.assertIn(after, (5, before * 2), waits)
        for c in clients:
            c.close()
        self.assertEqual(get(http, "/version/")[3], b"2.2.20190308")
        self.assertIsNone(svc.proc.poll())


class ConnectionCapTest(unittest.TestCase):
    def test_idle_connections_leave_room_for_presence(self):
        if ON_WINE:
            self.skipTest("Wine: the open-file limit does not reach Windows sockets")
        # A limit that leaves a cap of 29 connections, whatever the threads.
        threads = max(2, len(os.sched_getaffinity(0)))
        with Service(args=["--max", "8"], nofile=100 + 7 * threads) as svc:
            svc.wait_ready().wait_http()
            reading = connect(svc.http_port)
            reading.sendall(b"GET /version/ HTTP/1.1\r\nHo")  # a head being read
            answered = connect(svc.http_port)  # idle after one request
            answered.sendall(b"GET /log/ HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertEqual(Reader(answered).answer()[3], LOG_TEXT)
            idle = []
            try:
                idle = [connect(svc.http_port) for _ in range(300)]
                clients = [connect(svc.tcp_port) for _ in range(8)]
                try:
                    for i, c in enumerate(clients):
                        c.sendall(b"ping%d" % i)
                    for i, c in enumerate(clients):
                        # Unserved, they would wait for good; the bound only keeps a
                        # loaded machine from failing the test.
                        self.assertEqual(recv_exactly(c, 5, timeout=5.0 * SLOWDOWN), b"ping%d" % i)
                finally:
                    for c in clients:
                        c.close()
                # A new connection is idle only once its first request had
                # a moment to arrive: the silent ones make room a cap-full a moment.
                self.assertEqual(get(svc.http_port, "/version/", timeout=30.0)[3], b"2.2.20190308")
                # The connections idle longest went; the newest and the one
                # in the middle of its head stay.
                self.assertTrue(Reader(answered).closed())
                self.assertTrue(Reader(idle[0]).closed())
                idle[-1].sendall(b"GET /version/ HTTP/1.1\r\nHost: x\r\n\r\n")
                reading.sendall(b"st: x\r\n\r\n")
                for s in (idle[-1], reading):
                    self.assertEqual(Reader(s).answer()[::3], (200, b"2.2.20190308"))
                self.assertIsNone(svc.proc.poll())
            finally:
                for s in idle + [reading, answered]:
                    s.close()

    def test_idle_longest_goes_first_and_requests_are_never_cut(self):
        with Service(args=["--http-max-conns", "3"]) as svc:
            svc.wait_ready().wait_http()
            conns = []

            def open_one():
                s = connect(svc.http_port)
                conns.append(s)
                return s

            try:
                # Idle in the order of their answers: c1 longest. A connection
                # goes idle only once its thread has written the answer and
                # looked for the next request, which on a loaded machine may
                # come after the next client's answer: a pause keeps the order.
                c1, c2, c3 = open_one(), open_one(), open_one()
                for s in (c1, c2, c3):
                    s.sendall(b"GET /version/ HTTP/1.1\r\nHost: x\r\n\r\n")
                    Reader(s).answer()
                    time.sleep(0.2 * SLOWDOWN)
                c2.sendall(b"GET /log/ HTTP/1.1\r\n")
                time.sleep(0.5 * SLOWDOWN)  # the service takes the first bytes: c2 is reading a request
                c4 = open_one()
                self.assertTrue(Reader(c1).closed())
                c5 = open_one()
                self.assertTrue(Reader(c3).closed(), "c2 is skipped: it is reading a request")
                # All three reading requests: a new connection waits.
                for s in (c4, c5):
                    s.sendall(b"GET /version/ HTTP/1.1\r\n")
                time.sleep(0.5 * SLOWDOWN)
                c6 = open_one()
                c6.sendall(b"GET /history/ HTTP/1.1\r\nHost: x\r\n\r\n")
                c6.settimeout(0.5)
                self.assertRaises(socket.timeout, c6.recv, 1)
                # c2 is answered and goes idle: it makes room for c6.
                c2.sendall(b"Host: x\r\n\r\n")
                r2 = Reader(c2)
                self.assertEqual(r2.answer()[3], LOG_TEXT)
                self.assertTrue(r2.closed())
                self.assertEqual(Reader(c6).answer()[::3], (200, b""))
                for s in (c4, c5):
                    s.sendall(b"Host: x\r\n\r\n")
                    self.assertEqual(Reader(s).answer()[3], b"2.2.20190308")
            finally:
                for s in conns:
                    s.close()

    def test_newcomers_whose_requests_arrived_are_all_answered(self):
        def burst(port, n):
            """n clients at once, each with its whole request sent on connect."""
            answers, start = [None] * n, threading.Barrier(n)

            def one(i):
                try:
                    start.wait(5)
                    with connect(port) as s:
                        s.sendall(b"GET /version/ HTTP/1.1\r\nHost: x\r\n\r\n")
                        answers[i] = Reader(s).answer()[::3]
                except (OSError, EOFError, threading.BrokenBarrierError) as e:
                    answers[i] = repr(e)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            return answers

        stub = SupportStub()
        self.addCleanup(stub.close)
        with Service(args=["--http-max-conns", "4", "--support-url", stub.base]) as svc:
            svc.wait_ready().wait_http()
            for _ in range(10):
                self.assertEqual(burst(svc.http_port, 16), [(200, b"2.2.20190308")] * 16)
            # Every place held by a relay waiting on the support service: the
            # newcomers queue, and each one let in as a relay ends is answered.
            stub.on("/support/util/valid/", body=b"ok")
            stub.hold()
            relays = [connect(svc.http_port) for _ in range(4)]
            for r in relays:
                r.sendall(b"GET /valid/?a=1 HTTP/1.1\r\nHost: x\r\n\r\n")
            wait_for(lambda: stub.held() == 4, what="four relays held")
            result = []
            waiting = threading.Thread(target=lambda: result.extend(burst(svc.http_port, 12)))
            waiting.start()
            time.sleep(0.5)
            stub.release()
            waiting.join(40)
            self.assertEqual(result, [(200, b"2.2.20190308")] * 12)
            for r in relays:
                # "ok", or empty where a slow build took the relay past its limit.
                self.assertIn(Reader(r).answer()[::3], ((200, b"ok"), (200, b"")))
                r.close()

    def test_a_request_arriving_too_long_makes_room_only_at_the_cap(self):
        slow = 1.0 * SLOWDOWN
        with Service(args=["--http-max-conns", "3", "--http-slow-request", str(int(slow + 0.5))]) as svc:
            svc.wait_ready().wait_http()
            conns = []

            def open_one(data):
                s = connect(svc.http_port)
                conns.append(s)
                s.sendall(data)
                return s

            try:
                # Stuck in its body and in its head, longer than the bound;
                # below the cap nothing closes them.
                in_body = open_one(b"POST /version/ HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nab")
                time.sleep(0.2)  # it arrives later
                in_head = open_one(b"GET /log/ HTTP/1.1\r\nHo")
                time.sleep(slow + 1.0)
                third = open_one(b"GET /version/ HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(Reader(third).answer()[::3], (200, b"2.2.20190308"))
                # Its end reaches the service before the next connection: a
                # connection still seen answering then would leave none idle,
                # and the next slow request would be closed for the newcomer.
                third.shutdown(socket.SHUT_WR)
                self.assertTrue(Reader(third).closed())
                third.close()
                # At the cap with none idle: a newcomer waits until the oldest
                # of the requests still arriving has taken longer than the bound.
                fresh = open_one(b"GET /version/ HTTP/1.1\r\nHo")
                newcomer = open_one(b"GET /history/ HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(Reader(newcomer).answer()[::3], (200, b""))
                self.assertTrue(Reader(in_body).closed())
                in_head.sendall(b"st: x\r\n\r\n")
                self.assertEqual(Reader(in_head).answer()[::3], (200, LOG_TEXT))
                fresh.sendall(b"st: x\r\n\r\n")
                self.assertEqual(Reader(fresh).answer()[::3], (200, b"2.2.20190308"))
            finally:
                for s in conns:
                    s.close()


class PortTakenTest(unittest.TestCase):
    def test_http_port_taken_presence_serves_on(self):
        taken = socket.socket(socket.AF_INET6 if socket.has_ipv6 else socket.AF_INET)
        try:
            taken.bind(("::" if socket.has_ipv6 else "0.0.0.0", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            with Service(http_port=port) as svc:
                svc.wait_ready()
                wait_for(lambda: "ListenAndServe: " in svc.home.log(), 10, "the ListenAndServe line")
                lines = [l for l in svc.home.log().splitlines() if "ListenAndServe" in l]
                self.assertEqual(len(lines), 1)
                failure = re.escape(error_text("Address already in use"))
                self.assertRegex(lines[0], r"^\[INFO\]\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ListenAndServe:  " + failure + "$")
                # The console says so too, after its "[*] Server Listening:" line.
                wait_for(lambda: "ListenAndServe" in svc.stderr(), 10, "the console's ListenAndServe line")
                console = [l for l in svc.stderr().splitlines() if "Listen" in l]
                self.assertEqual(len(console), 2, console)
                self.assertRegex(console[0], r"\[\*\] Server Listening: %d$" % port)
                self.assertRegex(console[1], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ListenAndServe:  " + failure + "$")
                with connect(svc.tcp_port) as c:
                    c.sendall(b"ping")
                    self.assertEqual(c.recv(4), b"ping")
                self.assertIsNone(svc.proc.poll())
        finally:
            taken.close()


if __name__ == "__main__":
    unittest.main()
