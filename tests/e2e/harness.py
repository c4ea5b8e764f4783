"""Starts the real service with a temporary HOME on free loopback ports and
reads what it writes: standard output, standard error, debug.log, server.db."""

import errno
import fcntl
import importlib
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("ORVANE_BIN", "")
# The Windows build, run under Wine (tests/wine/orvane-license). What Wine
# cannot do is skipped there; the README lists each skip with its reason.
ON_WINE = bool(os.environ.get("ORVANE_ON_WINE"))
# Wine has no texts for Winsock's errors and writes "Unknown error (N)".
_WINE_ERROR_TEXTS = {"Address already in use": "Unknown error (10048)"}


def error_text(text):
    """The service's text for the system error whose Linux text is `text`."""
    return _WINE_ERROR_TEXTS[text] if ON_WINE else text


def _built_with(symbol):
    try:
        with open(BIN, "rb") as f:
            return symbol in f.read()
    except OSError:
        return False


# An AddressSanitizer build: its own checks need free descriptors, so tests
# that exhaust them do not apply.
SANITIZED = _built_with(b"__asan_init")
THREAD_SANITIZED = _built_with(b"__tsan_init")
# Sanitizer builds start and answer more slowly: every wait gets longer. No
# test asserts how long anything took.
SLOWDOWN = 4 if THREAD_SANITIZED else 2 if SANITIZED else 1
# The first line of a sanitizer's report on standard error.
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                     "ERROR: ThreadSanitizer", "runtime error:")
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
BANNER_TAIL = b"*******************************************************************************\n\n"


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _bindable(port):
    """Whether a listener on every address, as the service opens it, can take `port`."""
    for family, host in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        try:
            with socket.socket(family) as s:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind((host, port))
                return True
        except OSError as e:
            if family == socket.AF_INET6 and e.errno in (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL):
                continue
            return False
    return False


_CLAIMS_DIR = os.path.join(tempfile.gettempdir(), "orvane-test-ports")
_claims = []


def _claim(port):
    """Whether this process now holds `port` against the other test processes
    of the run: a lock on a file of the port's name, held until the process
    ends, so two tests running side by side never pick the same free port."""
    os.makedirs(_CLAIMS_DIR, exist_ok=True)
    fd = os.open(os.path.join(_CLAIMS_DIR, str(port)), os.O_CREAT | os.O_RDWR, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _claims.append(fd)
    return True


def free_port():
    """A free port below the ephemeral range, so no outgoing connection of a
    test running alongside can take it before the service binds it."""
    # 10000-19999: below the ephemeral range and apart from the ports the
    # benchmark scripts pick (20000 and up).
    high = min(20000, _ephemeral_low())
    for _ in range(200):
        port = random.randrange(10000, max(high, 10001))
        if _claim(port) and _bindable(port):
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def debian_module(name):
    """The module `name`, also from where Debian's python3-* packages keep
    theirs when another interpreter runs the tests; None when it is missing."""
    for attempt in range(2):
        try:
            return importlib.import_module(name)
        except ImportError:
            if attempt == 0 and os.path.isdir("/usr/lib/python3/dist-packages"):
                sys.path.append("/usr/lib/python3/dist-packages")
    return None


def end_process(proc, timeout=10.0):
    """Ends a process this test started, by its PID: SIGTERM, then SIGKILL
    after `timeout` seconds."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout * SLOWDOWN
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


def read_file(path, default=b""):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default


class Home:
    """A temporary profile folder; Documents/Orvane is made unless asked not to."""

    def __init__(self, orvane=True, prefix="orvane-home-"):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.docs = os.path.join(self.root, "Documents")
        self.orvane = os.path.join(self.docs, "Orvane")
        self.license = os.path.join(self.orvane, "License")
        self.log_dir = os.path.join(self.license, "log")
        self.data_dir = os.path.join(self.license, "data")
        self.log_path = os.path.join(self.log_dir, "debug.log")
        self.db_path = os.path.join(self.data_dir, "server.db")
        if orvane:
            os.makedirs(self.orvane)

    def log(self):
        return read_file(self.log_path).decode("utf-8", "replace")

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Service:
    """One run of the binary. Ports default to free ones; `args` are extra flags;
    `nofile` caps the open files, soft and hard limit alike; `prefix` is a
    command that runs the binary (and becomes it)."""

    def __init__(self, home=None, args=(), http_port=None, tcp_port=None, env=None, ports=True, nofile=None,
                 prefix=()):
        self.home = home or Home()
        self.own_home = home is None
        self.http_port = http_port if http_port is not None else free_port()
        self.tcp_port = tcp_port if tcp_port is not None else free_port()
        cmd = list(prefix) + [BIN]
        if ports:
            cmd += ["--http-port", str(self.http_port), "--tcp-port", str(self.tcp_port)]
        cmd += list(args)
        # A proxy of the machine's own would take the relays' loopback calls.
        full_env = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
        full_env["HOME"] = self.home.root
        full_env.update(env or {})
        self.out_path = os.path.join(self.home.root, "stdout")
        self.err_path = os.path.join(self.home.root, "stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            limit = None
            if nofile is not None:
                def limit():
                    resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            self.proc = subprocess.Popen(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=full_env,
                                         preexec_fn=limit)

    def stdout(self):
        return read_file(self.out_path)

    def stderr(self):
        return read_file(self.err_path).decode("utf-8", "replace")

    def wait_ready(self, timeout=10.0):
        """Until the presence service takes clients (its workers are started)."""
        try:
            wait_for(lambda: "Wait For User" in self.stderr() or self.proc.poll() is not None, timeout, "start-up")
        except AssertionError:
            self.stop()
            raise
        if self.proc.poll() is not None:
            out = self.stdout().decode("utf-8", "replace")
            raise AssertionError(f"service ended with {self.proc.returncode}\nstdout: {out}\nstderr: {self.stderr()}")
        return self

    def wait_http(self, timeout=10.0):
        def up():
            try:
                socket.create_connection(("127.0.0.1", self.http_port), timeout=0.5).close()
                return True
            except OSError:
                return False
        try:
            wait_for(up, timeout, "the HTTP port")
        except AssertionError:
            self.stop()  # a class fixture that fails here gets no tearDown
            raise
        return self

    def wait_exit(self, timeout=15.0):
        return self.proc.wait(timeout * SLOWDOWN)

    def sanitizer_report(self):
        """The service's standard error from the first sanitizer report on, or None."""
        err = self.stderr()
        starts = [i for i in (err.find(marker) for marker in SANITIZER_REPORTS) if i >= 0]
        return err[min(starts):] if starts else None

    def stop(self):
        end_process(self.proc, 5 * SLOWDOWN)
        report = self.sanitizer_report()
        if self.own_home:
            self.home.cleanup()
        if report:
            raise AssertionError(f"the service wrote a sanitizer report:\n{report[:20000]}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def hosts_prefix(folder, entries, nameserver=None):
    """A command prefix (for Service's `prefix`) under which the program sees a
    hosts file of `entries`, (address, name) pairs, and takes host names from
    it alone, never from outside DNS: a mount namespace of its own, where the
    files are bound over /etc/hosts and /etc/nsswitch.conf (and, with a
    `nameserver` address, over /etc/resolv.conf, that one server asked after
    the file), gone when the program ends. None where no mount namespace can
    be made, or where nscd runs (it would look the names up itself)."""
    files = {"hosts": "".join(f"{address} {name}\n" for address, name in entries)}
    try:
        with open("/etc/nsswitch.conf") as f:
            lines = [l for l in f if not l.startswith("hosts:")]
    except OSError:
        lines = []
    files["nsswitch.conf"] = "".join(lines) + ("hosts: files dns\n" if nameserver else "hosts: files\n")
    if nameserver:
        files["resolv.conf"] = f"nameserver {nameserver}\noptions timeout:30 attempts:1\n"
    binds = []
    for name, text in files.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
        binds.append(f'mount --bind "{os.path.join(folder, name)}" /etc/{name}')
    script = " && ".join(binds) + ' && exec "$@"'
    prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh"]
    if os.path.exists("/var/run/nscd/socket"):
        return None
    try:
        if subprocess.run(prefix + ["true"], capture_output=True, timeout=10).returncode != 0:
            return None
    except (OSError, subprocess.TimeoutExpired):
        return None
    return prefix


class OwnNetwork:
    """A network namespace of the test's own, for the calling thread and every
    process it starts meanwhile: loopback up, with `addresses` (documentation
    ranges) on it. Left at the end, and gone once the processes started in it
    have ended; those must be ended before. `available` is False where no
    namespace can be made (not root, say)."""

    CLONE_NEWNET = 0x40000000

    def __init__(self, addresses=()):
        import ctypes
        self.addresses = addresses
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.home = None
        self.available = shutil.which("ip") is not None
        self.why = "the ip command (iproute2) is not installed"

    def __enter__(self):
        import ctypes
        if not self.available:
            return self
        self.home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        if self.libc.unshare(self.CLONE_NEWNET) != 0:
            os.close(self.home)
            self.home, self.available = None, False
            self.why = os.strerror(ctypes.get_errno())
            return self
        try:
            subprocess.run(["ip", "link", "set", "lo", "up"], check=True, capture_output=True, timeout=10)
            for a in self.addresses:
                subprocess.run(["ip", "addr", "add", a + ("/128" if ":" in a else "/32"), "dev", "lo", "nodad"],
                               check=True, capture_output=True, timeout=10)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.home is not None:
            back = self.libc.setns(self.home, self.CLONE_NEWNET)
            os.close(self.home)
            self.home = None
            if back != 0:
                raise OSError("cannot return to the test's own network namespace")


class ServiceTestCase(unittest.TestCase):
    """One service for every test of the class, started before the first and
    stopped after the last. `args` are its flags; with `with_stub` a support
    stub (cls.stub, set up by `prepare_stub`) is started first and the relays
    go to it, else they call a port where nothing listens."""

    args = ()
    with_stub = False

    @classmethod
    def prepare_stub(cls, stub):
        pass

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.stub = None
        if cls.with_stub:
            from support_stub import SupportStub
            cls.stub = SupportStub()
            cls.prepare_stub(cls.stub)
        support = cls.stub.base if cls.stub else f"http://127.0.0.1:{free_port()}"
        try:
            # Flags later in the line win: a class may name its own support URL.
            cls.svc = Service(args=["--support-url", support, *cls.args]).wait_ready().wait_http()
        except BaseException:
            if cls.stub:
                cls.stub.close()
            raise
        cls.port = cls.svc.http_port

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        if cls.stub:
            cls.stub.close()
        super().tearDownClass()


def connect(port, host="127.0.0.1", timeout=5.0, source=None):
    s = socket.create_connection((host, port), timeout=timeout, source_address=(source, 0) if source else None)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exactly(sock, n, timeout=5.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def service_timers(client):
    """What `ss` shows of the service's side of `client`'s connection (its
    timers among it), or None when ss is not installed."""
    port = client.getsockname()[1]
    try:
        return subprocess.run(["ss", "-tnoH", "state", "established", f"( dport = :{port} )"],
                              capture_output=True, text=True, timeout=5).stdout
    except FileNotFoundError:
        return None
