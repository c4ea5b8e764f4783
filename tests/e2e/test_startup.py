"""Start-up: banner, working folders, log file, and the start-up failures."""

import os
import re
import unittest

from harness import ON_WINE, Home, Service, BIN, end_process, wait_for

BANNER = (
    "\n" + "*" * 79 + "\n*\n"
    "*  服务名 ：Orvane 授权服务（x64）\n"
    "*  版本号 : 2.2.20190308 (BUILD:2018-11-10 DEV) \n"
    "*\n" + "*" * 79 + "\n\n"
).encode("utf-8")

STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


class StartupTest(unittest.TestCase):
    def test_first_start_makes_folders_and_prints_banner(self):
        with Service() as svc:
            svc.wait_ready()
            self.assertEqual(svc.stdout(), BANNER)
            home = svc.home
            for folder in (home.license, home.log_dir, home.data_dir):
                self.assertTrue(os.path.isdir(folder), folder)
            log = home.log()
            self.assertRegex(log, r"^\[INFO\]" + STAMP + r"\[\*\] Server Listening: %d\n" % svc.http_port)
            self.assertIn("[*] Wait For User ,Max Loaded:[10]... \n", log)
            err = svc.stderr()
            self.assertRegex(err, r"^" + STAMP + r"\[\*\] Server Listening: %d\n" % svc.http_port)

    def test_log_is_appended_across_runs(self):
        home = Home()
        try:
            with Service(home=home) as first:
                first.wait_ready()
            before = home.log()
            self.assertTrue(before)
            with Service(home=home) as second:
                second.wait_ready()
                wait_for(lambda: home.log().count("Wait For User") == 2, what="second run's lines")
                self.assertTrue(home.log().startswith(before))
                self.assertEqual(second.stdout(), BANNER)
        finally:
            home.cleanup()

    def test_failures(self):
        def no_orvane(home):
            pass

        def log_is_a_file(home):
            os.makedirs(home.license)
            open(os.path.join(home.license, "log"), "w").close()

        def log_cannot_be_made(home):
            # A dangling link: nothing is found there, and no folder can be made.
            os.makedirs(home.data_dir)
            os.symlink(os.path.join(home.root, "nowhere", "log"), home.log_dir)

        def license_cannot_be_made(home):
            os.symlink(os.path.join(home.root, "nowhere"), home.license)

        def data_cannot_be_made(home):
            os.makedirs(home.license)
            os.symlink(os.path.join(home.root, "nowhere", "data"), home.data_dir)

        sep = r"[/\\]"  # under Wine the paths are Windows paths
        never = re.escape(" (the service never makes it: make it for the user the service runs as)")
        cases = [
            # name, set-up, Orvane made first, stdout, the console line naming the folder, last console line
            ("no Orvane folder", no_orvane, False, b"[-] Init: Mkdir Failed!\n",
             r"\[-\] Missing folder: .*" + sep + "Documents" + sep + "Orvane" + sep + never,
             "Something Wrong with Create Dir."),
            ("License cannot be made", license_cannot_be_made, True, b"[-] Init: Mkdir Failed!\n",
             r"\[-\] Cannot make folder: .*" + sep + "Orvane" + sep + "License" + sep + r" \(.+\)",
             "Something Wrong with Create Dir."),
            ("data cannot be made", data_cannot_be_made, True, b"[-] Init: Mkdir Failed!\n",
             r"\[-\] Cannot make folder: .*" + sep + "License" + sep + "data" + sep + r" \(.+\)",
             "Something Wrong with Create Dir."),
            ("log is a plain file", log_is_a_file, True, b"", None, "Fail to Create Log File!"),
            ("log folder cannot be made", log_cannot_be_made, True, b"[-] Init: Mkdir Failed!\n", None,
             "Fail to Create Log File!"),
        ]
        for name, setup, orvane, out, folder_line, last in cases:
            with self.subTest(name):
                home = Home(orvane=orvane)
                if not orvane:
                    os.makedirs(home.docs)
                setup(home)
                svc = Service(home=home)
                try:
                    self.assertEqual(svc.wait_exit(), 1)
                    self.assertEqual(svc.stdout(), out)
                    expected = (STAMP + folder_line + r"\n" if folder_line else "") + STAMP + re.escape(last)
                    self.assertRegex(svc.stderr(), r"^" + expected + r"\n$")
                    if folder_line and not ON_WINE:
                        # The folder named in full, as the system knows it.
                        folder = home.orvane if not orvane else home.license if "License" in name else home.data_dir
                        self.assertIn(": " + folder + os.sep + " (", svc.stderr())
                    self.assertFalse(os.path.exists(home.log_path))
                    if not orvane:
                        self.assertEqual(os.listdir(home.docs), [])
                finally:
                    svc.stop()
                    home.cleanup()

    def test_banner_on_a_terminal(self):
        # On a terminal (under Wine: a console, written to in UTF-16) the
        # banner shows whole; the terminal turns each line feed into CR LF.
        import pty
        import select
        import subprocess
        import time
        home = Home()
        main, side = pty.openpty()
        proc = subprocess.Popen([BIN, "--http-port", "0", "--tcp-port", "0"], stdin=side, stdout=side, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, HOME=home.root))
        os.close(side)
        seen = b""
        try:
            deadline = time.monotonic() + 10
            while b"DEV) " not in seen and time.monotonic() < deadline:
                if not select.select([main], [], [], 0.1)[0]:
                    continue
                try:
                    seen += os.read(main, 4096)
                except OSError:  # the program has ended and closed the terminal
                    break
        finally:
            end_process(proc)
            os.close(main)
            home.cleanup()
        self.assertIn("*  服务名 ：Orvane 授权服务（x64）".encode(), seen)

    def test_unknown_user_without_home(self):
        # A user id without a password entry and no HOME: the lookup fails.
        if ON_WINE:
            self.skipTest("Wine: the profile folder comes from Wine's own user, not from HOME or the user id")
        import subprocess
        try:
            proc = subprocess.run(
                ["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", BIN, "--http-port", "0",
                 "--tcp-port", "0"],
                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")}, capture_output=True, timeout=10)
        except FileNotFoundError:
            self.skipTest("setpriv is not installed")
        if b"setpriv" in proc.stderr and proc.returncode != 1:
            self.skipTest("cannot change user here")
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stdout, b"")
        self.assertRegex(proc.stderr.decode(), r"^" + STAMP + r"user: unknown userid 54321\n$")


if __name__ == "__main__":
    unittest.main()
