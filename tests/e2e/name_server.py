"""A slow name server on a loopback address of its own, port 53, for the
relays to a support service named by a host name, and the means to run the
service with it as its only name server.

It answers a query for an IPv4 address of one of its names with that address
after `delay` seconds (or the name's own in `delays`), any other query about
its names with no address, and a query for another name with "no such name".
It records the names asked for, and those it has answered. No query leaves the machine:
the service runs in a mount namespace of its own whose resolv.conf names this
server alone (and whose nsswitch.conf has host names looked up in /etc/hosts
and by DNS), and it does not start when these cannot be put in place.

    names = NameServer({"support.orvane.test": "127.0.0.1"}, delay=0.3)
    Service(args=[...], prefix=names.prefix())
"""

import os
import random
import shutil
import socket
import struct
import subprocess
import tempfile
import threading

_RUN = 'mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/nsswitch.conf && shift && exec "$@"'


def usable():
    """Why the service cannot be run with a name server of the test's, or None."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    if os.path.exists("/var/run/nscd/socket"):
        return "nscd runs: it would look the names up itself"
    try:
        done = subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind /etc/hosts /etc/hosts"],
                              capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"no mount namespace: {e}"
    return None if done.returncode == 0 else "no mount namespace: " + done.stderr.decode(errors="replace")


class NameServer:
    def __init__(self, names, delay=0.0, delays=None):
        self.names = {name.lower(): socket.inet_aton(addr) for name, addr in names.items()}
        self.delay = delay
        self.delays = {name.lower(): d for name, d in (delays or {}).items()}
        self.lock = threading.Lock()
        self.asked = []     # the names of the queries, in order
        self.answered = []  # the names answered, in order
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(100):
            self.address = f"127.53.{random.randrange(1, 255)}.{random.randrange(1, 255)}"
            try:
                self.sock.bind((self.address, 53))
                break
            except OSError:
                continue
        else:
            raise OSError("no free loopback address for the name server")
        self.dir = tempfile.mkdtemp(prefix="orvane-names-")
        self.resolv = os.path.join(self.dir, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write(f"nameserver {self.address}\noptions timeout:5 attempts:1\n")
        self.nsswitch = os.path.join(self.dir, "nsswitch.conf")
        with open(self.nsswitch, "w") as f:
            f.write("hosts: files dns\n")
        threading.Thread(target=self._serve, daemon=True).start()

    def prefix(self):
        """The command that runs the service with this name server alone."""
        return ["unshare", "-m", "sh", "-c", _RUN, self.resolv, self.nsswitch]

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def _serve(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            name, answer = self._answer(query)
            if answer is None:
                continue
            with self.lock:
                self.asked.append(name)
            timer = threading.Timer(self.delays.get(name, self.delay), self._send, (name, answer, peer))
            timer.daemon = True
            timer.start()

    def _send(self, name, answer, peer):
        try:
            self.sock.sendto(answer, peer)
        except OSError:
            return
        with self.lock:
            self.answered.append(name)

    def _answer(self, query):
        """The name asked for and the answer to send."""
        if len(query) < 12:
            return None, None
        labels, at = [], 12
        while at < len(query) and query[at] != 0:
            n = query[at]
            labels.append(query[at + 1:at + 1 + n].decode("ascii", "replace"))
            at += 1 + n
        at += 1
        if at + 4 > len(query):
            return None, None
        qtype = struct.unpack("!H", query[at:at + 2])[0]
        question = query[12:at + 4]
        name = ".".join(labels).lower()
        address = self.names.get(name)
        rd = query[2] & 0x01
        flags = 0x8080 | (rd << 8) | (0 if address is not None else 3)  # a reply; NXDOMAIN for others
        records = b""
        if address is not None and qtype == 1:
            # The name, by a pointer to the question; A, IN, a TTL of 60 s.
            records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + address
        head = query[:2] + struct.pack("!HHHHH", flags, 1, 1 if records else 0, 0, 0)
        return name, head + question + records
