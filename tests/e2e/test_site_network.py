"""The service on a site's network (netsite.py): client machines of their own
on a LAN, the support service across a slow, lossy or broken link, and a real
forward proxy. Needs root for the network namespaces; skips elsewhere."""

import collections
import http.client
import json
import re
import shutil
import socket
import struct
import threading
import time
import unittest

import netsite
from harness import ON_WINE, SLOWDOWN, read_file, recv_exactly, wait_for
from netsite import PROXY, SERVER_ON_SUPPORT_LINK, SERVER_V4, SUPPORT, client_v4, client_v6, inside

CLIENTS = 50
KEEPALIVE = 1
# A silent peer is given up after KEEPALIVE idle seconds and PROBES probes
# 10 s apart: 6 as the service sets them; on Windows the count is the
# system's (10; Wine leaves Linux's 9).
PROBES = 10 if ON_WINE else 6
ROUTES = {
    # client path: (the support target with --id 7 and the client query "a=1",
    #               the confirmation line with --srv-id site-7)
    "/mardocmdstat/": ("/support/util/stat/?license=7", b"[.] MardoCommandStat: site-7 ..."),
    "/report/": ("/support/util/report/?license=7", b"[.] MardoUserReport : site-7 ..."),
    "/valid/": ("/support/util/valid/?a=1&license=7", b"[.] MardoUserValid: site-7 ... "),
}


def setUpModule():
    why = netsite.unavailable()
    if why:
        raise unittest.SkipTest(why)


def address_text(sock):
    """A client's address as the service writes it: a.b.c.d:port or [v6]:port."""
    host, port = sock.getsockname()[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def messages(text):
    """The session and count messages of a log or console text, in order,
    without prefix and time stamp."""
    lines = [re.sub(r"^(\[INFO\])?\S+ \S+ ", "", line) for line in text.splitlines()]
    return [m for m in lines if m.startswith(("[+] Online:", "[-] Offline:", "[*] Online Count:"))]


def abort(sock):
    """Closes `sock` as a program that is killed does, with a reset."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def proxied_requests(log):
    """How many requests the proxy whose log is `log` has passed on."""
    return read_file(log).decode("utf-8", "replace").count("Request (file descriptor")


def confirmations(svc):
    return [line for line in svc.stdout().split(b"\n") if line.startswith(b"[.]")]


class SiteNetworkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = netsite.Site(clients=CLIENTS)
        cls.addClassCleanup(cls.site.close)

    def setUp(self):
        self.site.set_support_link()
        self.site.mend_support_link()
        self.site.unblock_direct_support()

    def skip_on_wine(self):
        # Calls whose SYN goes unanswered, closed at their time limit.
        if ON_WINE:
            self.skipTest("Wine 8.0's wineserver crashes when connections still being made are closed")

    def service(self, *args, env=None):
        svc = self.site.service(args, env)
        self.addCleanup(svc.stop)
        return svc

    def support(self, **script):
        stub = self.site.support_stub()
        self.addCleanup(stub.close)
        for target, _ in ROUTES.values():
            stub.on(target.split("?")[0], **script)
        return stub

    def http(self, svc, method, target, body=None, client=0, timeout=10.0):
        """One exchange from a client machine across the LAN: (status, body)."""
        conn = http.client.HTTPConnection(SERVER_V4, svc.http_port, timeout=timeout)
        try:
            with inside(self.site.clients[client]):
                conn.connect()
            conn.request(method, target, body=body)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def relay(self, svc, route, fields="", client=0, timeout=10.0):
        """Relays the form `fields` on `route` (in the query for /valid/):
        (answer, seconds until it came)."""
        started = time.monotonic()
        if route == "/valid/":
            status, body = self.http(svc, "GET", f"/valid/?a=1&{fields}", client=client, timeout=timeout)
        else:
            status, body = self.http(svc, "POST", route, body=fields.encode(), client=client, timeout=timeout)
        self.assertEqual(status, 200)
        return body, time.monotonic() - started

    def users(self, svc, client=0):
        return json.loads(self.http(svc, "GET", "/users/", client=client)[1])

    def relays_at_once(self, svc, jobs):
        """Runs relay(svc, route, fields, client) for each (route, fields, client)
        of `jobs` at once: their (answer, seconds) in the same order."""
        results = [None] * len(jobs)

        def one(k, job):
            try:
                results[k] = self.relay(svc, *job)
            except Exception as e:  # told by the assertion below
                results[k] = e

        threads = [threading.Thread(target=one, args=(k, job)) for k, job in enumerate(jobs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        for job, r in zip(jobs, results):
            self.assertIsInstance(r, tuple, f"{job}: {r}")
        return results

    # --- presence --------------------------------------------------------

    def test_vanished_machines_free_their_seats(self):
        # Both seats are held by machines that vanish without a FIN or a
        # reset: one's link goes down, the other drops every packet. Two
        # machines wait in the queue meanwhile.
        svc = self.service("--max", "2", "--keepalive", str(KEEPALIVE))
        holders = []
        for client in (0, 1):
            s = self.site.connect(client, svc.tcp_port)
            s.sendall(b"x")
            self.assertEqual(recv_exactly(s, 1), b"x")
            holders.append(s)
        waiting = []
        for client in (2, 3):
            s = self.site.connect(client, svc.tcp_port)
            self.addCleanup(s.close)
            s.sendall(b"waiting")
            waiting.append(s)
        gone, served = [address_text(s) for s in holders], [address_text(s) for s in waiting]
        self.assertEqual(self.users(svc, client=4)["ips"], gone)
        for s in waiting:
            s.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                s.recv(1)

        for client in (0, 1):
            self.addCleanup(self.site.rejoin, client)
        self.site.unplug(0)
        self.site.isolate(1)
        for s in holders:
            abort(s)  # the reset goes nowhere
        # The seats come back once the probes go unanswered; the waiting
        # machines are then served, and get the echo of what they sent.
        limit = KEEPALIVE + PROBES * 10 + 15
        for s in waiting:
            self.assertEqual(recv_exactly(s, 7, timeout=limit), b"waiting")
        wait_for(lambda: self.users(svc, client=4).get("on") == 2, 5, "both waiting machines listed")
        self.assertEqual(sorted(self.users(svc, client=4)["ips"]), sorted(served))
        for s in waiting:
            s.close()
        wait_for(lambda: messages(svc.home.log())[-1:] == ["[*] Online Count: 0/2"], 10, "count 0/2")

        for text in (svc.home.log(), svc.stderr()):
            msgs = messages(text)
            for who in gone + served:
                self.assertEqual(msgs.count(f"[+] Online: {who}"), 1, who)
                self.assertEqual(msgs.count(f"[-] Offline: {who}"), 1, who)
            first_served = min(msgs.index(f"[+] Online: {who}") for who in served)
            self.assertLess(min(msgs.index(f"[-] Offline: {who}") for who in gone), first_served)
            counts = [int(m.split(": ")[1].split("/")[0]) for m in msgs if m.startswith("[*]")]
            self.assertEqual(len(counts), 8, msgs)
            self.assertEqual([b - a for a, b in zip([0] + counts, counts)].count(1), 4, msgs)
            self.assertTrue(all(abs(b - a) == 1 for a, b in zip([0] + counts, counts)), msgs)
            self.assertLessEqual(max(counts), 2)
            self.assertEqual(counts[-1], 0)

    def test_fifty_machines_four_sessions_each(self):
        svc = self.service("--max", "250")
        sessions = collections.defaultdict(list)  # client: [(socket, address text)]
        for client in range(CLIENTS):
            for v6 in (False, True, False, True):
                s = self.site.connect(client, svc.tcp_port, v6=v6)
                self.addCleanup(s.close)
                s.sendall(b"?")  # the echo shows the session has listed itself
                self.assertEqual(recv_exactly(s, 1), b"?")
                port = s.getsockname()[1]
                text = f"[{client_v6(client)}]:{port}" if v6 else f"{client_v4(client)}:{port}"
                self.assertEqual(address_text(s), text)
                sessions[client].append((s, text))
        listed = [text for client in range(CLIENTS) for _, text in sessions[client]]
        self.assertEqual(self.users(svc), {"ips": listed, "max": 250, "on": 200})

        # One machine leaves: its four rows go, and no other row.
        for s, _ in sessions[1]:
            s.close()
        wait_for(lambda: self.users(svc)["on"] == 196, 10, "machine 1 gone")
        left = [text for text in listed if text not in {t for _, t in sessions[1]}]
        self.assertEqual(self.users(svc), {"ips": left, "max": 250, "on": 196})

    # --- the support link ------------------------------------------------

    def test_support_across_a_slow_lossy_link(self):
        self.skip_on_wine()
        stub = self.support(body=b"ok")
        svc = self.service("--support-url", stub.base, "--id", "7", "--srv-id", "site-7")
        # 300 ms round trip, 5 % of the packets lost each way: a lost packet
        # costs a retransmission, and the rare relay that loses two runs out
        # of time (an empty answer), never into a wrong one.
        self.site.set_support_link(delay_ms=150, loss=5)
        routes = list(ROUTES)
        jobs = [(routes[k % 3], f"n={k}", k % 10) for k in range(40)]
        results = self.relays_at_once(svc, jobs)
        for (route, fields, _), (answer, seconds) in zip(jobs, results):
            self.assertIn(answer, (b"ok", b""), (route, fields))
            self.assertLess(seconds, 2 + 1.5 * SLOWDOWN, (route, fields))
        ok = [job for job, (answer, _) in zip(jobs, results) if answer == b"ok"]
        self.assertGreaterEqual(len(ok), 30, results)
        wait_for(lambda: len(confirmations(svc)) >= len(ok), 5, "confirmation lines")
        self.assertEqual(sorted(confirmations(svc)), sorted(ROUTES[route][1] for route, _, _ in ok))
        seen = stub.seen()
        for r in seen:
            if r.method == "GET":
                self.assertRegex(r.target, r"^/support/util/valid/\?a=1&n=\d+&license=7$")
            else:
                self.assertIn(r.target, (ROUTES["/mardocmdstat/"][0], ROUTES["/report/"][0]))
        sent = collections.Counter((r.target, r.body) for r in seen)
        self.assertEqual(max(sent.values()), 1, "no relay reached the support service twice")

    def test_slow_replies_across_a_slow_link(self):
        # Across a 300 ms round trip the head must come within 2 s of the
        # call's start; then what of the body has come counts.
        stub = self.support(body=b"ok")
        svc = self.service("--support-url", stub.base, "--id", "7", "--srv-id", "site-7")
        self.site.set_support_link(delay_ms=150)
        cases = {
            # case: (script, answer)
            "ok": (dict(body=b"ok"), b"ok"),
            "near": (dict(body=b"ok", delay=0.9), b"ok"),  # with the round trips, about 1.5 s
            "late": (dict(body=b"ok", delay=1.8), b""),    # in time on loopback, not across the link
            "ok_then_stall": (dict(raw=b"HTTP/1.1 200 X\r\nContent-Length: 4\r\n\r\nok", stall_after_head=3), b"ok"),
            "o_then_stall": (dict(raw=b"HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\no", stall_after_head=3), b"failed"),
            "body_late": (dict(body=b"ok", stall_after_head=3), b"failed"),
        }
        for case, (script, _) in cases.items():
            stub.on(case, **script)
        jobs = [(route, f"case={case}", k % CLIENTS) for k, (route, case) in
                enumerate((route, case) for route in ROUTES for case in cases)]
        for (route, fields, _), (answer, seconds) in zip(jobs, self.relays_at_once(svc, jobs)):
            with self.subTest(route=route, case=fields):
                self.assertEqual(answer, cases[fields.split("=")[1]][1])
                self.assertLess(seconds, 2 + 1.5 * SLOWDOWN)

    def test_support_link_that_drops_everything(self):
        self.skip_on_wine()
        stub = self.support(body=b"ok")
        svc = self.service("--support-url", stub.base, "--id", "7", "--srv-id", "site-7")
        self.assertEqual(self.relay(svc, "/report/")[0], b"ok")  # leaves a pooled connection
        printed = len(confirmations(svc))
        self.site.cut_support_link()
        jobs = [(route, f"n={k}", k) for k in range(3) for route in ROUTES]
        results = []
        burst = threading.Thread(target=lambda: results.extend(self.relays_at_once(svc, jobs)))
        burst.start()
        try:
            # Presence and /users/ go on while every relay waits.
            time.sleep(0.3)
            # One after the other: sessions that start at once are listed in
            # whichever order their threads take them.
            s4 = self.site.connect(10, svc.tcp_port)
            s4.sendall(b"still here")
            self.assertEqual(recv_exactly(s4, 10), b"still here")
            s6 = self.site.connect(11, svc.tcp_port, v6=True)
            with s4, s6:
                s6.sendall(b"still here")
                self.assertEqual(recv_exactly(s6, 10), b"still here")
                self.assertEqual(self.users(svc, client=12), {"ips": [address_text(s4), address_text(s6)],
                                                              "max": 10, "on": 2})
                self.assertEqual(self.http(svc, "GET", "/version/", client=12), (200, b"2.2.20190308"))
                self.assertTrue(burst.is_alive(), "the relays were still waiting")
        finally:
            burst.join(30)
        self.assertEqual(len(results), len(jobs))
        for job, (answer, seconds) in zip(jobs, results):
            self.assertEqual(answer, b"", job)
            self.assertGreater(seconds, 1.9, job)  # the whole 2 s was waited
            self.assertLess(seconds, 2 + 1.5 * SLOWDOWN, job)
        self.assertEqual(len(confirmations(svc)), printed)
        self.site.mend_support_link()
        for route in ROUTES:
            self.assertEqual(self.relay(svc, route)[0], b"ok", route)

    def test_support_through_a_real_proxy(self):
        if not shutil.which("tinyproxy"):
            self.skipTest("tinyproxy is not installed (scripts/setup installs it)")
        stub = self.support(body=b"ok")
        log = self.site.start_proxy(3128)
        self.addCleanup(self.site.stop_proxy, 3128)
        self.site.start_proxy(3129, allow="203.0.113.0/24")  # not the server host
        self.addCleanup(self.site.stop_proxy, 3129)
        proxy = f"http://{PROXY}:3128"
        cases = [
            # name, environment, direct path open, answer, the support service sees the relay from
            ("HTTP_PROXY", {"HTTP_PROXY": proxy}, False, b"ok", PROXY),
            ("http_proxy", {"http_proxy": proxy}, False, b"ok", PROXY),
            ("NO_PROXY lists other hosts", {"HTTP_PROXY": proxy, "NO_PROXY": "198.51.100.3,example.test"}, False,
             b"ok", PROXY),
            ("NO_PROXY lists the support host", {"HTTP_PROXY": proxy, "NO_PROXY": f"example.test,{SUPPORT}"}, True,
             b"ok", SERVER_ON_SUPPORT_LINK),
            # The proxy's own error page is a reply, and not "ok".
            ("the proxy denies", {"HTTP_PROXY": f"http://{PROXY}:3129"}, False, b"failed", None),
            ("the proxy refuses", {"HTTP_PROXY": f"http://{PROXY}:3130"}, False, b"", None),
        ]
        for name, env, direct, answer, source in cases:
            with self.subTest(name):
                stub.clear()
                proxied = proxied_requests(log)
                (self.site.unblock_direct_support if direct else self.site.block_direct_support)()
                svc = self.service("--support-url", stub.base, "--id", "7", "--srv-id", "site-7", env=env)
                for route in ROUTES:
                    self.assertEqual(self.relay(svc, route, "k=v")[0], answer, route)
                svc.stop()
                seen = stub.seen()
                if source is None:
                    self.assertEqual(seen, [])
                    continue
                self.assertEqual([r.line for r in seen], [
                    f"POST {ROUTES['/mardocmdstat/'][0]} HTTP/1.1",
                    f"POST {ROUTES['/report/'][0]} HTTP/1.1",
                    f"GET {ROUTES['/valid/'][0].replace('a=1', 'a=1&k=v')} HTTP/1.1",
                ])
                self.assertEqual([r.body for r in seen], [b"k=v", b"k=v", b""])
                self.assertEqual({r.peer for r in seen}, {source})
                for r in seen:
                    self.assertEqual(r.header("Host"), f"{SUPPORT}:{stub.port}")
                    self.assertEqual(r.header("User-Agent"), "orvane-license/2.2.20190308")
                for r in seen[:2]:
                    self.assertEqual(r.header("Content-Type"), "application/x-www-form-urlencoded")
                self.assertEqual(proxied_requests(log) - proxied, 3 if source == PROXY else 0)

    def test_partition_in_a_burst_of_relays(self):
        self.skip_on_wine()
        # 200 relays from 20 machines, 10 one after another on each. When
        # half have reached the support host, the link is cut for 1 s, and
        # the support host ends the connections it has not answered on (its
        # FINs arrive once the link is back, while the calls still wait).
        stub = self.support(body=b"ok", delay=0.3)
        svc = self.service("--support-url", stub.base, "--id", "7", "--srv-id", "site-7")
        self.site.set_support_link(delay_ms=25)
        for _ in range(2):
            self.assertEqual(self.relay(svc, "/mardocmdstat/", "n=warm")[0], b"ok")
        stub.clear()
        answers = {}
        lock = threading.Lock()

        def machine(client):
            for k in range(10):
                n = client * 10 + k
                try:
                    got = self.relay(svc, "/mardocmdstat/", f"n={n}", client=client)[0]
                except Exception as e:  # told by the assertion below
                    got = e
                with lock:
                    answers[n] = got

        def partition():
            try:
                wait_for(lambda: len(stub.seen()) >= 100, 30, "half the burst at the support host")
                self.site.cut_support_link()
                stub.drop_unanswered()
                time.sleep(1)
            finally:
                self.site.mend_support_link()

        cutter = threading.Thread(target=partition)
        machines = [threading.Thread(target=machine, args=(c,)) for c in range(20)]
        cutter.start()
        for t in machines:
            t.start()
        for t in machines:
            t.join(120)
        cutter.join(30)
        self.assertEqual(sorted(answers), list(range(200)), "every relay got one answer")
        for n, got in answers.items():
            self.assertIn(got, (b"ok", b"failed", b""), n)
        got = collections.Counter(answers.values())
        self.assertGreaterEqual(got[b"ok"], 100, got)
        self.assertGreater(got[b""], 0, f"the partition cut no relay short: {got}")
        sent = collections.Counter(r.body for r in stub.seen())
        self.assertEqual([b for b, times in sent.items() if times > 1], [], "no call sent twice")
        for n, answer in answers.items():
            if answer == b"ok":
                self.assertEqual(sent[f"n={n}".encode()], 1, n)
        wait_for(lambda: len(confirmations(svc)) >= got[b"ok"], 5, "confirmation lines")
        self.assertEqual(len(confirmations(svc)), got[b"ok"] + 2)

        # Once the link is back the pool serves again: one call after another
        # goes over the idle connections it keeps.
        stub.clear()
        for k in range(10):
            self.assertEqual(self.relay(svc, "/mardocmdstat/", f"n=after{k}")[0], b"ok", k)
        self.assertLessEqual(len({r.connection for r in stub.seen()}), 2)


if __name__ == "__main__":
    unittest.main()
