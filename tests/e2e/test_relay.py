"""The three support relays through the real binary, against a local stub of
the support web service."""

import gzip
import http.client
import os
import socket
import threading
import time
import unittest

import name_server
from harness import ON_WINE, Service, ServiceTestCase, connect, recv_exactly, wait_for
from support_stub import SupportStub, closed_port

ROUTES = {
    # client path: (support path, confirmation line for srv-9)
    "/mardocmdstat/": ("/support/util/stat/", b"[.] MardoCommandStat: srv-9 ...\n"),
    "/report/": ("/support/util/report/", b"[.] MardoUserReport : srv-9 ...\n"),
    "/valid/": ("/support/util/valid/", b"[.] MardoUserValid: srv-9 ... \n"),
}


def request(port, method, target, body=None, timeout=10.0):
    """One exchange on a fresh connection: (status, headers, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, target, body=body)
        resp = conn.getresponse()
        return resp.status, dict(resp.getheaders()), resp.read()
    finally:
        conn.close()


def relay(port, route, case, timeout=10.0):
    """Relays `case` on `route`: in the form body of the POST relays, in the
    query of the validation relay."""
    if route == "/valid/":
        return request(port, "GET", f"/valid/?case={case}", timeout=timeout)
    return request(port, "POST", route, body=f"case={case}".encode(), timeout=timeout)


def read_to_end(sock, timeout=5.0):
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def confirmations(out):
    return [line for line in out.split(b"\n") if line.startswith(b"[.]")]


class RelayTest(ServiceTestCase):
    with_stub = True
    args = ("--id", "7", "--srv-id", "srv-9")

    def setUp(self):
        self.stub.reset()
        self.out_before = len(self.svc.stdout())

    def new_lines(self):
        return confirmations(self.svc.stdout()[self.out_before:])

    def test_replies(self):
        cases = {
            # name: (script, answer)
            "ok": (dict(body=b"ok"), b"ok"),
            "ok500": (dict(status=500, body=b"ok"), b"ok"),
            "upper": (dict(body=b"OK"), b"failed"),
            "linefeed": (dict(body=b"ok\n"), b"failed"),
            "empty": (dict(body=b""), b"failed"),
            "gzip": (dict(body=b"ok", gzip_body=True), b"ok"),
            "gzipbig": (dict(body=b"x" * 1000000, gzip_body=True), b"failed"),
            # Only a body labelled exactly gzip is decoded.
            "gzipupper": (dict(body=gzip.compress(b"ok"), headers=["Content-Encoding:  GZIP "]), b"ok"),
            "xgzip": (dict(body=gzip.compress(b"ok"), headers=["Content-Encoding: x-gzip"]), b"failed"),
            "deflate": (dict(body=b"ok", headers=["Content-Encoding: deflate"]), b"ok"),
            "codinglist": (dict(body=b"ok", headers=["Content-Encoding: gzip, br"]), b"ok"),
            "gzipbadcrc": (dict(body=gzip.compress(b"ok")[:-8] + b"\0" * 8, headers=["Content-Encoding: gzip"]), b"ok"),
            "notgzip": (dict(body=b"ok", headers=["Content-Encoding: gzip"]), b"failed"),
            "cut": (dict(body=b"ok", cut=True), b"ok"),
            "stalled": (dict(body=b"ok", stall_after_head=3), b"failed"),
            "slow": (dict(body=b"ok", delay=3), b""),
            "reset": (dict(reset=True), b""),
            "error": (dict(status=404, body=b"<html>not here</html>"), b"failed"),
        }
        for name, (script, _) in cases.items():
            self.stub.on(name, **script)
        results = {}
        log_before = self.svc.home.log()

        def one(route, name):
            results[route, name] = relay(self.svc.http_port, route, name)

        threads = [threading.Thread(target=one, args=(route, name)) for route in ROUTES for name in cases]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(15)
        self.assertLess(time.monotonic() - started, 15)
        want_lines = []
        for route, (_, line) in ROUTES.items():
            for name, (_, answer) in cases.items():
                with self.subTest(route=route, case=name):
                    status, headers, body = results[route, name]
                    self.assertEqual(status, 200)
                    self.assertEqual(body, answer)
                    self.assertEqual(headers.get("Content-Type"), "text/plain; charset=utf-8")
                if answer == b"ok":
                    want_lines.append(line.rstrip(b"\n"))
        wait_for(lambda: len(self.new_lines()) >= len(want_lines), 5, "confirmation lines")
        self.assertEqual(sorted(self.new_lines()), sorted(want_lines))
        self.assertEqual(self.svc.home.log(), log_before, "nothing of the relays goes to debug.log")

    def test_targets_bodies_and_headers(self):
        for path, _ in ROUTES.values():
            self.stub.on(path, body=b"ok")
        body = b"a=1&b=%20x\x00\xff+&license=3"
        self.assertEqual(request(self.svc.http_port, "POST", "/mardocmdstat/", body=body)[2], b"ok")
        self.assertEqual(request(self.svc.http_port, "GET", "/mardocmdstat/")[2], b"ok")
        self.assertEqual(request(self.svc.http_port, "PUT", "/report/below/it?case=x&license=1", body=b"r")[2], b"ok")
        self.assertEqual(request(self.svc.http_port, "POST", "/valid/?k=1", body=b"ignored")[2], b"ok")
        seen = self.stub.seen()
        self.assertEqual([r.line for r in seen], [
            "POST /support/util/stat/?license=7 HTTP/1.1",
            "POST /support/util/stat/?license=7 HTTP/1.1",
            "POST /support/util/report/?license=7 HTTP/1.1",
            "GET /support/util/valid/?k=1&license=7 HTTP/1.1",
        ])
        self.assertEqual([r.body for r in seen], [body, b"", b"r", b""])
        post_headers = ["Accept-Encoding", "Content-Length", "Content-Type", "Host", "User-Agent"]
        for r in seen[:3]:
            self.assertEqual(r.names(), post_headers)
            self.assertEqual(r.header("Content-Type"), "application/x-www-form-urlencoded")
        self.assertEqual([r.header("Content-Length") for r in seen[:3]], [str(len(body)), "0", "1"])
        self.assertEqual(seen[3].names(), ["Accept-Encoding", "Host", "User-Agent"])
        for r in seen:
            self.assertEqual(r.header("Host"), f"127.0.0.1:{self.stub.port}")
            self.assertEqual(r.header("User-Agent"), "orvane-license/2.2.20190308")
            self.assertEqual(r.header("Accept-Encoding"), "gzip")

    def test_validation_query(self):
        self.stub.on("/support/util/valid/", body=b"ok")
        cases = [
            ("/valid/", "/support/util/valid/?&license=7"),
            ("/valid/?", "/support/util/valid/?&license=7"),
            ("/valid/?name=a%20b&k=1", "/support/util/valid/?name=a%20b&k=1&license=7"),
            ("/valid/?x=#1&y=2", "/support/util/valid/?x=%231&y=2&license=7"),
            ("/valid/?license=99&a=1&%6Cicense=98", "/support/util/valid/?a=1&license=7"),
            ("/valid/deeper/?q=%2F?z", "/support/util/valid/?q=%2F?z&license=7"),
        ]
        for target, want in cases:
            with self.subTest(target=target):
                self.stub.clear()
                self.assertEqual(request(self.svc.http_port, "GET", target)[2], b"ok")
                self.assertEqual([r.target for r in self.stub.seen()], [want])

    def test_redirects(self):
        self.stub.on("/final", body=b"ok")
        self.stub.on("/support/util/stat/", status=302, location="/final")
        self.stub.on("/support/util/report/", status=307, location=self.stub.base + "/final")
        self.assertEqual(request(self.svc.http_port, "POST", "/mardocmdstat/", body=b"k=v")[2], b"ok")
        self.assertEqual(request(self.svc.http_port, "POST", "/report/", body=b"k=v")[2], b"ok")
        seen = self.stub.seen()
        self.assertEqual([(r.line, r.body) for r in seen], [
            ("POST /support/util/stat/?license=7 HTTP/1.1", b"k=v"),
            ("GET /final HTTP/1.1", b""),
            ("POST /support/util/report/?license=7 HTTP/1.1", b"k=v"),
            ("POST /final HTTP/1.1", b"k=v"),
        ])
        self.assertIsNone(seen[1].header("Content-Type"))
        self.assertEqual(seen[1].header("Referer"), self.stub.base + "/support/util/stat/?license=7")
        self.assertEqual(seen[3].header("Content-Type"), "application/x-www-form-urlencoded")

        # Ten requests in all: a chain of nine redirects is followed, one of ten fails the call.
        for i in range(1, 11):
            self.stub.on(f"/chain{i}", status=302, location=f"/chain{i + 1}")
        self.stub.on("/chain11", body=b"ok")
        self.stub.on("nine", status=302, location="/chain3")   # 9 redirects, then "ok"
        self.stub.on("ten", status=302, location="/chain2")    # 10 redirects
        self.stub.clear()
        self.assertEqual(relay(self.svc.http_port, "/valid/", "nine")[2], b"ok")
        self.assertEqual(len(self.stub.seen()), 10)
        self.stub.clear()
        self.assertEqual(relay(self.svc.http_port, "/valid/", "ten")[2], b"")
        self.assertEqual(len(self.stub.seen()), 10)

    def test_replies_after_a_redirect_to_another_scheme_or_a_folded_head(self):
        pad = b"p" * 3000
        self.stub.on("bighead", headers=["X-Pad: " + "p" * 3000])
        self.stub.on("bigbody", body=pad)
        self.stub.on("folded", raw=b"HTTP/1.1 200 OK\r\n Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok")
        for where in ("ftp://127.0.0.1/", "file:///etc/hostname", "gopher://127.0.0.1/"):
            self.stub.on("away", status=302, location=where)
            for route in ROUTES:
                with self.subTest(where=where, route=route):
                    self.assertEqual(relay(self.svc.http_port, route, "away")[2], b"")
                    self.assertEqual(relay(self.svc.http_port, route, "bighead")[2], b"ok")
                    self.assertEqual(relay(self.svc.http_port, route, "bigbody")[2], b"failed")
                    self.assertEqual(relay(self.svc.http_port, route, "folded")[2], b"")
                    self.assertEqual(relay(self.svc.http_port, route, "bighead")[2], b"ok")
        self.assertIsNone(self.svc.proc.poll())

    def test_a_call_is_never_sent_twice(self):
        # A pooled connection that dies once the support service has read the
        # whole call, before any reply: the call fails and goes no further.
        self.stub.on("warm", body=b"ok")
        self.stub.on("hangup", hang_up=True)
        self.stub.on("reset", reset=True)
        port = self.svc.http_port
        for route in ROUTES:
            for case in ("hangup", "reset"):
                with self.subTest(route=route, case=case):
                    self.stub.clear()
                    self.assertEqual(relay(port, route, "warm")[2], b"ok")
                    pooled = self.stub.seen()[0].connection
                    self.assertEqual(relay(port, route, case)[::2], (200, b""))
                    seen = self.stub.seen()[1:]
                    self.assertEqual([r.case() for r in seen], [case])
                    self.assertLessEqual(seen[0].connection, pooled, "the call went on a pooled connection")
        wait_for(lambda: len(self.new_lines()) >= 6, 5, "confirmation lines")
        time.sleep(0.2)
        self.assertEqual(len(self.new_lines()), 6, "a line for each warm-up call alone")

        # A pooled connection found closed before the call goes out is
        # replaced: the call is sent once, on a new connection.
        self.stub.on("closing", body=b"ok", close_after=True)
        for route in ROUTES:
            with self.subTest(route=route, case="closed while idle"):
                self.stub.clear()
                self.assertEqual(relay(port, route, "closing")[2], b"ok")
                time.sleep(0.1)  # the closing reaches the service
                self.assertEqual(relay(port, route, "warm")[2], b"ok")
                seen = self.stub.seen()
                self.assertEqual([r.case() for r in seen], ["closing", "warm"])
                self.assertGreater(seen[1].connection, seen[0].connection)

    def test_time_limit_is_never_short(self):
        # Each call to a silent support service is given up 2 s after its
        # request, never sooner, however the milliseconds fall.
        self.stub.on("silent", body=b"ok", delay=3)
        took = []
        lock = threading.Lock()

        def calls(route):
            for _ in range(3):
                conn = http.client.HTTPConnection("127.0.0.1", self.svc.http_port, timeout=10)
                try:
                    conn.connect()
                    started = time.monotonic()
                    if route == "/valid/":
                        conn.request("GET", "/valid/?case=silent")
                    else:
                        conn.request("POST", route, body=b"case=silent")
                    resp = conn.getresponse()
                    answer = resp.status, resp.read()
                    with lock:
                        took.append((time.monotonic() - started, answer))
                finally:
                    conn.close()

        threads = [threading.Thread(target=calls, args=(route,)) for route in ROUTES for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(len(took), 36)
        self.assertEqual({answer for _, answer in took}, {(200, b"")})
        self.assertGreaterEqual(min(t for t, _ in took), 2.0)

    def test_client_hanging_up_does_not_stop_the_relay(self):
        self.stub.on("/support/util/report/", body=b"ok")
        self.stub.hold()
        try:
            with connect(self.svc.http_port) as s:
                s.sendall(b"POST /report/ HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nk=v")
                wait_for(lambda: self.stub.held() == 1, 5, "the relay at the support service")
        finally:
            self.stub.release()
        wait_for(lambda: self.new_lines(), 5, "the confirmation line")
        self.assertEqual(self.new_lines(), [ROUTES["/report/"][1].rstrip(b"\n")])

    def test_many_waiting_relays_do_not_hold_echo_or_version(self):
        self.stub.on("/support/util/stat/", body=b"ok")
        self.stub.hold()
        results = []
        lock = threading.Lock()

        def one():
            r = request(self.svc.http_port, "POST", "/mardocmdstat/", body=b"x=1")
            with lock:
                results.append(r[2])

        threads = [threading.Thread(target=one) for _ in range(200)]
        started = time.monotonic()
        released = None
        try:
            for t in threads:
                t.start()
            wait_for(lambda: self.stub.held() == 200, 1.5, "200 relays waiting")
            self.assertEqual(request(self.svc.http_port, "GET", "/version/")[2], b"2.2.20190308")
            with connect(self.svc.tcp_port) as s:
                s.sendall(b"ping")
                self.assertEqual(recv_exactly(s, 4), b"ping")
            self.assertEqual(self.stub.held(), 200, "the relays were still waiting")
        finally:
            self.stub.release()
            released = time.monotonic() - started
            for t in threads:
                t.join(10)
        self.assertEqual(len(results), 200)
        # Each relay has 2 s in all: those released in time were all answered "ok".
        if released < 1.8:
            self.assertEqual(results, [b"ok"] * 200)
        else:
            self.assertLessEqual(set(results), {b"ok", b""})


class RelaySettingsTest(unittest.TestCase):
    def test_negative_id_and_empty_srv_id(self):
        stub = SupportStub()
        try:
            for path, _ in ROUTES.values():
                stub.on(path, body=b"ok")
            with Service(args=["--support-url", stub.base, "--id", "-42", "--srv-id", ""]) as svc:
                svc.wait_ready()
                svc.wait_http()
                for route in ROUTES:
                    self.assertEqual(request(svc.http_port, "POST", route)[2], b"ok")
                self.assertEqual([r.target for r in stub.seen()], [
                    "/support/util/stat/?license=-42",
                    "/support/util/report/?license=-42",
                    "/support/util/valid/?&license=-42",
                ])
                wait_for(lambda: len(confirmations(svc.stdout())) == 3, 5, "confirmation lines")
                self.assertEqual(confirmations(svc.stdout()), [
                    b"[.] MardoCommandStat:  ...",
                    b"[.] MardoUserReport :  ...",
                    b"[.] MardoUserValid:  ... ",
                ])
        finally:
            stub.close()

    def test_closed_port_gives_empty_answers(self):
        with Service(args=["--support-url", f"http://127.0.0.1:{closed_port()}"]) as svc:
            svc.wait_ready()
            svc.wait_http()
            log = svc.home.log()
            for route in ROUTES:
                status, _, body = request(svc.http_port, "POST", route, body=b"a=1")
                self.assertEqual((status, body), (200, b""))
            self.assertEqual(confirmations(svc.stdout()), [])
            self.assertEqual(svc.home.log(), log)

    def test_proxy_from_upper_case_environment(self):
        proxy = SupportStub()
        try:
            proxy.on("/support/util/valid/", body=b"ok")
            # Windows has one variable whatever the case of its name: the
            # empty lower-case ones would be the same variables there.
            upper = {"HTTP_PROXY": proxy.base, "NO_PROXY": ""}
            if not ON_WINE:
                upper.update({"http_proxy": "", "no_proxy": ""})
            for env in (upper, {"http_proxy": proxy.base}):
                with self.subTest(env=sorted(env)):
                    proxy.clear()
                    with Service(args=["--support-url", "http://support.invalid", "--id", "5"], env=env) as svc:
                        svc.wait_ready()
                        svc.wait_http()
                        self.assertEqual(request(svc.http_port, "GET", "/valid/?a=1")[2], b"ok")
                    seen = proxy.seen()
                    self.assertEqual([r.line for r in seen],
                                     ["GET http://support.invalid/support/util/valid/?a=1&license=5 HTTP/1.1"])
                    self.assertEqual(seen[0].header("Host"), "support.invalid")
                    self.assertEqual(seen[0].names(), ["Accept-Encoding", "Host", "User-Agent"])

            proxy.clear()
            env = dict(upper, NO_PROXY="support.invalid")
            with Service(args=["--support-url", "http://support.invalid"], env=env) as svc:
                svc.wait_ready()
                svc.wait_http()
                self.assertEqual(request(svc.http_port, "GET", "/valid/")[2], b"")
            self.assertEqual(proxy.seen(), [])
        finally:
            proxy.close()


def derived_conn_cap(nofile, max_sessions):
    """The HTTP connections the service serves at once for an open-file limit
    of `nofile`: what the limit leaves after the presence sessions and the
    reserve for the rest of the process, at 2 descriptors a connection."""
    threads = max(2, len(os.sched_getaffinity(0)))
    reserve = 27 + 7 * threads
    return max(1, (nofile - reserve - (max_sessions + 1)) // 2)


class HostNameTest(unittest.TestCase):
    """Support services and proxies named by host names, looked up at a name
    server of the test's (the service runs with it alone)."""

    def setUp(self):
        why = name_server.usable()
        if ON_WINE:
            why = "Wine: the name server reaches the service through a mount namespace of Linux"
        if why:
            self.skipTest(why)
        self.stub = SupportStub()
        self.addCleanup(self.stub.close)

    def names(self, **kw):
        names = name_server.NameServer(**kw)
        self.addCleanup(names.close)
        return names

    def start(self, names, support_url, args=(), **kw):
        svc = Service(args=["--support-url", support_url, "--srv-id", "srv-9"] + list(args),
                      prefix=names.prefix(), **kw)
        self.addCleanup(svc.stop)
        return svc.wait_ready().wait_http()

    def test_name_lookups_leave_room_for_presence(self):
        names = self.names(names={"support.orvane.test": "127.0.0.1"}, delay=0.3)
        for path, _ in ROUTES.values():
            self.stub.on(path, body=b"ok", delay=0.2)
        nofile, sessions = 200, 8
        cap = derived_conn_cap(nofile, sessions)
        svc = self.start(names, f"http://support.orvane.test:{self.stub.port}", ["--max", str(sessions)],
                         nofile=nofile)
        routes = list(ROUTES)
        for round in range(2):
            with self.subTest(round=round):
                answers = []
                lock = threading.Lock()

                def one(route):
                    try:
                        answer = request(svc.http_port, "POST", route, timeout=10)[::2]
                    except OSError as e:
                        answer = repr(e)
                    with lock:
                        answers.append(answer)

                # Every connection the cap allows runs a relay, and the
                # presence clients come while the name is looked up.
                threads = [threading.Thread(target=one, args=(routes[i % 3],)) for i in range(cap)]
                for t in threads:
                    t.start()
                time.sleep(0.1)
                clients = [connect(svc.tcp_port) for _ in range(sessions)]
                try:
                    for i, c in enumerate(clients):
                        c.sendall(b"ping%d" % i)
                    for i, c in enumerate(clients):
                        self.assertEqual(recv_exactly(c, 5, timeout=5.0), b"ping%d" % i)
                finally:
                    for c in clients:
                        c.close()
                for t in threads:
                    t.join(15)
                self.assertEqual(answers, [(200, b"ok")] * cap)
        self.assertIn("support.orvane.test", names.asked)
        self.assertNotIn("Accept error", svc.stderr())
        self.assertNotIn("Error Accept", svc.home.log())
        self.assertIsNone(svc.proc.poll())

    def test_names_that_fail_or_come_too_late(self):
        names = self.names(names={"support.orvane.test": "127.0.0.1", "late.orvane.test": "127.0.0.1"},
                           delays={"late.orvane.test": 4.0})
        port = self.stub.port
        self.stub.on("gone", status=302, location=f"http://gone.orvane.test:{port}/x")
        self.stub.on("late", status=302, location=f"http://late.orvane.test:{port}/x")
        svc = self.start(names, f"http://support.orvane.test:{port}")
        for route in ROUTES:
            with self.subTest(route=route):
                # A name that does not resolve fails the call.
                self.assertEqual(relay(svc.http_port, route, "gone")[::2], (200, b""))
        # One that resolves after the time limit fails the call at the
        # limit, before the name comes.
        self.assertEqual(relay(svc.http_port, "/valid/", "late")[::2], (200, b""))
        self.assertIn("late.orvane.test", names.asked)
        self.assertNotIn("late.orvane.test", names.answered)
        self.assertEqual(confirmations(svc.stdout()), [])
        self.assertIn("gone.orvane.test", names.asked)

    def test_proxy_named_by_host_name(self):
        proxy = SupportStub()
        self.addCleanup(proxy.close)
        proxy.on("/support/util/valid/", body=b"ok")
        self.stub.on("/support/util/valid/", body=b"ok")
        names = self.names(names={"proxy.orvane.test": "127.0.0.1", "support.orvane.test": "127.0.0.1"})
        env = {"http_proxy": f"http://proxy.orvane.test:{proxy.port}"}

        # Through the proxy: the support service's own name is not looked up.
        svc = self.start(names, "http://support.invalid", env=env)
        self.assertEqual(request(svc.http_port, "GET", "/valid/?a=1")[2], b"ok")
        self.assertEqual([r.line for r in proxy.seen()],
                         ["GET http://support.invalid/support/util/valid/?a=1&license=0 HTTP/1.1"])
        self.assertIn("proxy.orvane.test", names.asked)
        self.assertNotIn("support.invalid", names.asked)

        # Past the proxy for a name NO_PROXY gives.
        proxy.clear()
        svc = self.start(names, f"http://support.orvane.test:{self.stub.port}",
                         env=dict(env, no_proxy="localhost, .orvane.test"))
        self.assertEqual(request(svc.http_port, "GET", "/valid/?a=1")[2], b"ok")
        self.assertEqual(proxy.seen(), [])
        self.assertEqual([r.target for r in self.stub.seen()], ["/support/util/valid/?a=1&license=0"])


class BodyLimitTest(ServiceTestCase):
    """Relays with a body limit of 10 bytes."""

    with_stub = True
    args = ("--relay-body-limit", "10")

    @classmethod
    def prepare_stub(cls, stub):
        stub.on("/support/util/stat/", body=b"ok")

    def setUp(self):
        self.stub.clear()

    def test_length_bodies(self):
        port = self.svc.http_port
        self.assertEqual(request(port, "POST", "/mardocmdstat/", body=b"x" * 10)[2], b"ok")
        self.assertEqual(len(self.stub.seen()), 1)

        # One byte more: 413, the connection closes, nothing is relayed.
        with connect(port) as s:
            s.sendall(b"POST /mardocmdstat/ HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n" + b"x" * 11)
            data = read_to_end(s)
        self.assertTrue(data.startswith(b"HTTP/1.1 413 "), data)
        self.assertIn(b"connection: close", data.lower())

        # A body cut short by the client is not relayed either.
        with connect(port) as s:
            s.sendall(b"POST /report/ HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nabc")
            s.shutdown(socket.SHUT_WR)
            s.settimeout(5)
            self.assertEqual(s.recv(65536), b"")
        time.sleep(0.3)
        self.assertEqual(len(self.stub.seen()), 1)

    def test_chunked_bodies(self):
        cases = [
            # name, chunked body, status, what reaches the support service
            ("at the cap across chunks", b"5\r\nxxxxx\r\n5\r\nxxxxx\r\n0\r\n\r\n", 200, b"x" * 10),
            ("extension and trailer", b"3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 200, b"abc"),
            ("over the cap in one chunk", b"b\r\n" + b"x" * 11 + b"\r\n0\r\n\r\n", 413, None),
            ("over the cap across chunks", b"5\r\nxxxxx\r\n5\r\nxxxxx\r\n1\r\nx\r\n0\r\n\r\n", 413, None),
            ("over the cap, broken after", b"b\r\n" + b"x" * 11 + b"\r\nzz\r\n", 413, None),
            ("huge chunk size", b"ffffffffffffffff\r\nxx\r\n0\r\n\r\n", 413, None),
            ("bad chunk size", b"zz\r\nxxxxx\r\n0\r\n\r\n", 400, None),
            ("chunk size overflow", b"10000000000000000\r\nx\r\n0\r\n\r\n", 400, None),
            ("negative chunk size", b"-5\r\nxxxxx\r\n0\r\n\r\n", 400, None),
            ("missing CRLF after the data", b"5\r\nxxxxxx0\r\n\r\n", 400, None),
            ("bare LF chunk line", b"5\nxxxxx\n0\n\n", 400, None),
            ("bad extension", b"5;\x01\r\nxxxxx\r\n0\r\n\r\n", 400, None),
            ("bad trailer", b"5\r\nxxxxx\r\n0\r\nbad trailer\r\n\r\n", 400, None),
            ("length in the trailer", b"5\r\nxxxxx\r\n0\r\nContent-Length: 5\r\n\r\n", 400, None),
        ]
        head = b"POST /mardocmdstat/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        after = b"GET /version/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        for name, body, status, relayed in cases:
            with self.subTest(name):
                self.stub.clear()
                with connect(self.svc.http_port) as s:
                    # The request after it is answered only when the body was whole.
                    s.sendall(head + body + after)
                    data = read_to_end(s)
                answers = data.split(b"HTTP/1.1 ")[1:]
                if status == 200:
                    self.assertEqual(len(answers), 2, data)
                    self.assertTrue(answers[0].startswith(b"200 ") and answers[0].endswith(b"\r\n\r\nok"), data)
                    self.assertTrue(answers[1].endswith(b"\r\n\r\n2.2.20190308"), data)
                    self.assertEqual([r.body for r in self.stub.seen()], [relayed])
                    continue
                self.assertEqual(len(answers), 1, data)
                head_text, _, text = answers[0].partition(b"\r\n\r\n")
                self.assertTrue(head_text.startswith(b"%d " % status), data)
                self.assertIn(b"\r\nConnection: close", head_text)
                if status == 400:
                    self.assertTrue(text.startswith(b"400 Bad Request"), text)
                self.assertEqual(self.stub.seen(), [])


if __name__ == "__main__":
    unittest.main()
