"""The status page in a real headless Chromium: what it shows after its first
refresh, how it follows a client that leaves, a phone's width, settings that
a JavaScript number or a careless decoder would change, and a refresh that
fails."""

import json
import re
import time
import unittest
import urllib.request

from browser import Browser, find_chromium
from harness import ON_WINE, Home, OwnNetwork, Service, connect, hosts_prefix, recv_exactly, wait_for
from support_stub import SupportStub

REFRESH_S = 2.0

# What the page shows, read off its document.
SHOWN = """(() => {
  const text = (id) => document.getElementById(id).textContent;
  const cells = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
  const line = document.querySelector("#chart polyline");
  return {
    refreshes: Number(document.documentElement.dataset.refreshes || 0),
    shown: Number(document.documentElement.dataset.shown || 0),
    used: text("used"), max: text("max"),
    addresses: cells("#online tbody td.addr"),
    since: cells("#online tbody td.when"),
    points: line ? line.points.length : 0,
    relays: cells("#relays tbody td"),
    free: text("free"),
    state: text("state"), failed: document.getElementById("state").className === "bad",
    settings: cells("#settings dd"),
    overflow: document.documentElement.scrollWidth - window.innerWidth,
  };
})()"""

# The settings as the page lists them, name to shown text, and the seats
# card's account of Max.
SETTINGS = """(() => {
  const texts = (sel) => [...document.querySelectorAll(sel)].map((e) => e.textContent);
  const names = texts("#settings dt"), values = texts("#settings dd");
  return {
    settings: Object.fromEntries(names.map((name, i) => [name, values[i]])),
    max: document.getElementById("max").textContent,
    free: document.getElementById("free").textContent,
    elements: document.querySelectorAll("#settings dd *").length,
  };
})()"""


# The chart's extent: where its line begins and ends, the plot's width.
CHART = """(() => {
  const line = document.querySelector("#chart polyline");
  const xs = [...line.points].map((p) => p.x);
  const width = document.getElementById("chart").viewBox.baseVal.width;
  return {first: Math.min(...xs), last: Math.max(...xs), plot: width - 34 - 8,
          title: document.getElementById("chart-title").textContent,
          labels: [...document.querySelectorAll("#chart text")].map((t) => t.textContent)};
})()"""

# The page's times and sizes as shown.
TIMES = """(() => {
  const dd = (dl, name) => [...document.querySelectorAll(dl + " dt")].find((e) => e.textContent === name).nextElementSibling;
  return {
    started: dd("#service", "Started").textContent,
    state: document.getElementById("state").textContent,
    relays: document.getElementById("relays-since").textContent,
    since: document.getElementById("since-head").textContent,
    body_limit: dd("#settings", "Relay body limit").textContent,
    body_limit_title: dd("#settings", "Relay body limit").title,
  };
})()"""

# The relays card, row by row: its cells, whether it is marked failing, and
# the background of its cells as drawn.
RELAY_ROWS = """(() => [...document.querySelectorAll("#relays tbody tr")].map((tr) => ({
  route: tr.cells[0].firstChild.textContent,
  last: [...tr.querySelectorAll(".last")].map((e) => e.textContent),
  cells: [...tr.cells].map((td) => td.textContent),
  failing: tr.className === "failing",
  background: getComputedStyle(tr.cells[0]).backgroundColor,
})))()"""


def post(port, target, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}", data=body, method="POST")
    with urllib.request.urlopen(request, timeout=10) as r:
        return r.read()


def users(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/users/", timeout=5) as r:
        return json.load(r).get("ips", [])


class StatusPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if find_chromium() is None:
            raise unittest.SkipTest("no chromium on PATH (Debian package chromium; scripts/setup installs it) "
                                    "and ORVANE_CHROMIUM unset")
        cls.svc = Service(args=["--max", "6", "--support-url", "https://ann:secret@support.example.com"])
        cls.svc.wait_ready().wait_http()
        cls.url = f"http://127.0.0.1:{cls.svc.http_port}/status/"
        try:
            cls.browser = Browser()
        except BaseException:
            cls.svc.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.svc.stop()

    def setUp(self):
        self.browser.events.clear()

    def shown(self):
        return self.browser.evaluate(SHOWN)

    def open_page(self):
        self.browser.open(self.url)
        self.browser.wait_for("Number(document.documentElement.dataset.refreshes) >= 1")
        return self.shown()

    def connect_clients(self):
        clients = [connect(self.svc.tcp_port) for _ in range(3)]
        try:
            clients.append(connect(self.svc.tcp_port, host="::1"))
        except OSError:
            pass  # no IPv6 loopback here
        self.addCleanup(lambda: [c.close() for c in clients])
        wait_for(lambda: len(users(self.svc.http_port)) == len(clients), what="the clients listed")
        return clients

    def test_page_shows_the_clients_and_follows_one_that_leaves(self):
        port = self.svc.http_port
        clients = self.connect_clients()
        self.browser.call("Network.enable")
        page = self.open_page()

        listed = users(port)
        self.assertEqual(page["used"], str(len(clients)))
        self.assertEqual(page["max"], "6")
        # Seats are free: nobody waits for one.
        self.assertEqual(page["free"], f"{6 - len(clients)} free")
        self.assertEqual(sorted(page["addresses"]), sorted(listed))
        self.assertTrue(all(page["since"]), page["since"])
        self.assertGreaterEqual(page["points"], 2, "the start's sample and now")
        self.assertEqual(page["relays"][:4], ["/mardocmdstat/No ok yetNo failure", "0", "0", "0"])
        self.assertIn("https://support.example.com", page["settings"])
        self.assertNotIn("secret", " ".join(page["settings"]))
        self.assertIn("Updated", page["state"])

        # A client leaves: the first refresh made after it shows it.
        clients.pop(0).close()
        wait_for(lambda: len(users(port)) == len(clients), what="the client gone from /users/")
        gone_ms = time.time() * 1000
        self.browser.wait_for(f"Number(document.documentElement.dataset.shown) >= {gone_ms}", REFRESH_S + 1.5)
        page = self.shown()
        self.assertEqual(page["used"], str(len(clients)))
        self.assertEqual(sorted(page["addresses"]), sorted(users(port)))

        self.assertEqual(self.browser.problems(), [])
        loaded = [e["params"]["request"]["url"] for e in self.browser.events if e["method"] == "Network.requestWillBeSent"]
        base = f"http://127.0.0.1:{port}"
        self.assertEqual({u for u in loaded if not u.startswith("data:")}, {base + "/status/", base + "/status/data"},
                         "the page fetches nothing from elsewhere")

    def test_reads_on_a_phone(self):
        self.connect_clients()
        self.browser.call("Emulation.setDeviceMetricsOverride", width=360, height=740, deviceScaleFactor=2,
                          mobile=True)
        self.addCleanup(self.browser.call, "Emulation.clearDeviceMetricsOverride")
        page = self.open_page()
        self.assertLessEqual(page["overflow"], 0, "nothing sticks out sideways")
        self.assertGreaterEqual(page["points"], 2)
        self.assertEqual(self.browser.problems(), [])

    def test_settings_are_shown_exactly(self):
        # Numbers at the 64-bit bounds and just past 2^53, which a JavaScript
        # number rounds, and a server id of bytes that are not UTF-8 around HTML.
        srv_id = b"\xff\xfe<b>bold</b>"
        cases = [("9223372036854775807", "6"), ("-9223372036854775808", "-9223372036854775808"),
                 ("9007199254740993", "-9007199254740993")]
        for installation, max_ in cases:
            with self.subTest(id=installation, max=max_):
                with Service(args=["--id", installation, "--max", max_, "--srv-id", srv_id]) as svc:
                    svc.wait_ready().wait_http()
                    with urllib.request.urlopen(f"http://127.0.0.1:{svc.http_port}/status/data", timeout=5) as r:
                        data = json.loads(r.read().decode("utf-8", "strict"))
                    self.browser.open(f"http://127.0.0.1:{svc.http_port}/status/")
                    self.browser.wait_for(f"location.port === '{svc.http_port}' && "
                                          "Number(document.documentElement.dataset.refreshes) >= 1")
                    page = self.browser.evaluate(SETTINGS)
                self.assertEqual(page["settings"]["Installation"], installation)
                self.assertEqual((page["settings"]["Max"], page["max"]), (max_, max_))
                if max_.startswith("-"):
                    self.assertEqual(page["free"], f"Max is {max_}: no client is served")
                # The page shows what /status/data says, HTML as text.
                self.assertEqual(page["settings"]["Server id"], data["settings"]["srv_id"])
                if not ON_WINE:  # there Wine converts the argument's bytes its own way
                    self.assertEqual(page["settings"]["Server id"], "\ufffd\ufffd<b>bold</b>")
                self.assertEqual(page["elements"], 0)
        # Each service ends under the open page: its failed loads are no fault.
        self.assertEqual(self.browser.problems(network=False), [])

    def test_a_fresh_start_is_charted_across_the_whole_width(self):
        # The service of this class started seconds ago: its few seconds
        # fill the chart, which says so, rather than the last pixel of a day.
        page = self.open_page()
        chart = self.browser.evaluate(CHART)
        self.assertTrue(chart["title"].startswith("Sessions since start ("), chart["title"])
        self.assertGreaterEqual(chart["last"] - chart["first"], 0.8 * chart["plot"], chart)
        self.assertIn("start", chart["labels"])
        self.assertIn("now", chart["labels"])
        self.assertGreaterEqual(page["points"], 2)

    def test_times_carry_their_zone_and_sizes_read_for_people(self):
        for zone, shown in (("Asia/Kolkata", "UTC+5:30"), ("America/Argentina/Buenos_Aires", "UTC-3"), ("UTC", "UTC")):
            with self.subTest(zone=zone):
                self.browser.call("Emulation.setTimezoneOverride", timezoneId=zone)
                self.addCleanup(self.browser.call, "Emulation.setTimezoneOverride", timezoneId="")
                self.open_page()
                texts = self.browser.evaluate(TIMES)
                self.assertRegex(texts["started"], r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d " + re.escape(shown) + "$")
                self.assertRegex(texts["state"], r"^Updated \d\d:\d\d:\d\d " + re.escape(shown) + ",")
                self.assertRegex(texts["relays"], r"^Since \d\d:\d\d:\d\d " + re.escape(shown) + r"\.")
                self.assertEqual(texts["since"], f"Since ({shown})")
                self.assertEqual(texts["body_limit"], "1 MiB")
                self.assertEqual(texts["body_limit_title"], "1,048,576 bytes")
        self.assertEqual(self.browser.problems(), [])

    def test_clients_waiting_for_a_seat_are_shown(self):
        svc = Service(args=["--max", "1"]).wait_ready().wait_http()
        self.addCleanup(svc.stop)
        clients = [connect(svc.tcp_port) for _ in range(3)]
        self.addCleanup(lambda: [c.close() for c in clients])
        wait_for(lambda: len(users(svc.http_port)) == 1, what="the first client served")
        self.browser.open(f"http://127.0.0.1:{svc.http_port}/status/")
        # Under Wine the system tells no listen queue: no count rather than a guess.
        expected = "0 free; further clients wait for a seat" if ON_WINE else \
            "0 free, 2 waiting; further clients wait for a seat"
        self.browser.wait_for(f"location.port === '{svc.http_port}' && "
                              f"document.getElementById('free').textContent === {json.dumps(expected)}")
    def test_relays_show_their_last_success_and_failure(self):
        stub = SupportStub()
        self.addCleanup(stub.close)
        stub.on("ok", body=b"ok")
        stub.on("no", body=b"no")
        stub.on("reset", reset=True)
        svc = Service(args=["--support-url", stub.base]).wait_ready().wait_http()
        self.addCleanup(svc.stop)
        self.assertEqual(post(svc.http_port, "/mardocmdstat/", b"case=ok"), b"ok")
        for _ in range(3):
            self.assertEqual(post(svc.http_port, "/report/", b"case=reset"), b"")
        self.assertEqual(post(svc.http_port, "/valid/?case=ok", b""), b"ok")
        self.assertEqual(post(svc.http_port, "/valid/?case=no", b""), b"failed")
        self.browser.open(f"http://127.0.0.1:{svc.http_port}/status/")
        self.browser.wait_for(f"location.port === '{svc.http_port}' && "
                              "Number(document.documentElement.dataset.refreshes) >= 1")
        rows = {r["route"]: r for r in self.browser.evaluate(RELAY_ROWS)}
        stat, report, valid = rows["/mardocmdstat/"], rows["/report/"], rows["/valid/"]
        self.assertEqual(stat["cells"][1:4], ["1", "0", "0"])
        self.assertRegex(stat["last"][0], r"^Last ok \d\d:\d\d:\d\d$")
        self.assertEqual(stat["last"][1], "No failure")
        self.assertEqual(report["cells"][1:4], ["0", "0", "3"])
        self.assertEqual(report["last"][0], "No ok yet")
        self.assertRegex(report["last"][1], r"^Last failure \d\d:\d\d:\d\d, connection lost$")
        self.assertRegex(valid["last"][1], r"^Last failure .*, reply not ok$")
        # The route whose relays all failed stands out; the others do not.
        self.assertEqual([r["failing"] for r in (stat, report, valid)], [False, True, False])
        self.assertEqual(stat["background"], valid["background"])
        self.assertNotEqual(report["background"], stat["background"])
        self.assertEqual(self.browser.problems(network=False), [])

    def test_a_failed_refresh_says_so_and_keeps_the_data(self):
        svc = Service().wait_ready().wait_http()
        self.addCleanup(svc.stop)
        client = connect(svc.tcp_port)
        self.addCleanup(client.close)
        wait_for(lambda: len(users(svc.http_port)) == 1, what="the client listed")
        self.browser.open(f"http://127.0.0.1:{svc.http_port}/status/")
        self.browser.wait_for("Number(document.documentElement.dataset.refreshes) >= 1")
        svc.stop()
        self.browser.wait_for("document.getElementById('state').className === 'bad'", REFRESH_S + 3)
        page = self.shown()
        self.assertIn("Refresh failed", page["state"])
        self.assertIn("showing the data of", page["state"])
        self.assertEqual((page["used"], len(page["addresses"])), ("1", 1))
        # The failed loads are the browser's own report; the page itself throws nothing.
        self.assertEqual(self.browser.problems(network=False), [])


# The clients' table as laid out: each machine cell, rows in order, and
# what sticks out of its card.
LAYOUT = """(() => {
  const table = document.getElementById("online");
  const box = table.closest(".scroll");
  const right = box.getBoundingClientRect().right;
  return {
    machines: [...table.tBodies].map((body) => {
        const head = body.querySelector("th.host");
        return {name: head ? head.firstChild.textContent : null,
                note: head && head.querySelector("small") ? head.querySelector("small").textContent : "",
                addresses: [...body.querySelectorAll("td.addr")].map((td) => td.textContent)};
    }),
    addresses: [...table.querySelectorAll("td.addr")].map((td) => td.textContent),
    scrolls: box.scrollWidth - box.clientWidth,
    beyond: [...table.querySelectorAll("td, th")].filter((e) => e.getBoundingClientRect().right > right + 0.5).length,
    overflow: document.documentElement.scrollWidth - window.innerWidth,
    relays_top: document.getElementById("relays").closest("section").getBoundingClientRect().top,
    screen: window.innerHeight,
  };
})()"""


class SiteClientsPageTest(unittest.TestCase):
    """Clients from long IPv6 and IPv4 documentation addresses, in a network
    namespace of the test's own, three of them from one named machine, and a
    long list besides: the page names and groups the machines, and reads on a
    phone without sideways scrolling."""

    NAMED = "2001:db8:1234:5678:9abc:def0:1234:5678"  # drafting-07, three sessions
    NAMELESS = "2001:db8:ffff:eeee:dddd:cccc:bbbb:aaaa"
    PLOTTER = "192.0.2.10"
    SERVICE = "2001:db8::1"
    SERVICE_V4 = "192.0.2.1"

    @classmethod
    def setUpClass(cls):
        if ON_WINE:
            raise unittest.SkipTest("Wine: its sockets are made by the Wine server, outside the test's namespace")
        if find_chromium() is None:
            raise unittest.SkipTest("no chromium on PATH and ORVANE_CHROMIUM unset")
        cls.net = OwnNetwork([cls.NAMED, cls.NAMELESS, cls.PLOTTER, cls.SERVICE, cls.SERVICE_V4])
        cls.net.__enter__()
        cls.svc = cls.browser = None
        try:
            if not cls.net.available:
                raise unittest.SkipTest(f"no network namespace of the test's own: {cls.net.why}")
            cls.home = Home()
            prefix = hosts_prefix(cls.home.root, [(cls.NAMED, "drafting-07.site.test"),
                                              (cls.PLOTTER, "plotter.site.test")])
            if prefix is None:
                raise unittest.SkipTest("no mount namespace for a hosts file of the test's own")
            cls.svc = Service(home=cls.home, args=["--max", "60"], prefix=prefix).wait_ready().wait_http()
            sources = [cls.NAMED, cls.NAMELESS, cls.NAMED, cls.PLOTTER, cls.NAMED] + ["127.0.0.1"] * 40
            cls.clients = []
            for a in sources:
                # One after another, each listed (its echo shows it) before the next.
                c = connect(cls.svc.tcp_port, host=cls.SERVICE if ":" in a else cls.SERVICE_V4, source=a)
                cls.clients.append(c)
                c.sendall(b"x")
                recv_exactly(c, 1)
            wait_for(lambda: len(users(cls.svc.http_port)) == len(sources), what="the clients online")
            cls.browser = Browser()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for c in getattr(cls, "clients", []):
            c.close()
        if cls.browser is not None:
            cls.browser.close()
        if cls.svc is not None:
            cls.svc.stop()
        if getattr(cls, "home", None) is not None:
            cls.home.cleanup()
        cls.net.__exit__()

    def layout(self, width, height, mobile):
        self.browser.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=2,
                          mobile=mobile)
        self.addCleanup(self.browser.call, "Emulation.clearDeviceMetricsOverride")
        self.browser.open(f"http://[{self.SERVICE}]:{self.svc.http_port}/status/")
        # Once the names are known, which the first refreshes may not have.
        self.browser.wait_for("document.querySelectorAll('#online th.host.named').length === 2")
        return self.browser.evaluate(LAYOUT)

    def test_machines_are_named_and_grouped(self):
        page = self.layout(1280, 900, False)
        by_name = [(m["name"], m["note"], m["addresses"]) for m in page["machines"]]
        listed = users(self.svc.http_port)
        of = lambda a: [t for t in listed if t.rsplit(":", 1)[0].strip("[]") == a]
        self.assertEqual(by_name, [
            # The named machine's three sessions together, under its name.
            ("drafting-07.site.test", "3 sessions", of(self.NAMED)),
            # One session from a machine without a name: its row alone.
            (None, "", of(self.NAMELESS)),
            ("plotter.site.test", "", of(self.PLOTTER)),
            # Several sessions of a machine without a name: under its address.
            ("127.0.0.1", "40 sessions", of("127.0.0.1")),
        ])
        self.assertLess(page["relays_top"], page["screen"], "the relays card is on the first screen")
        self.assertEqual(self.browser.problems(), [])

    def test_long_addresses_fit_a_phone(self):
        page = self.layout(360, 740, True)
        self.assertLessEqual(page["overflow"], 0, "nothing sticks out of the page")
        self.assertLessEqual(page["scrolls"], 0, "the clients' table needs no sideways scrolling")
        self.assertEqual(page["beyond"], 0, "no cell reaches past the card")
        self.assertIn(f"[{self.NAMELESS}]:", " ".join(page["addresses"]))
        self.assertLess(page["relays_top"], page["screen"], "the relays card is on the first screen")
        self.assertEqual(self.browser.problems(), [])


if __name__ == "__main__":
    unittest.main()
