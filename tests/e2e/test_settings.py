"""Settings: defaults, the TOML file, flags, and every kind of bad value."""

import os
import subprocess
import unittest

from harness import BIN, Home, Service, free_port, wait_for


def run(args, home):
    return subprocess.run([BIN] + args, env=dict(os.environ, HOME=home.root), capture_output=True, timeout=10)


class SettingsTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()

    def tearDown(self):
        self.home.cleanup()

    def write_config(self, text):
        path = os.path.join(self.home.root, "orvane.toml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_file_then_flags(self):
        http = free_port()
        config = self.write_config(f'max = 3\nhttp_port = {http}\nid = 7\nsrv_id = "from-file"\n')
        # The flag overrides the file's max; the file's HTTP port stays.
        tcp = free_port()
        with Service(home=self.home, args=["--config", config, "--max", "-1", "--tcp-port", str(tcp)],
                     ports=False) as svc:
            svc.wait_ready()
            err = svc.stderr()
            self.assertIn(f"[*] Server Listening: {http}\n", err)
            self.assertIn("[*] Wait For User ,Max Loaded:[-1]... \n", err)

    def test_non_ascii_profile_folder_and_config_path(self):
        # Under Wine the profile folder is C:\users\<the folder's name>-<hash>,
        # so its name reaches the service as non-ASCII letters too.
        home = Home(prefix="orvane-home-データ-")
        try:
            config = os.path.join(home.root, "設定 ü.toml")
            with open(config, "w", encoding="utf-8") as f:
                f.write('max = 3\nsrv_id = "サイト"\n')
            with Service(home=home, args=["--config", config]) as svc:
                svc.wait_ready()
                self.assertIn("[*] Wait For User ,Max Loaded:[3]... \n", svc.stderr())
                wait_for(lambda: "Max Loaded:[3]" in home.log(), what="the log line")
            self.assertTrue(os.path.getsize(home.db_path) > 0)
        finally:
            home.cleanup()

    def test_values_that_are_accepted(self):
        for args in (["--id", "-42"], ["--srv-id", ""], ["--id=-9223372036854775808"], ["--max", "0"],
                     ["--support-url", "https://support.example.com:8443/base"], ["--keepalive", "0"],
                     ["--http-max-conns", "1"], ["--http-slow-request", "0"], ["--admin-routes", "false"]):
            with self.subTest(args=args):
                with Service(home=self.home, args=args) as svc:
                    svc.wait_ready()

    def test_help_and_version_touch_nothing(self):
        home = Home(orvane=False)
        try:
            for flag, text in (("--help", b"--max"), ("--version", b"2.2.20190308")):
                proc = run([flag], home)
                self.assertEqual(proc.returncode, 0, flag)
                self.assertIn(text, proc.stdout)
            self.assertEqual(os.listdir(home.root), [])
        finally:
            home.cleanup()

    def test_bad_values(self):
        missing = os.path.join(self.home.root, "missing.toml")
        cases = [
            # args, config text or None, words the one line must hold
            (["--max", "ten"], None, ["--max", "integer"]),
            (["--id", "1.5"], None, ["--id", "integer"]),
            (["--id", "99999999999999999999"], None, ["--id"]),
            (["--max", "1000001"], None, ["--max", "1000000"]),
            (["--http-port", "65536"], None, ["--http-port", "65535"]),
            (["--tcp-port", "-1"], None, ["--tcp-port", "65535"]),
            (["--support-url", "ftp://host"], None, ["--support-url", "http://"]),
            (["--support-url", "http://host/"], None, ["--support-url", "slash"]),
            (["--support-url", "http://"], None, ["--support-url"]),
            (["--support-url", "http://host?x=1"], None, ["--support-url", "query"]),
            (["--keepalive", "-5"], None, ["--keepalive"]),
            (["--http-max-conns", "-1"], None, ["--http-max-conns", "1000000"]),
            (["--http-slow-request", "86401"], None, ["--http-slow-request", "0 to 86400"]),
            (["--admin-routes", "yes"], None, ["--admin-routes", "true or false"]),
            (["--admin-routes", "1"], None, ["--admin-routes", "true or false"]),
            (["--bogus", "1"], None, ["--bogus"]),
            (["--config", missing], None, ["missing.toml"]),
            (None, "max = 'ten'\n", ["orvane.toml:1", "max", "integer"]),
            (None, "id = 1\n\ntcp_port = 70000\n", ["orvane.toml:3", "tcp_port", "65535"]),
            (None, "colour = 'red'\n", ["orvane.toml:1", "colour", "unknown"]),
            (None, "support_url = 'http://h/'\n", ["orvane.toml:1", "support_url"]),
            (None, "max = \n", ["orvane.toml:1"]),
            # Found by fuzzing the loader: a table header with no key; a letter outside ASCII where a key
            # or white space may stand.
            (None, "[\nmax = 1\n", ["orvane.toml:1", "key"]),
            (None, "\u0412\n", ["orvane.toml:1", "\u0412"]),
            (None, "max = 2 \u0412\n", ["orvane.toml:1", "\u0412"]),
            # Control characters of a key or a value are shown escaped: the error stays one line.
            (None, '"a\\nb" = 1\n', ["orvane.toml:1", "unknown key \"a\\x0ab\""]),
            (None, 'support_url = "http://h\\r\\n"\n', ["orvane.toml:1", "support_url", "http://h\\x0d\\x0a"]),
            (["--support-url", "http://a\nb"], None, ["--support-url", "http://a\\x0ab"]),
            (None, "admin_routes = 'false'\n", ["orvane.toml:1", "admin_routes", "true or false"]),
            (None, "admin_routes = 0\n", ["orvane.toml:1", "admin_routes", "true or false"]),
        ]
        for args, config, words in cases:
            with self.subTest(args=args, config=config):
                home = Home()
                try:
                    if config is not None:
                        path = os.path.join(home.root, "orvane.toml")
                        with open(path, "w", encoding="utf-8") as f:
                            f.write(config)
                        args = ["--config", path]
                    proc = run(args, home)
                    self.assertEqual(proc.returncode, 1)
                    err = proc.stderr.decode("utf-8")
                    self.assertEqual(err.count("\n"), 1, err)
                    for word in words:
                        self.assertIn(word, err)
                    self.assertEqual(proc.stdout, b"")
                    self.assertEqual(os.listdir(home.orvane), [], "nothing is made on disk")
                finally:
                    home.cleanup()


if __name__ == "__main__":
    unittest.main()
