"""The site admin's routes over raw sockets: their answers and framing, the
redirect of the bare host, the status data's texts, and the setting that
turns them off."""

import json
import os
import socket
import time
import unittest

from harness import ON_WINE, Home, Service, ServiceTestCase, connect, free_port, hosts_prefix, wait_for
from support_stub import SupportStub
from test_http import Reader, get

METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"
HTML = "text/html; charset=utf-8"
TEXT = "text/plain; charset=utf-8"
NOT_FOUND = b"404 page not found\n"

# Texts whose bytes are not UTF-8, and one that is: /status/data answers each
# as a browser decodes it, every broken sequence one U+FFFD.
TEXTS = [
    ("lone continuation bytes", b"\x80\xbf"),
    ("truncated", b"\xe2\x82"),
    ("truncated at the end of the text", b"\xf0\x9f\x98"),
    ("overlong", b"\xc0\xaf\xe0\x80\xaf"),
    ("surrogates", b"\xed\xa0\xbd\xed\xb8\x80"),
    ("never in UTF-8", b"\xff\xfe<b>"),
    ("multibyte", "\u00e9\u20ac\U0001d11e\ufffd".encode()),
]


def status(svc):
    return json.loads(get(svc.http_port, "/status/data")[3])


class AdminRoutesTest(ServiceTestCase):

    def test_answers(self):
        cases = [
            # target, method, status, Content-Type, Location
            ("/metrics", "GET", 200, METRICS_TYPE, None),
            ("/metrics?x=1", "POST", 200, METRICS_TYPE, None),
            ("/status/", "GET", 200, HTML, None),
            ("/status/below", "GET", 200, HTML, None),
            ("/status/data", "GET", 200, "application/json", None),
            ("/status/data?x=1", "PUT", 200, "application/json", None),
            ("/", "GET", 302, HTML, "/status/"),
            ("/?x=1", "GET", 302, HTML, "/status/"),
            ("/", "POST", 302, None, "/status/"),
            ("http://example.com", "GET", 301, HTML, "/"),  # cleaned to "/" first
            ("/status", "GET", 301, HTML, "/status/"),
            ("/metrics/", "GET", 404, TEXT, None),
            ("/Metrics", "GET", 404, TEXT, None),
            ("/statusx/", "GET", 404, TEXT, None),
            ("/favicon.ico", "GET", 404, TEXT, None),
        ]
        for target, method, status, content_type, location in cases:
            with self.subTest(target=target, method=method):
                got, _, headers, body = get(self.port, target, method)
                self.assertEqual(got, status)
                self.assertEqual(headers.get("content-type"), content_type)
                self.assertEqual(headers.get("location"), location)
                if status == 302 and method == "GET":
                    self.assertEqual(body, b'<a href="/status/">Found</a>.\n')
                if status == 404:
                    self.assertEqual(body, NOT_FOUND)
                if target.startswith("/status/data"):
                    self.assertEqual(json.loads(body)["version"], "2.2.20190308")
                if target.startswith("/status/") and "data" not in target:
                    self.assertTrue(body.startswith(b"<!DOCTYPE html>"), body[:40])
                    self.assertTrue(body.rstrip().endswith(b"</html>"))

    def test_framing(self):
        # Longer than 2048 bytes: chunked to HTTP/1.1, ended by the close to HTTP/1.0.
        status, _, headers, page = get(self.port, "/status/")
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        self.assertNotIn("content-length", headers)
        status, version, headers, page10 = get(self.port, "/status/", version="1.0")
        self.assertEqual((status, version, page10), (200, "HTTP/1.0", page))
        # HEAD: the head alone, and the connection serves on.
        with connect(self.port) as s:
            s.sendall(b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /status/data HTTP/1.1\r\nHost: x\r\n\r\n")
            r = Reader(s)
            status, _, headers, body = r.answer(head_request=True)
            self.assertEqual((status, headers["content-type"], body), (200, METRICS_TYPE, b""))
            status, _, headers, body = r.answer()
            self.assertEqual((status, headers["content-type"]), (200, "application/json"))
            seats = json.loads(body)["seats"]
            self.assertEqual((seats["used"], seats["max"]), (0, 10))

    def test_the_seven_answer_as_before(self):
        for target, body in (("/users/", b'{"max":10,"on":0}'), ("/version/", b"2.2.20190308"), ("/history/", b""),
                             ("/log/", b"Orvane\\License\\log\\debug.log")):
            with self.subTest(target=target):
                status, _, headers, got = get(self.port, target)
                self.assertEqual((status, got, headers["content-type"]), (200, body, TEXT))


class StatusDataTextTest(unittest.TestCase):
    def test_answer_is_utf8_whatever_bytes_the_texts_hold(self):
        # Bytes that are not UTF-8 in the home folder, the server id and the
        # support URL. Under Wine arguments and file names reach the .exe as
        # UTF-16, converted by Wine its own way: there the home folder keeps a
        # UTF-8 name and only the strict reading is checked.
        home = Home(prefix="orvane-home-" if ON_WINE else "orvane-\udcff\udce2\udc82-")
        self.addCleanup(home.cleanup)
        srv_id = b"|".join(raw for _, raw in TEXTS)
        url = b"http://ann:\xff@127.0.0.1:%d/base\xff\xe2\x82" % free_port()
        with Service(home=home, args=["--srv-id", srv_id, "--support-url", url]) as svc:
            svc.wait_ready().wait_http()
            status, _, _, body = get(svc.http_port, "/status/data")
            self.assertEqual(status, 200)
            data = json.loads(body.decode("utf-8", "strict"))
            if ON_WINE:
                return
            settings = data["settings"]
            for (name, raw), got in zip(TEXTS, settings["srv_id"].split("|"), strict=True):
                with self.subTest(name):
                    self.assertEqual(got, raw.decode("utf-8", "replace"))
            self.assertEqual(settings["support_url"], url.replace(b"ann:\xff@", b"").decode("utf-8", "replace"))
            self.assertEqual(data["log"], os.fsencode(home.log_path).decode("utf-8", "replace"))
            self.assertIn("\ufffd\ufffd", data["log"])


class HostNamesTest(unittest.TestCase):
    """Clients from loopback addresses that a hosts file of the test names:
    the service's own sees only that file, never DNS."""

    NAMES = [("127.0.0.2", "seat-one.site.test"), ("127.0.0.3", "seat-two.site.test")]

    def start(self, *args):
        home = Home()
        self.addCleanup(home.cleanup)
        prefix = hosts_prefix(home.root, self.NAMES)
        if prefix is None:
            self.skipTest("no mount namespace for a hosts file of the test's own (unshare --mount)")
        svc = Service(home=home, args=args, prefix=prefix).wait_ready().wait_http()
        self.addCleanup(svc.stop)
        clients = [connect(svc.tcp_port, source=source) for source in ("127.0.0.2", "127.0.0.3", "127.0.0.3",
                                                                       "127.0.0.4")]
        self.addCleanup(lambda: [c.close() for c in clients])
        wait_for(lambda: len(status(svc)["online"]) == 4, what="the clients online")
        return svc, clients

    def test_names_from_the_resolver_beside_the_addresses(self):
        svc, clients = self.start()
        hosts = {"127.0.0.2": "seat-one.site.test", "127.0.0.3": "seat-two.site.test"}

        def named():
            online = status(svc)["online"]
            return online if sum("host" in c for c in online) == 3 else None
        online = wait_for(named, what="the names looked up")
        for c in online:
            address = c["ip"].rsplit(":", 1)[0]
            # 127.0.0.4 has no name: its lookup failed, and it shows the address alone.
            self.assertEqual(c.get("host"), hosts.get(address), c)
        self.assertEqual(status(svc)["settings"]["host_names"], True)
        # /users/ stays as it was: addresses only.
        users = json.loads(get(svc.http_port, "/users/")[3])
        self.assertEqual(users, {"ips": [c["ip"] for c in online], "max": 10, "on": 4})

    def test_a_lookup_that_hangs_holds_up_no_answer(self):
        # 127.0.0.4 is in no hosts file: its lookup asks a name server that
        # never answers, and waits there while the status data is served and
        # a relay looks up the support service's name (in the hosts file).
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(server.close)
        server.bind(("127.0.0.77", 53))
        stub = SupportStub()
        self.addCleanup(stub.close)
        stub.on("/support/util/valid/", body=b"ok")
        home = Home()
        self.addCleanup(home.cleanup)
        names = self.NAMES + [("127.0.0.1", "support.site.test")]
        prefix = hosts_prefix(home.root, names, nameserver="127.0.0.77")
        if prefix is None:
            self.skipTest("no mount namespace for a hosts file of the test's own (unshare --mount)")
        support = f"http://support.site.test:{stub.port}"
        svc = Service(home=home, args=["--support-url", support], prefix=prefix).wait_ready().wait_http()
        self.addCleanup(svc.stop)
        stuck = connect(svc.tcp_port, source="127.0.0.4")
        self.addCleanup(stuck.close)
        wait_for(lambda: len(status(svc)["online"]) == 1, what="the client online")
        server.settimeout(10)
        server.recvfrom(512)  # the lookup's question: it now waits for an answer
        for _ in range(3):
            self.assertEqual([c.get("host") for c in status(svc)["online"]], [None])
        self.assertEqual(get(svc.http_port, "/valid/?a=1")[3], b"ok")

    def test_setting_turns_the_lookups_off(self):
        svc, _ = self.start("--host-names", "false")
        time.sleep(0.5)  # time enough for lookups that should not be
        data = status(svc)
        self.assertEqual(data["settings"]["host_names"], False)
        self.assertEqual([c for c in data["online"] if "host" in c], [])


class AdminRoutesOffTest(unittest.TestCase):
    def test_flag_and_file_turn_them_off(self):
        home = Home()
        self.addCleanup(home.cleanup)
        config = os.path.join(home.root, "orvane.toml")
        with open(config, "w") as f:
            f.write("admin_routes = false\n")
        for args in (["--admin-routes", "false"], ["--config", config], ["--config", config, "--admin-routes=true"]):
            with self.subTest(args=args):
                off = "--admin-routes=true" not in args
                with Service(home=home, args=args) as svc:
                    svc.wait_ready().wait_http()
                    for target in ("/metrics", "/status/", "/status/data", "/", "/status"):
                        status, _, _, body = get(svc.http_port, target)
                        if off:
                            self.assertEqual((status, body), (404, NOT_FOUND), target)
                        else:
                            self.assertIn(status, (200, 301, 302), target)
                    self.assertEqual(get(svc.http_port, "/users/")[3], b'{"max":10,"on":0}')


if __name__ == "__main__":
    unittest.main()
