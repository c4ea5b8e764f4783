"""Local database: server.db, the schema sync at start, its warnings and its failures."""

import os
import re
import sqlite3
import subprocess
import time
import unittest

from harness import Home, Service, read_file

BANNER_END = b"*" * 79 + b"\n\n"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
WARN = re.compile(r"\[orvane-db\] \[warn\]  \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (.*)\n")

CS = ("CREATE TABLE `command_stat` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
      "`cmd` TEXT NULL, `status` INTEGER NULL)")
UV = ("CREATE TABLE `user_valid` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
      "`data` TEXT NULL, `status` INTEGER NULL)")
SEQ = "CREATE TABLE sqlite_sequence(name,seq)"
FRESH = [("table", "command_stat", CS), ("table", "sqlite_sequence", SEQ), ("table", "user_valid", UV)]
COMPLETE = CS + ";" + UV
ID = "id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL"
KEEP = "CREATE TABLE keep (a TEXT, b INT); CREATE INDEX keep_a ON keep(a); INSERT INTO keep VALUES ('x', 1), ('y', 2);"
CRAFTED = 'x`; DROP TABLE keep; --'
# Index definitions that name only columns the tables have, some through expressions that begin with a
# literal or a keyword: each is dropped like any other index.
INDEXES = [
    "CREATE INDEX ix ON command_stat(1 + status)",
    "CREATE INDEX ix ON command_stat('x' || cmd)",
    "CREATE INDEX ix ON user_valid(x'01' || data)",
    "CREATE INDEX ix ON command_stat(NOT status)",
    "CREATE INDEX ix ON command_stat(CASE WHEN status THEN cmd END)",
    'CREATE INDEX ix ON user_valid("status" COLLATE NOCASE)',
    "CREATE INDEX ix ON command_stat(status DESC, cmd ASC)",
    "CREATE INDEX ix ON user_valid((status))",
    "CREATE INDEX ix ON command_stat(-status)",
    "CREATE INDEX ix ON command_stat(lower(cmd))",
    "CREATE INDEX ix ON user_valid(42, NULL)",
    "CREATE INDEX ix ON command_stat(CAST(status AS TEXT))",
    "CREATE INDEX ix ON user_valid(status IS NULL)",
    "CREATE INDEX ix ON command_stat('cmd')",
    'CREATE INDEX ix ON command_stat("nope")',
    "CREATE UNIQUE INDEX ix ON user_valid(abs(id), data COLLATE NOCASE DESC)",
    "CREATE INDEX ix ON command_stat(cmd) WHERE status IS NOT NULL AND 'x'",
    "CREATE INDEX ix ON user_valid(1) WHERE NOT status",
]


def master(path):
    con = sqlite3.connect(path)
    try:
        return con.execute("SELECT type, name, sql FROM sqlite_master ORDER BY rowid").fetchall()
    finally:
        con.close()


def build(path, script):
    con = sqlite3.connect(path)
    con.executescript(script)
    con.close()


def split_stdout(out):
    """The warning messages and what follows them."""
    text = out.decode("utf-8")
    messages = []
    while True:
        m = WARN.match(text)
        if not m:
            return messages, text.encode("utf-8")
        messages.append(m.group(1))
        text = text[m.end():]


class DatabaseTest(unittest.TestCase):
    def home(self):
        home = Home()
        self.addCleanup(home.cleanup)
        os.makedirs(home.data_dir)
        return home

    def assert_failed(self, svc, error, warnings=()):
        self.assertEqual(svc.wait_exit(), 1)
        self.assertRegex(svc.stderr(), r"\A" + STAMP + re.escape(f"Faile to Sync Database:{error}\n") + r"\Z")
        self.assertRegex(svc.home.log(), r"\A\[INFO\]" + STAMP + r"DB init Failed!\n\Z")
        messages, rest = split_stdout(svc.stdout())
        self.assertEqual(messages, list(warnings))
        self.assertEqual(rest, b"", "no banner after a failed start")

    def assert_running(self, svc, warnings):
        svc.wait_ready()
        messages, rest = split_stdout(svc.stdout())
        self.assertEqual(messages, warnings)
        self.assertTrue(rest.startswith(b"\n***") and rest.endswith(BANNER_END), rest)
        svc.stop()

    def test_starting_files(self):
        def absent(home):
            pass

        def zero_length(home):
            open(home.db_path, "wb").close()

        def sql(script):
            return lambda home: build(home.db_path, script)

        def garbage(home):
            with open(home.db_path, "wb") as f:
                f.write(b"not a database, only text\n" * 200)

        def index_text_edited(home):
            build(home.db_path, COMPLETE + "; CREATE INDEX ix ON command_stat(cmd)")
            con = sqlite3.connect(home.db_path)
            con.execute("PRAGMA writable_schema = ON")
            con.execute("UPDATE sqlite_master SET sql = 'CREATE INDEX ix ON command_stat(nope)' WHERE name = 'ix'")
            con.commit()
            con.close()

        def data_is_a_file(home):
            os.rmdir(home.data_dir)
            open(home.data_dir, "w").close()

        no_status = f"CREATE TABLE command_stat ({ID}, cmd TEXT NULL);" + UV
        upper = f"CREATE TABLE COMMAND_STAT (ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, CMD TEXT, Extra BLOB);" + UV
        cases = [
            # name, set-up, effect on sqlite_master (None: as a first start makes it; else dropped names and
            # replaced texts), warning messages, sync error (None: the service runs)
            ("absent", absent, None, [], None),
            ("zero length", zero_length, None, [], None),
            ("complete", sql(COMPLETE), {}, [], None),
            ("command_stat without status", sql(no_status),
             {"sql": {"command_stat": f"CREATE TABLE command_stat ({ID}, cmd TEXT NULL, `status` INTEGER NULL)"}},
             [], None),
            ("user_valid without id", sql(CS + "; CREATE TABLE user_valid (data TEXT NULL, status INTEGER NULL)"), {},
             [], "Cannot add a PRIMARY KEY column"),
            ("cmd as VARCHAR(255)", sql(f"CREATE TABLE command_stat ({ID}, cmd VARCHAR(255) NULL, status INTEGER);" + UV),
             {}, ["Table command_stat column cmd db type is VARCHAR(255), struct type is TEXT"], None),
            ("status INT, and int in lower case",
             sql(f"CREATE TABLE command_stat ({ID}, cmd TEXT, status INT); CREATE TABLE user_valid ({ID}, data TEXT, "
                 "status int)"),
             {}, ["Table user_valid column status db type is int, struct type is INTEGER"], None),
            ("status BIGINT and INTEGER(8)",
             sql(f"CREATE TABLE command_stat ({ID}, cmd TEXT, status BIGINT); CREATE TABLE user_valid ({ID}, data TEXT, "
                 "status INTEGER(8))"),
             {}, [], None),
            ("id without NOT NULL",
             sql("CREATE TABLE command_stat (id INTEGER PRIMARY KEY AUTOINCREMENT, cmd TEXT, status INTEGER);" + UV),
             {}, ["Table command_stat Column id db nullable is true, struct nullable is false"], None),
            ("type, default and nullability in this order",
             sql(f"CREATE TABLE command_stat ({ID}, cmd CHAR(9) NOT NULL DEFAULT 'a', status INTEGER);" + UV),
             {}, ["Table command_stat column cmd db type is CHAR(9), struct type is TEXT",
                  "Table command_stat Column cmd db default is ''a'', struct default is ",
                  "Table command_stat Column cmd db nullable is false, struct nullable is true"], None),
            ("extra column", sql(CS + f"; CREATE TABLE user_valid ({ID}, data TEXT, extra TEXT, status INTEGER)"), {},
             ["Table user_valid has column extra but struct has not related field"], None),
            ("COMMAND_STAT in upper case", sql(upper),
             {"sql": {"COMMAND_STAT": "CREATE TABLE COMMAND_STAT (ID INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
                                      "CMD TEXT, Extra BLOB, `status` INTEGER NULL)"}},
             ["Table COMMAND_STAT has column Extra but struct has not related field"], None),
            ("an index on each table, an unrelated table with rows",
             sql(COMPLETE + "; CREATE INDEX cs_cmd ON command_stat(cmd); "
                 "CREATE UNIQUE INDEX `uv data` ON user_valid(data, status DESC);" + KEEP),
             {"dropped": ["cs_cmd", "uv data"]}, [], None),
            ("a crafted index name", sql(COMPLETE + ";" + KEEP + f'CREATE INDEX "{CRAFTED}" ON command_stat(cmd);'),
             {"dropped": [CRAFTED]}, [], None),
            ("only user_valid", sql(UV),
             {"added": [("table", "command_stat", CS)]}, [], None),
            ("an index on a column the CREATE text reader cannot see",
             sql(f'CREATE TABLE command_stat ({ID}, cmd TEXT, status INTEGER, "my col" TEXT);' + UV +
                 '; CREATE INDEX ix ON command_stat("my col")'),
             {}, [], "Unknown col my col in index ix of table command_stat, columns [id cmd status my]"),
            ("an index text edited to name a missing column", index_text_edited, {}, [],
             "malformed database schema (ix) - no such column: nope"),
            ("a garbage file", garbage, {}, [], "file is not a database"),
            ("a plain file where the data folder should be", data_is_a_file, {}, [], "unable to open database file"),
        ]
        cases += [(index, sql(COMPLETE + ";" + index), {"dropped": ["ix"]}, [], None) for index in INDEXES]

        # Every case starts at once; then each is checked, and the good ones started a second time.
        runs = []
        for name, setup, effect, warnings, error in cases:
            home = self.home()
            setup(home)
            raw = read_file(home.db_path, None) if os.path.isfile(home.db_path) else None
            before = master(home.db_path) if raw and not error else []
            svc = Service(home=home)
            self.addCleanup(svc.stop)
            runs.append((name, home, effect, warnings, error, before, raw, svc))

        second = []
        for name, home, effect, warnings, error, before, raw, svc in runs:
            with self.subTest(name):
                try:
                    if error:
                        self.assert_failed(svc, error, warnings)
                        if raw is not None:
                            self.assertEqual(read_file(home.db_path, None), raw, "a failed sync left the file alone")
                    else:
                        self.assert_running(svc, warnings)
                        if effect is None:
                            expected = FRESH
                        else:
                            dropped = effect.get("dropped", [])
                            texts = effect.get("sql", {})
                            expected = [(t, n, texts.get(n, s)) for t, n, s in before if n not in dropped]
                            expected += effect.get("added", [])
                        self.assertEqual(master(home.db_path), expected)
                        if "keep" in [n for _, n, _ in before]:
                            con = sqlite3.connect(home.db_path)
                            self.assertEqual(con.execute("SELECT a, b FROM keep").fetchall(), [("x", 1), ("y", 2)])
                            con.close()
                        after = read_file(home.db_path)
                        again = Service(home=home)
                        self.addCleanup(again.stop)
                        second.append((name, home, warnings, after, again))
                finally:
                    svc.stop()

        # A second start only reads: the same warnings, and the file stays byte for byte.
        for name, home, warnings, after, svc in second:
            with self.subTest(name + ", second start"):
                try:
                    self.assert_running(svc, warnings)
                    self.assertEqual(read_file(home.db_path), after)
                finally:
                    svc.stop()

    def test_locked_file(self):
        def hold(home, script, statements, seconds=None):
            """Another process holds the file; it lets go after `seconds`, or when stdin closes."""
            build(home.db_path, script)
            code = ("import sqlite3, sys, time\n"
                    f"con = sqlite3.connect({home.db_path!r}, isolation_level=None)\n"
                    f"for s in {statements!r}: con.execute(s)\n"
                    "print('held', flush=True)\n")
            code += f"time.sleep({seconds})\n" if seconds else "sys.stdin.read()\n"
            code += "con.rollback()\n"
            p = subprocess.Popen(["python3", "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.addCleanup(lambda: (p.stdin.close(), p.wait(10), p.stdout.close()))
            self.assertEqual(p.stdout.readline(), b"held\n")
            return p

        no_status = f"CREATE TABLE command_stat ({ID}, cmd TEXT NULL);" + UV
        exclusive = self.home()
        hold(exclusive, COMPLETE, ["BEGIN EXCLUSIVE"])
        writing = self.home()
        hold(writing, no_status, ["BEGIN IMMEDIATE", "INSERT INTO user_valid (data) VALUES ('w')"])
        brief = self.home()
        hold(brief, COMPLETE, ["BEGIN EXCLUSIVE"], seconds=1)

        started = time.monotonic()
        svcs = [Service(home=h) for h in (exclusive, writing, brief)]
        try:
            for svc in svcs[:2]:
                self.assert_failed(svc, "database is locked")
                self.assertGreaterEqual(time.monotonic() - started, 4.5, "the busy timeout waited")
            # Let go within the busy timeout: the start waits and then continues.
            self.assert_running(svcs[2], [])
            self.assertEqual(master(brief.db_path), FRESH)
        finally:
            for svc in svcs:
                svc.stop()

    def test_write_protected_file(self):
        # Root writes to a mode 0444 file; an immutable file refuses even root.
        def protect(home, script):
            build(home.db_path, script)
            if subprocess.run(["chattr", "+i", home.db_path], capture_output=True).returncode != 0:
                self.skipTest("chattr +i does not work here")
            self.addCleanup(subprocess.run, ["chattr", "-i", home.db_path], capture_output=True)
            return read_file(home.db_path)

        complete = self.home()
        raw = protect(complete, COMPLETE)
        svc = Service(home=complete)
        try:
            self.assert_running(svc, [])
            self.assertEqual(read_file(complete.db_path), raw)
        finally:
            svc.stop()

        lacking = self.home()
        raw = protect(lacking, CS)
        svc = Service(home=lacking)
        try:
            self.assert_failed(svc, "attempt to write a readonly database")
            self.assertEqual(read_file(lacking.db_path), raw)
        finally:
            svc.stop()


if __name__ == "__main__":
    unittest.main()
