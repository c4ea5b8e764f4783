"""/metrics as a monitor meets it: parsed with python3-prometheus-client's
parser after sessions, relays and HTTP requests, and scraped by a real
Prometheus (Debian's prometheus) started on loopback."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import name_server
from harness import ON_WINE, SANITIZED, Service, ServiceTestCase, connect, debian_module, end_process, free_port, wait_for
from support_stub import SupportStub, closed_port

parser = debian_module("prometheus_client.parser")
PROMETHEUS = os.environ.get("ORVANE_PROMETHEUS") or shutil.which("prometheus")


def get(port, target, method="GET", body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, target, body=body)
        resp = conn.getresponse()
        return resp.status, resp.getheader("Content-Type"), resp.read()
    finally:
        conn.close()


def online(port):
    return json.loads(get(port, "/users/")[2])["on"]


def scrape(port):
    """{(sample name, ((label, value), ...)): value} of one scrape, and the
    type of each sample name's family."""
    status, content_type, body = get(port, "/metrics")
    assert status == 200 and content_type == "text/plain; version=0.0.4; charset=utf-8", (status, content_type)
    values, types = {}, {}
    for family in parser.text_string_to_metric_families(body.decode()):
        for s in family.samples:
            values[(s.name, tuple(sorted(s.labels.items())))] = s.value
            types[s.name] = family.type
    return values, types


def key(name, **labels):
    return name, tuple(sorted(labels.items()))


class MetricsTest(ServiceTestCase):
    with_stub = True
    args = ("--max", "5")

    @classmethod
    def prepare_stub(cls, stub):
        stub.on("ok", body=b"ok")
        stub.on("no", body=b"no")
        stub.on("reset", reset=True)

    @classmethod
    def setUpClass(cls):
        if parser is None:
            raise unittest.SkipTest("python3-prometheus-client is not installed (scripts/setup installs it)")
        cls.started = time.time()
        super().setUpClass()

    def test_values_after_sessions_relays_and_requests(self):
        port, tcp = self.svc.http_port, self.svc.tcp_port
        before, types = scrape(port)
        for name, kind in (("orvane_sessions", "gauge"), ("orvane_sessions_total", "counter"),
                           ("orvane_session_duration_seconds_bucket", "histogram"),
                           ("orvane_relay_duration_seconds_sum", "histogram"),
                           ("orvane_relays_total", "counter"), ("orvane_accept_retries_total", "counter"),
                           ("process_open_fds", "gauge")):
            self.assertEqual(types[name], kind, name)

        clients = [connect(tcp) for _ in range(3)]
        self.addCleanup(lambda: [c.close() for c in clients])
        wait_for(lambda: online(port) == 3, what="three clients")
        clients[0].close()
        wait_for(lambda: online(port) == 2, what="one client gone")
        relays = [("/valid/?case=ok", "GET", None)] * 2 + [("/mardocmdstat/", "POST", b"case=no"),
                                                           ("/report/", "POST", b"case=reset")]
        for target, method, body in relays:
            get(port, target, method, body)
        for _ in range(4):
            get(port, "/version/")
        for target in ("/nope", "/status"):
            get(port, target)

        after, _ = scrape(port)

        def delta(k):
            return after.get(k, 0) - before.get(k, 0)

        self.assertEqual(after[key("orvane_build_info", version="2.2.20190308")], 1)
        self.assertEqual(after[key("orvane_sessions")], 2)
        self.assertEqual(after[key("orvane_sessions_max")], 5)
        self.assertEqual(delta(key("orvane_sessions_total")), 3)
        self.assertEqual(delta(key("orvane_session_duration_seconds_count")), 1)
        self.assertEqual(delta(key("orvane_session_duration_seconds_bucket", le="+Inf")), 1)
        for route, answer, n in (("valid", "ok", 2), ("mardocmdstat", "failed", 1), ("report", "empty", 1),
                                 ("valid", "failed", 0), ("report", "ok", 0)):
            self.assertEqual(delta(key("orvane_relays_total", route=route, answer=answer)), n, (route, answer))
        self.assertEqual(delta(key("orvane_relay_duration_seconds_count", route="valid")), 2)
        self.assertGreater(delta(key("orvane_relay_duration_seconds_sum", route="valid")), 0)
        self.assertEqual(delta(key("orvane_http_requests_total", route="/version/", code="200")), 4)
        self.assertEqual(delta(key("orvane_http_requests_total", route="/valid/", code="200")), 2)
        self.assertEqual(delta(key("orvane_http_requests_total", route="none", code="404")), 1)
        self.assertEqual(delta(key("orvane_http_requests_total", route="/status/", code="301")), 1)
        self.assertGreaterEqual(after[key("orvane_http_requests_total", route="/metrics", code="200")], 1)
        for listener in ("presence", "http"):
            self.assertEqual(after[key("orvane_accept_retries_total", listener=listener)], 0)
        # No label holds a client's address.
        for name, labels in after:
            for _, value in labels:
                self.assertNotIn("127.0.0.1", value, name)

        self.assertAlmostEqual(after[key("process_start_time_seconds")], self.started, delta=30)
        if not ON_WINE:  # Wine counts no handles: GetProcessHandleCount answers 0
            self.assertGreaterEqual(after[key("process_open_fds")], 2 + 4)  # two clients and the listeners at least
        self.assertGreater(after[key("process_resident_memory_bytes")], 1 << 20)


class NotTls:
    """A loopback port that answers every connection with a plain HTTP line
    and closes it: no TLS handshake can succeed there."""

    def __init__(self):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.sendall(b"HTTP/1.1 400 Bad Request\r\n\r\n")

    def close(self):
        self.sock.close()


class RelayFailureMetricsTest(unittest.TestCase):
    """Each reason a relay was not "ok", from a real failure of its kind."""

    def test_each_failure_is_counted_with_its_reason(self):
        if parser is None:
            self.skipTest("python3-prometheus-client is not installed (scripts/setup installs it)")
        stub = SupportStub()
        self.addCleanup(stub.close)
        not_tls = NotTls()
        self.addCleanup(not_tls.close)
        # A name server of the test's answers "no such name" at once, where
        # one can be put in place.
        prefix, why_no_names = (), name_server.usable()
        if ON_WINE:
            why_no_names = "Wine: the name server reaches the service through a mount namespace of Linux"
        if why_no_names is None:
            names = name_server.NameServer({})
            self.addCleanup(names.close)
            prefix = names.prefix()
        port = stub.port
        cases = {
            # case: (script, reason)
            "refused": (dict(status=302, location=f"http://127.0.0.1:{closed_port()}/x"), "refused"),
            "slow": (dict(body=b"ok", delay=3), "timed_out"),
            "gone": (dict(status=302, location=f"http://gone.orvane.test:{port}/x"), "name_not_found"),
            "loop": (dict(status=302, location="/loop?case=loop"), "too_many_redirects"),
            "okay": (dict(body=b"okay"), "reply_too_long"),
            "no": (dict(body=b"no"), "reply_not_ok"),
            "tls": (dict(status=302, location=f"https://127.0.0.1:{not_tls.port}/x"), "tls"),
            "ftp": (dict(status=302, location="ftp://127.0.0.1/x"), "bad_url"),
            "reset": (dict(reset=True), "connection_lost"),
        }
        for case, (script, _) in cases.items():
            stub.on(case, **script)
        stub.on("ok", body=b"ok")
        svc = Service(args=["--support-url", stub.base], prefix=prefix).wait_ready().wait_http()
        self.addCleanup(svc.stop)
        log = svc.home.log()
        reasons = {r: key("orvane_relay_failures_total", route="valid", reason=r)
                   for r in ("refused", "unreachable", "name_not_found", "timed_out", "tls", "too_many_redirects",
                             "bad_url", "connection_lost", "bad_reply", "reply_too_long", "reply_not_ok", "other")}
        for case, (_, reason) in cases.items():
            with self.subTest(case=case, reason=reason):
                if reason == "name_not_found" and why_no_names:
                    self.skipTest(why_no_names)
                before, _ = scrape(svc.http_port)
                get(svc.http_port, f"/valid/?case={case}")
                after, _ = scrape(svc.http_port)
                counted = {r: after[k] - before[k] for r, k in reasons.items() if after[k] != before[k]}
                self.assertEqual(counted, {reason: 1})

        # An "ok" is counted by its time; no failure.
        before, _ = scrape(svc.http_port)
        self.assertEqual(get(svc.http_port, "/valid/?case=ok")[2], b"ok")
        after, _ = scrape(svc.http_port)
        self.assertAlmostEqual(after[key("orvane_relay_last_ok_timestamp_seconds", route="valid")], time.time(),
                               delta=5)
        self.assertEqual(after[key("orvane_relay_last_ok_timestamp_seconds", route="report")], 0)
        self.assertEqual([r for r, k in reasons.items() if after[k] != before[k]], [])
        self.assertEqual(svc.home.log(), log, "no relay writes to the log")


class AcceptRetryMetricsTest(unittest.TestCase):
    def test_retries_are_counted_per_listener(self):
        if parser is None:
            self.skipTest("python3-prometheus-client is not installed (scripts/setup installs it)")
        if SANITIZED:
            self.skipTest("the sanitizers' own checks need free descriptors")
        if ON_WINE:
            self.skipTest("Wine: the open-file limit does not reach Windows sockets")
        svc = Service(args=["--max", "200", "--http-max-conns", "1000"], nofile=64)
        self.addCleanup(svc.stop)
        svc.wait_ready()
        for port, sign in ((svc.tcp_port, "Error Accept: Too many open files"), (svc.http_port, "retrying in")):
            clients = [connect(port) for _ in range(80)]
            wait_for(lambda: sign in svc.stderr(), what=sign)
            for c in clients:
                c.close()
        def scraped():
            try:
                return scrape(svc.http_port)[0]
            except OSError:
                return None  # the descriptors are not all free again yet
        values = wait_for(scraped, what="a scrape once descriptors are free")
        self.assertGreater(values[key("orvane_accept_retries_total", listener="presence")], 0)
        self.assertGreater(values[key("orvane_accept_retries_total", listener="http")], 0)


class WaitingTest(unittest.TestCase):
    def test_clients_beyond_max_are_counted_waiting(self):
        # Max 1 and three clients: one served, two in the listen queue.
        if parser is None:
            self.skipTest("python3-prometheus-client is not installed (scripts/setup installs it)")
        svc = Service(args=["--max", "1"]).wait_ready().wait_http()
        self.addCleanup(svc.stop)
        clients = [connect(svc.tcp_port) for _ in range(3)]
        self.addCleanup(lambda: [c.close() for c in clients])
        clients[0].sendall(b"1")
        self.assertEqual(clients[0].recv(1), b"1")

        def waiting():
            values, types = scrape(svc.http_port)
            seats = json.loads(get(svc.http_port, "/status/data")[2])["seats"]
            return values.get(key("orvane_sessions_waiting")), types.get("orvane_sessions_waiting"), seats
        if ON_WINE:
            # Winsock tells no listen queue: no figure at all rather than a guess.
            value, _, seats = waiting()
            self.assertIsNone(value)
            self.assertNotIn("waiting", seats)
            return
        wait_for(lambda: waiting()[0] == 2, what="two waiting")
        _, kind, seats = waiting()
        self.assertEqual((kind, seats), ("gauge", {"used": 1, "max": 1, "waiting": 2}))
        # The first leaves: the second takes its seat, one waits on.
        clients.pop(0).close()
        clients[0].sendall(b"2")
        self.assertEqual(clients[0].recv(1), b"2")
        wait_for(lambda: waiting()[0] == 1, what="one waiting")
        self.assertEqual(waiting()[2], {"used": 1, "max": 1, "waiting": 1})


class Prometheus:
    """Debian's prometheus on a loopback port of its own, scraping `target`
    every second into a temporary folder."""

    def __init__(self, target):
        self.dir = tempfile.mkdtemp(prefix="orvane-prometheus-")
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    f"scrape_configs:\n  - job_name: orvane\n    static_configs:\n      - targets: ['{target}']\n")
        self.port = free_port()
        self.log_path = os.path.join(self.dir, "prometheus.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={self.dir}/data",
                 f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def query(self, expr):
        """The values of an instant query, by their labels; {} when it fails."""
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                answer = json.load(r)
        except OSError:
            return {}
        return {tuple(sorted(v["metric"].items())): float(v["value"][1]) for v in answer["data"]["result"]}

    def settles_at(self, expr, value, timeout=30.0):
        """Until `expr` has the one value `value`; then yes."""
        def reached():
            if self.proc.poll() is not None:
                raise AssertionError(f"prometheus ended: {open(self.log_path).read()[-2000:]}")
            return list(self.query(expr).values()) == [value]
        try:
            return wait_for(reached, timeout, f"{expr} == {value}")
        except AssertionError:
            raise AssertionError(f"{expr} is {self.query(expr)}, not {value}")

    def stop(self):
        end_process(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class PrometheusTest(unittest.TestCase):
    def test_a_real_prometheus_scrapes_the_service(self):
        if PROMETHEUS is None:
            self.skipTest("prometheus is not installed (Debian package prometheus; scripts/setup installs it)")
        stub = SupportStub()
        self.addCleanup(stub.close)
        stub.on("ok", body=b"ok")
        svc = Service(args=["--support-url", stub.base]).wait_ready().wait_http()
        self.addCleanup(svc.stop)
        prom = Prometheus(f"127.0.0.1:{svc.http_port}")
        self.addCleanup(prom.stop)

        prom.settles_at('up{job="orvane"}', 1)
        prom.settles_at("orvane_sessions", 0)
        clients = [connect(svc.tcp_port) for _ in range(3)]
        self.addCleanup(lambda: [c.close() for c in clients])
        prom.settles_at("orvane_sessions", 3)
        for _ in range(4):
            get(svc.http_port, "/valid/?case=ok")
        get(svc.http_port, "/report/", "POST", b"case=missing")
        prom.settles_at('orvane_relays_total{route="valid",answer="ok"}', 4)
        prom.settles_at('orvane_relays_total{route="report",answer="failed"}', 1)
        prom.settles_at('orvane_relay_duration_seconds_count{route="valid"}', 4)
        clients.pop().close()
        prom.settles_at("orvane_sessions", 2)
        prom.settles_at("orvane_sessions_total", 3)


if __name__ == "__main__":
    unittest.main()
