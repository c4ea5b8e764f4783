"""What a site installs: the Windows zip's contents (one folder, the
libraries' notices, dates, no real-looking settings), the NSSM script run
by Wine's cmd on a folder with blanks, and the Linux logrotate rule on the
log of a running service."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import tomllib
import unittest
import zipfile

from harness import ON_WINE, Home, Service, connect, free_port, wait_for

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WINDOWS = os.path.join(ROOT, "packaging", "windows")
VERSION = "2.2.20190308"
FOLDER = f"orvane-license-{VERSION}/"

# Each library built into the .exe, and a phrase its notice must hold.
NOTICES = {
    "curl.txt": "Daniel Stenberg",
    "boost.txt": "Boost Software License - Version 1.0",
    "zlib.txt": "Jean-loup Gailly and Mark Adler",
    "sqlite.txt": "May you do good and not evil.",
    "tomlplusplus.txt": "Mark Gillard",
    "cli11.txt": "University of Cincinnati",
    "mingw-w64.txt": "winpthreads",
}


def dos_time(epoch):
    """A time as a zip holds it: local, to the even second below."""
    t = time.localtime(epoch)[:6]
    return t[:5] + (t[5] - t[5] % 2,)


def make_zip(exe, out, env=None):
    subprocess.run([os.path.join(ROOT, "scripts", "make-zip"), exe, out], check=True, capture_output=True,
                   env=dict(os.environ, **(env or {})), timeout=60)
    return zipfile.ZipFile(out)


class ZipTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvane-zip-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # The Windows build's own .exe where there is one, else a stand-in.
        self.exe = os.environ.get("ORVANE_EXE") or os.path.join(self.dir, "orvane-license.exe")
        if not os.environ.get("ORVANE_EXE"):
            with open(self.exe, "wb") as f:
                f.write(b"MZ stand-in")
            os.utime(self.exe, (1700000000, 1700000000))

    def test_one_folder_dated_by_the_build_with_the_notices(self):
        built = dos_time(os.stat(self.exe).st_mtime)
        with make_zip(self.exe, os.path.join(self.dir, "a.zip")) as z:
            names = z.namelist()
            self.assertTrue(all(n.startswith(FOLDER) for n in names), names)
            files = {n[len(FOLDER):] for n in names if not n.endswith("/")}
            self.assertEqual(files, {"orvane-license.exe", "README.txt", "orvane.toml", "orvane-license.xml",
                                     "nssm-install.cmd"} | {"licenses/" + n for n in NOTICES})
            for i in z.infolist():
                self.assertEqual(i.date_time, built, i.filename)
            for name, phrase in NOTICES.items():
                self.assertIn(phrase, z.read(FOLDER + "licenses/" + name).decode(), name)
            with open(self.exe, "rb") as f:
                self.assertEqual(z.read(FOLDER + "orvane-license.exe"), f.read())
            for name in files - {"orvane-license.exe"}:
                text = z.read(FOLDER + name)
                self.assertEqual(text.count(b"\n"), text.count(b"\r\n"), f"{name}: CR LF line ends")
            readme = z.read(FOLDER + "README.txt").decode()
            for part in ("Check it works", "http://localhost:27080/status/", "Upgrading", "Uninstalling",
                         "https://github.com/winsw/winsw/releases", "https://nssm.cc/download", "Keeping the log small"):
                self.assertIn(part, readme)
        # A reproducible build names its own date.
        with make_zip(self.exe, os.path.join(self.dir, "b.zip"), {"SOURCE_DATE_EPOCH": "1552003201"}) as z:
            self.assertEqual({i.date_time for i in z.infolist()}, {dos_time(1552003201)})

    def test_example_settings_hold_no_real_looking_values(self):
        with make_zip(self.exe, os.path.join(self.dir, "a.zip")) as z:
            example = z.read(FOLDER + "orvane.toml").decode().replace("\r\n", "\n")
            winsw = z.read(FOLDER + "orvane-license.xml").decode()
        settings = tomllib.loads(example)
        # Placeholders the service refuses, and nothing else set.
        self.assertEqual(set(settings), {"id", "support_url"})
        self.assertIsInstance(settings["id"], str)
        self.assertFalse(settings["support_url"].startswith(("http://", "https://")))
        self.assertNotIn("<password>", re.sub(r"<!--.*?-->", "", winsw, flags=re.S), "no password in the file")

        home = Home()
        self.addCleanup(home.cleanup)
        config = os.path.join(home.root, "orvane.toml")
        with open(config, "w") as f:
            f.write(example)
        svc = Service(home=home, args=["--config", config])
        self.addCleanup(svc.stop)
        self.assertEqual(svc.wait_exit(), 1)
        line = example.splitlines().index(next(l for l in example.splitlines() if l.startswith("id ="))) + 1
        self.assertRegex(svc.stderr(), r"^orvane-license: .*orvane\.toml:%d: id: allowed is an integer" % line)
        self.assertFalse(os.path.exists(home.license), "nothing made on disk")

        # With the two put in, the rest of the example is valid as it stands.
        with open(config, "w") as f:
            f.write(re.sub(r'(?m)^support_url = .*$', f'support_url = "http://127.0.0.1:{free_port()}"',
                           re.sub(r'(?m)^id = .*$', "id = 7", example)))
        with Service(home=home, args=["--config", config]) as svc:
            svc.wait_ready()

    def test_the_accept_failure_status_is_the_same_everywhere(self):
        # The code's own is tested in test_presence: 1, a failure like the others.
        with open(os.path.join(ROOT, "README.md")) as f:
            readme = f.read()
        rows = [l for l in readme.splitlines() if l.startswith("|") and "(\"Error Accept:\"" in l]
        self.assertEqual([r.split("|")[1].strip() for r in rows], ["1"])
        with open(os.path.join(WINDOWS, "README.txt")) as f:
            lines = [l.split()[0] for l in f if "(\"Error Accept:\")" in l]
        self.assertEqual(lines, ["1"])
        with open(os.path.join(ROOT, "packaging", "linux", "orvane-license.service")) as f:
            unit = f.read()
        self.assertIn("\nRestart=on-failure\n", unit)
        self.assertNotIn("RestartForceExitStatus", unit)


# A stand-in for nssm.exe: it writes each call's arguments, as Windows
# programs parse their command line, to $FAKE_NSSM_LOG (one line a call,
# the arguments parted by 0x1f) and fails when one of its first three is
# $FAKE_NSSM_FAIL.
FAKE_NSSM = r"""
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>
int main(void) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  wchar_t log[2048] = L"", fail[256] = L"";
  GetEnvironmentVariableW(L"FAKE_NSSM_LOG", log, 2048);
  GetEnvironmentVariableW(L"FAKE_NSSM_FAIL", fail, 256);
  FILE* f = _wfopen(log, L"ab");
  for (int i = 1; i < n; ++i) {
    char text[4096];
    WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text, sizeof text, NULL, NULL);
    fputs(text, f);
    fputc(i + 1 < n ? 0x1f : '\n', f);
  }
  fclose(f);
  for (int i = 1; i < n && i <= 3; ++i)
    if (fail[0] && wcscmp(argv[i], fail) == 0) {
      fprintf(stderr, "fake nssm: failed\n");
      return 3;
    }
  return 0;
}
"""


class NssmScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cc = shutil.which("x86_64-w64-mingw32-gcc")
        cls.wine_run = os.path.join(ROOT, "scripts", "wine-run")
        if cls.cc is None or shutil.which("wine") is None:
            raise unittest.SkipTest("running the script needs Wine and mingw-w64 (scripts/setup --windows)")
        cls.dir = tempfile.mkdtemp(prefix="orvane-nssm-")
        cls.env = dict(os.environ)
        if not os.environ.get("ORVANE_WINEPREFIX"):
            # One prefix for the cases here, removed at the end.
            cls.env["ORVANE_WINEPREFIX"] = os.path.join(cls.dir, "prefix")
        source = os.path.join(cls.dir, "nssm.c")
        with open(source, "w") as f:
            f.write(FAKE_NSSM)
        cls.nssm = os.path.join(cls.dir, "nssm.exe")
        subprocess.run([cls.cc, "-O1", "-o", cls.nssm, source, "-lshell32"], check=True, capture_output=True,
                       timeout=120)

    @classmethod
    def tearDownClass(cls):
        if cls.env.get("ORVANE_WINEPREFIX") != os.environ.get("ORVANE_WINEPREFIX"):
            subprocess.run(["wineserver", "--kill"], env=dict(cls.env, WINEPREFIX=cls.env["ORVANE_WINEPREFIX"]),
                           capture_output=True, timeout=60)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def install_in(self, with_nssm=True):
        """A copy of the script, with CR LF as the zip has it, in a folder with
        blanks and parentheses, beside a stand-in .exe and settings file."""
        folder = tempfile.mkdtemp(prefix="case-", dir=self.dir)
        folder = os.path.join(folder, "Program Files (x86)", "Orvane Test")
        os.makedirs(folder)
        with open(os.path.join(WINDOWS, "nssm-install.cmd"), "rb") as f:
            script = f.read().replace(b"\n", b"\r\n")
        with open(os.path.join(folder, "nssm-install.cmd"), "wb") as f:
            f.write(script)
        for name in ("orvane-license.exe", "orvane.toml"):
            open(os.path.join(folder, name), "wb").close()
        if with_nssm:
            shutil.copy(self.nssm, os.path.join(folder, "nssm.exe"))
        return folder

    def run_script(self, folder, **env):
        log = os.path.join(folder, "..", "calls.log")
        windows = "Z:" + os.path.join(folder, "nssm-install.cmd").replace("/", "\\")
        env = dict(self.env, FAKE_NSSM_LOG="Z:" + log.replace("/", "\\"), **env)
        # As typed at a prompt: the quoted path whole ("cmd /c" alone would
        # strip its quotes, for the parentheses in it).
        proc = subprocess.run([self.wine_run, "cmd", "/c", "call", windows], env=env, capture_output=True,
                              timeout=300, stdin=subprocess.DEVNULL)
        try:
            with open(log, "rb") as f:
                calls = [line.decode().split("\x1f") for line in f.read().splitlines()]
        except FileNotFoundError:
            calls = []
        return proc.returncode, proc.stdout.decode(errors="replace") + proc.stderr.decode(errors="replace"), calls

    def test_a_folder_with_blanks_reaches_nssm_whole(self):
        folder = self.install_in()
        windows = "Z:" + folder.replace("/", "\\")
        # Blanks and the characters cmd treats as its own pass through the
        # quotes. (Not a "%": Windows' cmd keeps one that a variable brings
        # in, Wine's drops it.)
        password = "pa ss&wo^rd|<x>)"
        status, out, calls = self.run_script(folder, ORVANE_PASSWORD=password)
        self.assertEqual(status, 0, out)
        self.assertEqual(calls[0], ["install", "orvane-license", windows + "\\orvane-license.exe"])
        by_name = {c[2]: c[3:] for c in calls if c[0] == "set"}
        self.assertEqual(by_name["AppParameters"], ["--config orvane.toml"])
        self.assertEqual(by_name["AppDirectory"], [windows])
        self.assertEqual(by_name["ObjectName"], [".\\orvane", password])
        self.assertEqual(by_name["AppStdout"], [windows + "\\logs\\orvane-license.out.log"])
        self.assertEqual(by_name["AppExit"], ["Default", "Restart"])
        self.assertEqual(calls[-1], ["start", "orvane-license"])
        self.assertTrue(os.path.isdir(os.path.join(folder, "logs")))

    def test_it_stops_at_the_first_step_that_fails(self):
        cases = [
            # name, nssm.exe there, failing step, the last call made
            ("a failing step", True, "AppDirectory", ["set", "orvane-license", "AppDirectory"]),
            ("no nssm.exe", False, "", None),
        ]
        for name, with_nssm, fail, last in cases:
            with self.subTest(name):
                folder = self.install_in(with_nssm)
                status, out, calls = self.run_script(folder, ORVANE_PASSWORD="x", FAKE_NSSM_FAIL=fail)
                self.assertEqual(status, 1, out)
                if last is None:
                    self.assertEqual(calls, [])
                    self.assertIn("nssm.exe\" is missing", out)
                    self.assertFalse(os.path.exists(os.path.join(folder, "logs")))
                else:
                    self.assertEqual(calls[-1][:3], last)
                    self.assertIn("that step failed", out)


class LogrotateTest(unittest.TestCase):
    def test_copytruncate_keeps_the_append_only_log_going(self):
        if ON_WINE:
            self.skipTest("the rule is for Linux")
        if shutil.which("logrotate") is None:
            self.skipTest("logrotate is not installed (scripts/setup installs it)")
        home = Home()
        self.addCleanup(home.cleanup)
        svc = Service(home=home).wait_ready()
        self.addCleanup(svc.stop)
        before = home.log()
        # The packaged rule, on this service's log, run as this user.
        with open(os.path.join(ROOT, "packaging", "linux", "orvane-license.logrotate")) as f:
            rule = f.read()
        rule = rule.replace("/var/lib/orvane/Documents/Orvane/License/log/debug.log", home.log_path)
        rule = re.sub(r"(?m)^\s*su .*\n", "", rule)
        config = os.path.join(home.root, "logrotate.conf")
        with open(config, "w") as f:
            f.write(rule)
        subprocess.run(["logrotate", "--force", "--state", os.path.join(home.root, "state"), config], check=True,
                       capture_output=True, timeout=30)
        with open(home.log_path + ".1", encoding="utf-8") as f:
            self.assertEqual(f.read(), before)
        # The service writes on into the emptied file, from its start.
        with connect(svc.tcp_port) as c:
            c.sendall(b"x")
            c.recv(1)
        wait_for(lambda: "[+] Online:" in home.log(), what="a line after the rotation")
        with open(home.log_path, "rb") as f:
            after = f.read()
        self.assertTrue(after.startswith(b"[INFO]"), after[:40])
        self.assertNotIn(b"\0", after)
        self.assertNotIn(b"Wait For User", after)


if __name__ == "__main__":
    unittest.main()
