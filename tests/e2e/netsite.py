"""A site network in network namespaces of its own, for the end-to-end tests:

    client hosts c0 .. cN-1 ── bridge "lan" ── server host (the service)
                                                 │ tap "sup" ─ hub ─ wirefilter ─ tap "eth0": support host
                                                 │ veth "prx" ──────────────────── veth "eth0": proxy host

Addresses, from the documentation ranges only:
    LAN       192.0.2.0/24 and 2001:db8:1::/64: the server .1 and ::1; client i
              192.0.2.(10+i) and 2001:db8:1:0:(i+1)::(i+1), in hex
    support   198.51.100.0/26: the server .1, the support host .2
    proxy     198.51.100.64/26: the server .65, the proxy host .66
The server host forwards between the proxy host and the support host.

The link to the support host passes through a VDE hub and `wirefilter`, whose
delay and loss a test sets while the link runs (this kernel has no netem);
drops and partitions are nftables rules. Sockets of a host are made by a
thread of the test while it is inside that host's namespace (`inside`);
programs run there under `ip netns exec`.

Every name begins with "ovs<pid>x<n>-", the PID of the process that made the
site: `close` removes every namespace, process and file of it, also after a
failure, and a new site first removes what a site of an ended process left.

Run as a program, it holds one site until TERM or INT (for the benchmarks):
    python3 netsite.py --clients 0 --delay-ms 25
prints "srv=NAME sup=NAME prx=NAME support=198.51.100.2" once the site is up,
and removes it when stopped.
"""

import contextlib
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from harness import ON_WINE, Service, end_process, read_file, wait_for

SERVER_V4 = "192.0.2.1"
SERVER_V6 = "2001:db8:1::1"
SERVER_ON_SUPPORT_LINK = "198.51.100.1"
SUPPORT = "198.51.100.2"
SERVER_ON_PROXY_LINK = "198.51.100.65"
PROXY = "198.51.100.66"

_NAME = re.compile(r"^ovs(\d+)x\d+-")
_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_live = set()
_count = 0
_count_lock = threading.Lock()


def client_v4(i):
    return f"192.0.2.{10 + i}"


def client_v6(i):
    return f"2001:db8:1:0:{i + 1:x}::{i + 1:x}"


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


@contextlib.contextmanager
def inside(namespace):
    """The calling thread in network namespace `namespace` (None: where it is);
    a socket made meanwhile belongs to that namespace for its life."""
    if namespace is None:
        yield
        return
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        there = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
        try:
            _setns(there)
        finally:
            os.close(there)
        try:
            yield
        finally:
            _setns(own)
    finally:
        os.close(own)


def _run(cmd, stdin=None, check=True):
    r = subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=60)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {(r.stderr or r.stdout).strip()}")
    return r


def _pid_alive(pid):
    """Whether process `pid` runs (a zombie, killed but not yet reaped, does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def _namespaces():
    try:
        return sorted(os.listdir("/run/netns"))
    except FileNotFoundError:
        return []


def _remove_namespace(name):
    """Ends what still runs in namespace `name` (only the site's own programs
    run there), then removes it."""
    for _ in range(50):
        pids = [int(p) for p in _run(["ip", "netns", "pids", name], check=False).stdout.split()]
        if not pids:
            break
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.05)
    _run(["ip", "netns", "del", name], check=False)


def sweep():
    """Removes the namespaces and folders of sites whose process has ended."""
    for name in _namespaces():
        m = _NAME.match(name)
        if m and not _pid_alive(int(m.group(1))):
            _remove_namespace(name)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = _NAME.match(name)
        if m and not _pid_alive(int(m.group(1))):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)


def unavailable():
    """Why no site can be made here, in one line, or None."""
    for tool in ("ip", "nft", "vde_switch", "wirefilter"):
        if shutil.which(tool) is None:
            return f"site network: {tool} is not installed (scripts/setup installs it)"
    if os.geteuid() != 0:
        return "site network: network namespaces need root (CAP_NET_ADMIN)"
    probe = f"ovs{os.getpid()}x0-probe"
    r = _run(["ip", "netns", "add", probe], check=False)
    if r.returncode != 0:
        return f"site network: cannot make a network namespace ({r.stderr.strip()})"
    _run(["ip", "netns", "del", probe], check=False)
    return None


def _on_sigterm(signum, frame):
    for site in list(_live):
        site.close()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


class _Wirefilter:
    """The management console of the wirefilter on the support link."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(5)
        self.sock.connect(path)
        self._until_prompt()

    def _until_prompt(self):
        data = b""
        while not data.endswith(b"$ "):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("wirefilter closed its console")
            data += chunk
        return data.decode()

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        reply = self._until_prompt()
        if "1000 Success" not in reply:
            raise RuntimeError(f"wirefilter: {text}: {reply.strip()}")

    def close(self):
        self.sock.close()


class Site:
    """A server host, `clients` client hosts on a bridge with it, a support
    host behind a link with settable delay, loss and state, and a proxy host."""

    def __init__(self, clients=2):
        global _count
        sweep()
        with _count_lock:
            _count += 1
            self.tag = f"ovs{os.getpid()}x{_count}"
        self.dir = tempfile.mkdtemp(prefix=self.tag + "-")
        self.srv = f"{self.tag}-srv"
        self.sup = f"{self.tag}-sup"
        self.prx = f"{self.tag}-prx"
        self.clients = [f"{self.tag}-c{i}" for i in range(clients)]
        self._procs = []       # (name, Popen) of the programs the site runs
        self._stubs = []
        self._services = []
        self._wirefilter = None
        self._closed = False
        self.wine_prefix = os.path.join(self.dir, "wine") if ON_WINE else None
        _live.add(self)
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
            signal.signal(signal.SIGTERM, _on_sigterm)
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    # --- building -------------------------------------------------------

    def _build(self):
        hosts = [self.srv, self.sup, self.prx] + self.clients
        _run(["ip", "-batch", "-"], stdin="".join(f"netns add {h}\n" for h in hosts))
        for h in hosts:
            _run(["ip", "-n", h, "link", "set", "lo", "up"])
        lines = [
            "link add lan type bridge stp_state 0 forward_delay 0",
            f"addr add {SERVER_V4}/24 dev lan",
            f"addr add {SERVER_V6}/64 dev lan nodad",
            "link set lan up",
            f"link add prx type veth peer name eth0 netns {self.prx}",
            f"addr add {SERVER_ON_PROXY_LINK}/26 dev prx",
            "link set prx up",
        ]
        for i, c in enumerate(self.clients):
            lines += [f"link add p{i} type veth peer name eth0 netns {c}", f"link set p{i} master lan up"]
        _run(["ip", "-n", self.srv, "-batch", "-"], stdin="\n".join(lines) + "\n")
        self._sysctl(self.srv, "ipv4/ip_forward", "1")
        _run(["ip", "-n", self.prx, "-batch", "-"], stdin=(
            f"addr add {PROXY}/26 dev eth0\nlink set eth0 up\nroute add default via {SERVER_ON_PROXY_LINK}\n"))
        for i in range(len(self.clients)):
            self._configure_client(i)
        self._build_support_link()
        # The first packets to a neighbour wait for its address resolution in
        # a short queue: a burst of a thousand connections would lose SYNs
        # there. One refused connection resolves each link both ways.
        for host, peer in ((self.srv, SUPPORT), (self.srv, PROXY), (self.prx, SUPPORT)):
            with inside(host), contextlib.suppress(OSError):
                socket.create_connection((peer, 9), timeout=5).close()

    def _sysctl(self, host, key, value):
        with inside(host), open(f"/proc/sys/net/{key}", "w") as f:
            f.write(value)

    def _configure_client(self, i):
        # Idempotent, so a link that went down (and lost its routes and IPv6
        # address with it) comes back whole.
        _run(["ip", "-n", self.clients[i], "-batch", "-"], stdin=(
            f"addr replace {client_v4(i)}/24 dev eth0\n"
            f"addr replace {client_v6(i)}/64 dev eth0 nodad\n"
            "link set eth0 up\n"
            f"route replace default via {SERVER_V4}\n"
            f"route replace default via {SERVER_V6}\n"))

    def _build_support_link(self):
        hub = os.path.join(self.dir, "hub")
        self._start("vde_switch", self.srv, ["vde_switch", "--hub", "--tap", "sup", "--sock", hub])
        wait_for(lambda: os.path.exists(os.path.join(hub, "ctl")), 10, "the hub on the support link")
        console = os.path.join(self.dir, "wirefilter")
        self._start("wirefilter", self.sup, ["wirefilter", "-v", f"{hub}:tap://eth0", "-M", console])
        wait_for(lambda: os.path.exists(console), 10, "the wirefilter on the support link")
        self._wirefilter = _Wirefilter(console)
        _run(["ip", "-n", self.srv, "-batch", "-"], stdin=(
            f"addr add {SERVER_ON_SUPPORT_LINK}/26 dev sup\nlink set sup up\n"))
        _run(["ip", "-n", self.sup, "-batch", "-"], stdin=(
            f"addr add {SUPPORT}/26 dev eth0\nlink set eth0 up\nroute add default via {SERVER_ON_SUPPORT_LINK}\n"))

    def _start(self, name, host, cmd, **kw):
        # Standard input stays open: the VDE tools end at its end.
        log = open(os.path.join(self.dir, name + ".log"), "ab")
        try:
            proc = subprocess.Popen(["ip", "netns", "exec", host] + cmd, stdin=subprocess.PIPE, stdout=log,
                                    stderr=subprocess.STDOUT, **kw)
        finally:
            log.close()
        self._procs.append((name, proc))
        return proc

    # --- what the tests do ----------------------------------------------

    def set_support_link(self, delay_ms=0, jitter_ms=0, loss=0.0):
        """Each way of the support link: `delay_ms` (± `jitter_ms`, in order)
        and `loss` per cent of the packets lost."""
        self._wirefilter.command(f"delay {delay_ms}+{jitter_ms}" if jitter_ms else f"delay {delay_ms}")
        self._wirefilter.command(f"loss {loss}")

    def cut_support_link(self):
        """Nothing crosses the support link either way from now: a SYN gets no
        answer, a connection neither data nor a reset."""
        self._nft(self.srv, "add table inet ovs_cut\n"
                  "add chain inet ovs_cut through { type filter hook forward priority -10; }\n"
                  "add chain inet ovs_cut arriving { type filter hook input priority -10; }\n"
                  "add chain inet ovs_cut leaving { type filter hook output priority -10; }\n"
                  "add rule inet ovs_cut through iifname sup drop\n"
                  "add rule inet ovs_cut through oifname sup drop\n"
                  "add rule inet ovs_cut arriving iifname sup drop\n"
                  "add rule inet ovs_cut leaving oifname sup drop\n")

    def mend_support_link(self):
        self._nft(self.srv, "delete table inet ovs_cut\n", check=False)

    def block_direct_support(self):
        """The server host's own packets to the support host are dropped;
        what it forwards for the proxy host passes."""
        self._nft(self.srv, "add table inet ovs_direct\n"
                  "add chain inet ovs_direct leaving { type filter hook output priority -10; }\n"
                  f"add rule inet ovs_direct leaving ip daddr {SUPPORT} drop\n")

    def unblock_direct_support(self):
        self._nft(self.srv, "delete table inet ovs_direct\n", check=False)

    def unplug(self, i):
        """Client i's link goes down: its packets go nowhere, nothing reaches it."""
        _run(["ip", "-n", self.clients[i], "link", "set", "eth0", "down"])

    def isolate(self, i):
        """Client i drops every packet it would send or receive."""
        self._nft(self.clients[i], "add table inet ovs_gone\n"
                  "add chain inet ovs_gone arriving { type filter hook input priority -10; policy drop; }\n"
                  "add chain inet ovs_gone leaving { type filter hook output priority -10; policy drop; }\n")

    def rejoin(self, i):
        """Client i back on the LAN after `unplug` or `isolate`."""
        self._nft(self.clients[i], "delete table inet ovs_gone\n", check=False)
        self._configure_client(i)

    def _nft(self, host, script, check=True):
        _run(["ip", "netns", "exec", host, "nft", "-f", "-"], stdin=script, check=check)

    def connect(self, i, port, v6=False, timeout=5.0):
        """A TCP connection from client i to the server host's `port`."""
        with inside(self.clients[i]):
            s = socket.create_connection((SERVER_V6 if v6 else SERVER_V4, port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def support_stub(self):
        """A support stub listening on the support host."""
        from support_stub import SupportStub
        with inside(self.sup):
            stub = SupportStub(host=SUPPORT)
        self._stubs.append(stub)
        return stub

    def start_proxy(self, port, allow=f"{SERVER_ON_PROXY_LINK}/32"):
        """tinyproxy on the proxy host's `port`, serving the addresses `allow`."""
        conf = os.path.join(self.dir, f"tinyproxy-{port}.conf")
        log = os.path.join(self.dir, f"tinyproxy-{port}.log")
        with open(conf, "w") as f:
            f.write(f'Port {port}\nListen {PROXY}\nTimeout 30\nMaxClients 400\nAllow {allow}\n'
                    f'LogFile "{log}"\nLogLevel Connect\nDisableViaHeader Yes\n')
        proc = self._start(f"tinyproxy-{port}", self.prx, ["tinyproxy", "-d", "-c", conf])

        def up():
            if proc.poll() is not None:
                raise AssertionError(f"tinyproxy ended: {read_file(log).decode('utf-8', 'replace')}")
            try:
                with inside(self.srv):
                    socket.create_connection((PROXY, port), timeout=0.5).close()
                return True
            except OSError:
                return False
        wait_for(up, 10, "tinyproxy")
        return log

    def stop_proxy(self, port):
        for name, proc in self._procs:
            if name == f"tinyproxy-{port}":
                end_process(proc, 5)

    def service(self, args=(), env=None):
        """The service on the server host, ready for clients and HTTP."""
        env = dict(env or {})
        if self.wine_prefix:
            self._boot_wine()
            env["ORVANE_WINEPREFIX"] = self.wine_prefix
        svc = Service(args=args, env=env, prefix=["ip", "netns", "exec", self.srv])
        self._services.append(svc)
        with inside(self.srv):
            svc.wait_ready(30 if ON_WINE else 10)
            svc.wait_http()
        return svc

    def _boot_wine(self):
        # Wine makes its sockets in its server process, so that server has to
        # run on the server host: a prefix of the site's own, its server
        # started there and kept until the site closes.
        if os.path.exists(os.path.join(self.wine_prefix, ".ready")):
            return
        run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "wine-run")
        env = dict(os.environ, ORVANE_WINEPREFIX=self.wine_prefix)
        subprocess.run(["ip", "netns", "exec", self.srv, run, "wineboot"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300, check=True)
        wenv = dict(os.environ, WINEPREFIX=self.wine_prefix, HOME=os.path.join(self.wine_prefix, "home"))
        subprocess.run(["wineserver", "--wait"], env=wenv, timeout=60)
        self._start("wineserver", self.srv, ["env", f"WINEPREFIX={self.wine_prefix}",
                                             f"HOME={os.path.join(self.wine_prefix, 'home')}",
                                             "wineserver", "--persistent", "--foreground"])

    # --- the end ---------------------------------------------------------

    def close(self):
        if self._closed:
            return
        self._closed = True
        _live.discard(self)
        errors = []
        for svc in self._services:
            try:
                svc.stop()
            except AssertionError as e:  # a sanitizer report: told once all is gone
                errors.append(e)
        for stub in self._stubs:
            stub.close()
        if self._wirefilter:
            self._wirefilter.close()
        if self.wine_prefix:
            # Every socket of the .exe lives in the wineserver: when it has
            # failed, that is why the tests did.
            said = read_file(os.path.join(self.dir, "wineserver.log")).decode("utf-8", "replace").strip()
            if said:
                print(f"netsite: the wineserver said: {said[-500:]}", file=sys.stderr)
            wenv = dict(os.environ, WINEPREFIX=self.wine_prefix, HOME=os.path.join(self.wine_prefix, "home"))
            with contextlib.suppress(OSError, subprocess.SubprocessError):
                subprocess.run(["wineserver", "--kill"], env=wenv, timeout=30, capture_output=True)
        for _, proc in reversed(self._procs):
            with contextlib.suppress(OSError):
                proc.stdin.close()
            end_process(proc, 5)
        for name in [self.srv, self.sup, self.prx] + self.clients:
            if name in _namespaces():
                _remove_namespace(name)
        shutil.rmtree(self.dir, ignore_errors=True)
        if errors:
            raise errors[0]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    import argparse
    parser = argparse.ArgumentParser(description="Holds a site network until TERM or INT.")
    parser.add_argument("--clients", type=int, default=0)
    parser.add_argument("--delay-ms", type=int, default=0, help="each way of the support link")
    parser.add_argument("--jitter-ms", type=int, default=0)
    parser.add_argument("--loss", type=float, default=0.0)
    a = parser.parse_args()
    why = unavailable()
    if why:
        print(why, file=sys.stderr)
        return 2
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    with Site(clients=a.clients) as site:
        site.set_support_link(a.delay_ms, a.jitter_ms, a.loss)
        print(f"srv={site.srv} sup={site.sup} prx={site.prx} support={SUPPORT}", flush=True)
        while not stop.wait(0.2):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
