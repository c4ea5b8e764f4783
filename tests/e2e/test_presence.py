"""Presence: echo, the online list, the count lines, the worker limit."""

import http.client
import json
import os
import re
import socket
import subprocess
import threading
import unittest

from harness import ON_WINE, SANITIZED, Service, error_text, connect, recv_exactly, service_timers, wait_for


def local_text(sock):
    host, port = sock.getsockname()[:2]
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def online_list(svc):
    """The service's answer on /users/, decoded."""
    conn = http.client.HTTPConnection("127.0.0.1", svc.http_port, timeout=5)
    try:
        conn.request("GET", "/users/")
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


def keepalive_left(timers):
    """Seconds left on the keep-alive timer in what ss shows ("timer:(keepalive,1min4sec,0)"),
    or None when no keep-alive timer runs."""
    m = re.search(r"timer:\(keepalive,(?:(\d+)min)?(?:(\d+)(?:\.\d+)?sec)?(?:\d+ms)?,", timers)
    return None if m is None else int(m.group(1) or 0) * 60 + int(m.group(2) or 0)


def assert_silent(test, sock, seconds=0.4):
    sock.settimeout(seconds)
    with test.assertRaises(socket.timeout):
        sock.recv(1)


class PresenceTest(unittest.TestCase):
    def start(self, *args, **kw):  # flags, then Service's keywords
        svc = Service(args=args, **kw).wait_ready()
        self.addCleanup(svc.stop)
        return svc

    def test_echo_is_exact(self):
        svc = self.start()
        with connect(svc.tcp_port) as c:
            for payload in (bytes(range(256)) * 4, os.urandom(3000), b"\x00", b"\r\n\xff"):
                c.sendall(payload)
                self.assertEqual(recv_exactly(c, len(payload)), payload)

    def test_echo_larger_than_the_socket_buffers_is_whole(self):
        # Sent while the echo is read on another thread, so the service meets
        # full send buffers and partial writes; every byte comes back, in order.
        svc = self.start()
        payload = os.urandom(24 << 20)
        with connect(svc.tcp_port, timeout=60) as c:
            sender = threading.Thread(target=c.sendall, args=(payload,))
            sender.start()
            got = recv_exactly(c, len(payload), timeout=60)
            sender.join(60)
        self.assertEqual(len(got), len(payload))
        self.assertTrue(got == payload, "the echo differs from what was sent")

    def test_session_lines_and_counts(self):
        svc = self.start("--max", "3")
        c = connect(svc.tcp_port)
        who = local_text(c)
        c.sendall(b"x")
        recv_exactly(c, 1)
        wait_for(lambda: f"[+] Online: {who}\n" in svc.home.log(), what="online line")
        wait_for(lambda: "[*] Online Count: 1/3\n" in svc.home.log(), what="count 1/3")
        c.close()
        wait_for(lambda: "[*] Online Count: 0/3\n" in svc.home.log(), what="count 0/3")
        for text in (svc.home.log(), svc.stderr()):
            lines = [l for l in text.splitlines() if "Online" in l or "Offline" in l]
            msgs = [re.sub(r"^(\[INFO\])?\S+ \S+ ", "", l) for l in lines]
            online, offline = msgs.index(f"[+] Online: {who}"), msgs.index(f"[-] Offline: {who}")
            self.assertLess(online, offline)
            self.assertLess(offline, msgs.index("[*] Online Count: 0/3"))
            self.assertEqual(msgs.count(f"[-] Offline: {who}"), 1)

    def test_half_close_echoes_then_ends(self):
        svc = self.start()
        with connect(svc.tcp_port) as c:
            c.sendall(b"bye")
            c.shutdown(socket.SHUT_WR)
            self.assertEqual(recv_exactly(c, 3), b"bye")
            self.assertEqual(c.recv(10), b"", "the service closes after the echo")

    def test_max_two_third_waits(self):
        svc = self.start("--max", "2")
        first, second = connect(svc.tcp_port), connect(svc.tcp_port)
        for c in (first, second):
            c.sendall(b"a")
            self.assertEqual(recv_exactly(c, 1), b"a")
        third = connect(svc.tcp_port)
        third.sendall(b"waiting")
        assert_silent(self, third)
        self.assertNotIn(local_text(third), svc.home.log())
        self.assertIn("[*] Online Count: 2/2\n", svc.home.log())
        first.close()
        self.assertEqual(recv_exactly(third, 7), b"waiting")
        wait_for(lambda: f"[+] Online: {local_text(third)}\n" in svc.home.log(), what="third listed")
        second.close()
        third.close()

    def test_max_zero_serves_nobody(self):
        svc = self.start("--max", "0")
        self.assertIn("[*] Wait For User ,Max Loaded:[0]... \n", svc.stderr())
        with connect(svc.tcp_port) as c:
            c.sendall(b"x")
            assert_silent(self, c)
        self.assertNotIn("Online", svc.home.log())

    def test_address_texts(self):
        svc = self.start()
        hosts = ["127.0.0.1"]
        try:
            socket.create_connection(("::1", svc.tcp_port), timeout=2).close()
            hosts.append("::1")
        except OSError:
            pass
        for host in hosts:
            with self.subTest(host=host):
                with connect(svc.tcp_port, host=host) as c:
                    who = local_text(c)
                    self.assertTrue(who.startswith("[::1]:") if host == "::1" else who.startswith("127.0.0.1:"))
                    wait_for(lambda: f"[+] Online: {who}\n" in svc.home.log(), what=who)

    def test_presence_port_taken(self):
        taken = socket.socket()
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        self.addCleanup(taken.close)
        svc = Service(tcp_port=taken.getsockname()[1])
        self.addCleanup(svc.stop)
        self.assertEqual(svc.wait_exit(), 1)
        err = svc.stderr().splitlines()
        self.assertTrue(err[0].endswith(f"[*] Server Listening: {svc.http_port}"), err)
        in_use = error_text("Address already in use")
        self.assertTrue(err[-1].endswith("Error Listening: " + in_use), err)
        log = svc.home.log().splitlines()
        self.assertEqual(len(log), 1, log)
        self.assertTrue(log[0].startswith("[INFO]") and log[0].endswith("Error Listening: " + in_use))

    def test_accept_failing_for_good_ends_with_status_1(self):
        # The kernel destroys the listening socket (ss -K): accepting then
        # fails with an error that is no passing one.
        svc = self.start()
        client = connect(svc.tcp_port)
        self.addCleanup(client.close)
        client.sendall(b"x")
        self.assertEqual(recv_exactly(client, 1), b"x")
        try:
            killed = subprocess.run(["ss", "-K", "-tlnH", f"( sport = :{svc.tcp_port} )"], capture_output=True,
                                    text=True, timeout=10)
        except FileNotFoundError:
            self.skipTest("ss is not installed")
        try:
            status = svc.wait_exit(5)
        except subprocess.TimeoutExpired:
            self.skipTest(f"this kernel does not destroy listening sockets (ss -K: {killed.stderr.strip()})")
        self.assertEqual(status, 1)
        log, err = svc.home.log().splitlines(), svc.stderr().splitlines()
        self.assertRegex(log[-1], r"^\[INFO\].* Error Accept: \S")
        self.assertEqual(err[-1].split(" ", 2)[2], log[-1].split(" ", 2)[2], "the same line on the console, last")
        self.assertNotIn("[-] Offline:", svc.home.log(), "the running session is cut off without its lines")

    def test_out_of_descriptors_is_survived(self):
        # With 64 descriptors the listener runs out: accepting fails for a
        # while, and once clients leave the service takes new ones again.
        if SANITIZED:
            self.skipTest("the sanitizers' own checks need free descriptors")
        if ON_WINE:
            self.skipTest("Wine: the open-file limit does not reach Windows sockets")
        svc = self.start("--max", "200", nofile=64)
        tcp = svc.tcp_port
        clients = [connect(tcp) for _ in range(80)]
        wait_for(lambda: "Error Accept: Too many open files" in svc.home.log(), what="accept failure")
        self.assertIsNone(svc.proc.poll(), "the service stays up")
        for c in clients:
            c.close()
        with connect(tcp) as c:
            c.sendall(b"again")
            self.assertEqual(recv_exactly(c, 5, timeout=10), b"again")

    def test_departures_leave_the_online_list(self):
        # Two sessions with one address text (one local port, two of the
        # service's loopback addresses) and a third: each departure takes
        # exactly one entry.
        svc = self.start().wait_http()
        clients = []
        for host in ("127.0.0.1", "127.0.0.2", None):
            c = socket.socket()
            self.addCleanup(c.close)
            if host:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                c.bind(("127.0.0.1", clients[0].getsockname()[1] if clients else 0))
            c.connect((host or "127.0.0.1", svc.tcp_port))
            c.sendall(b"x")  # the echo shows the session has listed itself
            self.assertEqual(recv_exactly(c, 1), b"x")
            clients.append(c)
        twin, other = local_text(clients[0]), local_text(clients[2])
        self.assertEqual(local_text(clients[1]), twin)
        self.assertEqual(online_list(svc), {"ips": [twin, twin, other], "max": 10, "on": 3})
        for leaving, left in ((clients[0], [twin, other]), (clients[2], [twin]), (clients[1], [])):
            who = local_text(leaving)
            departed = svc.home.log().count(f"[-] Offline: {who}\n") + 1
            leaving.close()
            wait_for(lambda: svc.home.log().count(f"[-] Offline: {who}\n") == departed, what=f"{who} offline")
            expected = {"ips": left, "max": 10, "on": len(left)} if left else {"max": 10, "on": 0}
            self.assertEqual(online_list(svc), expected)

    def test_keepalive_follows_the_setting(self):
        # The service side's keep-alive timer starts at the idle time set;
        # with 0 no keep-alive timer runs at all.
        for args, idle in (((), 60), (("--keepalive", "45"), 45), (("--keepalive", "0"), None)):
            with self.subTest(args=args):
                svc = self.start(*args)
                with connect(svc.tcp_port) as c:
                    c.sendall(b"k")
                    recv_exactly(c, 1)
                    timers = service_timers(c)
                    if timers is None:
                        self.skipTest("ss is not installed")
                    self.assertIn(str(c.getsockname()[1]), timers, "ss shows the service's side")
                    left = keepalive_left(timers)
                    if idle is None:
                        self.assertIsNone(left, timers)
                    else:
                        self.assertIsNotNone(left, timers)
                        self.assertTrue(idle - 10 <= left <= idle, timers)


if __name__ == "__main__":
    unittest.main()
