// orvane-loadgen: the load generator of the benchmarks, over loopback (also
// the loopback of a site network's server host, for the relays across a link).
//
//   orvane-loadgen pingpong --port P --conns C --size S [--secs D] [--warmup W]
//                           [--msgs M] [--threads T]
//       Closed-loop echo: every connection sends S bytes, waits until all S
//       have come back (each byte compared), and sends the next message.
//       Counts the round trips that end inside the measured window (after W
//       seconds, for D seconds; or exactly M per connection with --msgs).
//   orvane-loadgen idle --port P --conns N --pid SERVER_PID [--hold H]
//       Opens N connections, echoes one byte on each, holds them all for H
//       seconds, and reads the server's Rss from /proc/PID/smaps_rollup
//       before connecting and after the hold.
//   orvane-loadgen churn --port P --conns C [--secs D] [--warmup W] [--size S]
//       C loops, each: connect, echo S bytes (checked), close; again.
//       Sessions per second over the measured window.
//   orvane-loadgen stub --port P [--delay-ms 100] [--reply ok] [--host 127.0.0.1]
//                       [--arrivals 1]
//       An HTTP/1.1 server that answers every request with the reply text
//       after the delay, keeping connections open. Runs until TERM or INT.
//       It listens on --host (an IPv4 address: a support host of a site
//       network in the benchmarks that cross a link). With --arrivals 1, once
//       half a second passes with no request after a burst of them, it
//       prints on stderr when they arrived, in ms after the first.
//   orvane-loadgen relay --http-port P --tcp-port T [--relays 1000]
//                        [--path /mardocmdstat/] [--echo-conns 64] [--quiet 1]
//       Echo ping-pong on 64 presence connections; after QUIET seconds sends
//       RELAYS HTTP requests at once and waits for every answer. Reports the
//       time until all were answered and the echo p99 before and during, and
//       how long opening the RELAYS connections took (connect_ms): every
//       connect is issued before the first request is sent.
//   orvane-loadgen startup --port P [--cpus LIST] [--out FILE] [--settle 1]
//                          -- PROGRAM ARGS...
//       Starts PROGRAM (pinned to the CPU list, e.g. 0,1 or 0-3, its output
//       to FILE), connects to P in a tight loop until one byte sent is
//       echoed, and reports the time from just before the exec to that echo
//       and to the first accepted connect, and the program's VmRSS (and
//       exact Rss) then and SETTLE seconds later; then stops it (TERM, KILL
//       after 5 s). The program stays in this process's group meanwhile.
//
// Every wait is bounded (--timeout, default 60 s). Output: one line of
// key=value pairs on standard output; diagnostics on standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace {

double now_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "orvane-loadgen: %s\n", why.c_str());
  std::exit(2);
}

// --- options ---------------------------------------------------------------

struct Options {
  std::map<std::string, std::string> kv;
  std::vector<std::string> rest;  // the words after "--"
  std::string get(const std::string& k, const std::string& def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : it->second;
  }
  long num(const std::string& k, long def) const { return std::stol(get(k, std::to_string(def))); }
  double real(const std::string& k, double def) const {
    auto it = kv.find(k);
    return it == kv.end() ? def : std::stod(it->second);
  }
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      o.rest.assign(argv + i + 1, argv + argc);
      break;
    }
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) fail("bad argument " + a);
    o.kv[a.substr(2)] = argv[++i];
  }
  return o;
}

// --- latency histogram -----------------------------------------------------
// Log-linear buckets over nanoseconds: 64 sub-buckets per power of two
// (width under 1.6 %), merged across threads after the run.

struct Histogram {
  static constexpr int kSub = 64;
  std::vector<std::uint64_t> b = std::vector<std::uint64_t>(64 * kSub, 0);
  std::uint64_t n = 0;

  static int index(std::uint64_t ns) {
    if (ns < kSub) return static_cast<int>(ns);
    int msb = 63 - __builtin_clzll(ns);
    int shift = msb - 6;
    return (shift + 1) * kSub + static_cast<int>((ns >> shift) & (kSub - 1));
  }
  static double value(int i) {  // the middle of bucket i, in ns
    if (i < kSub) return i;
    int shift = i / kSub - 1;
    double low = static_cast<double>((std::uint64_t(kSub) + std::uint64_t(i % kSub)) << shift);
    return low + static_cast<double>(std::uint64_t(1) << shift) / 2;
  }
  void add(double seconds) {
    auto ns = static_cast<std::uint64_t>(std::max(0.0, seconds) * 1e9);
    ++b[static_cast<std::size_t>(index(ns))];
    ++n;
  }
  void merge(const Histogram& o) {
    for (std::size_t i = 0; i < b.size(); ++i) b[i] += o.b[i];
    n += o.n;
  }
  double quantile_us(double q) const {
    if (n == 0) return 0;
    auto want = static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(n)));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
      seen += b[i];
      if (seen >= want && b[i]) return value(static_cast<int>(i)) / 1000.0;
    }
    return value(static_cast<int>(b.size()) - 1) / 1000.0;
  }
};

// --- sockets ---------------------------------------------------------------

int g_nsrc = 1;  // source addresses 127.0.0.1 .. 127.0.0.g_nsrc

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(0x7f000001U);
  return a;
}

int open_conn(int port, long serial, bool nodelay = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (nodelay) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (g_nsrc > 1) {
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000001U + static_cast<std::uint32_t>(serial % g_nsrc));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in dst = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void close_rst(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void raise_nofile() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

unsigned load_threads(long conns, long cap) {
  long cpus = static_cast<long>(std::thread::hardware_concurrency());
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  return static_cast<unsigned>(std::max(1L, std::min({conns, cpus, cap})));
}

std::uint8_t pattern(long conn, long seq, long i) { return static_cast<std::uint8_t>(conn * 131 + seq * 7 + i); }

// --- echo connections (pingpong, idle, relay's echo side) -------------------

struct EchoConn {
  int fd = -1;
  long id = 0;
  long seq = 0;        // messages sent
  long got = 0;        // bytes of the current echo received
  long sent = 0;       // bytes of the current message sent
  long done = 0;       // round trips completed
  double t_send = 0;
  bool proven = false; // its first one-byte echo came back
  bool dead = false;
};

// One thread's share of echo connections, driven by its own epoll set.
struct EchoWorker {
  int port = 0;
  long size = 64;
  long msgs = 0;  // > 0: exactly this many round trips per connection
  std::vector<EchoConn> conns;
  int ep = -1;
  long errors = 0;
  long proven = 0;
  Histogram hist;
  long counted = 0;
  double win_lo = 0, win_hi = 0;  // round trips ending inside are counted
  std::vector<std::pair<double, float>>* samples = nullptr;  // (end, latency) when set
  const std::atomic<double>* end_at = nullptr;               // a moving end, when set
  std::vector<std::uint8_t> out, in;

  void kill(EchoConn& c) {
    if (c.dead) return;
    c.dead = true;
    ++errors;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
  }

  void send_msg(EchoConn& c, long len) {
    for (long i = c.sent; i < len; ++i) out[static_cast<std::size_t>(i)] = pattern(c.id, c.seq, i);
    while (c.sent < len) {
      ssize_t n = ::send(c.fd, out.data() + c.sent, static_cast<std::size_t>(len - c.sent), MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += n;
      } else if (n < 0 && errno == EAGAIN) {
        epoll_event ev{EPOLLIN | EPOLLOUT, {.u64 = static_cast<std::uint64_t>(&c - conns.data())}};
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        return;
      } else {
        kill(c);
        return;
      }
    }
  }

  void start_msg(EchoConn& c, long len) {
    c.got = 0;
    c.sent = 0;
    c.t_send = now_s();
    send_msg(c, len);
  }

  // Opens every connection, at most 256 handshakes in flight, and waits
  // for each one's first byte to come back.
  void connect_all(double deadline) {
    ep = ::epoll_create1(EPOLL_CLOEXEC);
    out.assign(static_cast<std::size_t>(std::max(size, 1L)), 0);
    in.assign(65536, 0);
    std::size_t next = 0, inflight = 0;
    std::vector<epoll_event> evs(512);
    while (proven + errors < static_cast<long>(conns.size())) {
      while (next < conns.size() && inflight < 256) {
        EchoConn& c = conns[next];
        c.fd = open_conn(port, c.id);
        if (c.fd < 0) {
          c.dead = true;
          ++errors;
        } else {
          epoll_event ev{EPOLLOUT, {.u64 = next}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
          ++inflight;
        }
        ++next;
      }
      if (now_s() > deadline || g_stop) fail("connecting timed out");
      int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
      for (int j = 0; j < k; ++j) {
        EchoConn& c = conns[evs[static_cast<std::size_t>(j)].data.u64];
        if (c.dead) continue;
        if (!c.proven && c.sent == 0) {  // handshake done?
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err) { kill(c); --inflight; continue; }
          std::uint8_t b = pattern(c.id, 0, 0);
          if (::send(c.fd, &b, 1, MSG_NOSIGNAL) != 1) { kill(c); --inflight; continue; }
          c.sent = 1;
          epoll_event ev{EPOLLIN, {.u64 = evs[static_cast<std::size_t>(j)].data.u64}};
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          continue;
        }
        std::uint8_t b = 0;
        ssize_t n = ::recv(c.fd, &b, 1, 0);
        if (n == 1 && b == pattern(c.id, 0, 0)) {
          c.proven = true;
          c.sent = 0;
          c.seq = 1;
          ++proven;
          --inflight;
        } else if (n == 0 || (n < 0 && errno != EAGAIN) || n == 1) {
          kill(c);
          --inflight;
        }
      }
    }
  }

  // Ping-pong until `until` (or until every connection did `msgs`).
  void run(double until) {
    std::vector<epoll_event> evs(512);
    long finished = 0;
    for (auto& c : conns) if (!c.dead) start_msg(c, size);
    while (!g_stop) {
      double t = now_s();
      if (end_at && t >= end_at->load()) break;
      if (msgs == 0 && t >= until) break;
      if (msgs > 0 && finished + errors >= static_cast<long>(conns.size())) break;
      if (msgs > 0 && t >= until) fail("count mode timed out");
      int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
      for (int j = 0; j < k; ++j) {
        EchoConn& c = conns[evs[static_cast<std::size_t>(j)].data.u64];
        if (c.dead) continue;
        if (evs[static_cast<std::size_t>(j)].events & EPOLLOUT) {
          epoll_event ev{EPOLLIN, {.u64 = evs[static_cast<std::size_t>(j)].data.u64}};
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          send_msg(c, size);
          if (c.dead) continue;
        }
        for (;;) {
          ssize_t n = ::recv(c.fd, in.data(), in.size(), 0);
          if (n == 0 || (n < 0 && errno != EAGAIN)) { kill(c); break; }
          if (n < 0) break;
          if (c.got + n > size) { kill(c); break; }
          for (ssize_t i = 0; i < n; ++i) {
            if (in[static_cast<std::size_t>(i)] != pattern(c.id, c.seq, c.got + i)) { kill(c); break; }
          }
          if (c.dead) break;
          c.got += n;
          if (c.got == size) {
            double end = now_s();
            double lat = end - c.t_send;
            if (samples) samples->emplace_back(end, static_cast<float>(lat));
            if (msgs > 0 || (end >= win_lo && end < win_hi)) {
              hist.add(lat);
              ++counted;
            }
            ++c.done;
            ++c.seq;
            if (msgs > 0 && c.done >= msgs) { ++finished; break; }
            start_msg(c, size);
            break;
          }
        }
      }
    }
  }

  void close_all(bool rst) {
    for (auto& c : conns) {
      if (c.fd < 0) continue;
      if (rst) close_rst(c.fd); else ::close(c.fd);
      c.fd = -1;
    }
    if (ep >= 0) ::close(ep);
  }
};

std::vector<EchoWorker> make_workers(int port, long conns, long size, unsigned threads) {
  std::vector<EchoWorker> ws(threads);
  for (unsigned t = 0; t < threads; ++t) {
    ws[t].port = port;
    ws[t].size = size;
  }
  for (long i = 0; i < conns; ++i) {
    EchoConn c;
    c.id = i;
    ws[static_cast<std::size_t>(i) % threads].conns.push_back(c);
  }
  return ws;
}

long rss_kb(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long v = 0;
  while (f >> key) {
    if (key == "Rss:") { f >> v; return v; }
    std::string rest;
    std::getline(f, rest);
  }
  return -1;
}

// Runs fn(i) for each worker on a thread of its own and joins them.
template <class F>
void on_threads(std::size_t n, F fn) {
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < n; ++i) ts.emplace_back([&fn, i] { fn(i); });
  for (auto& t : ts) t.join();
}

int cmd_pingpong(const Options& o) {
  int port = static_cast<int>(o.num("port", 0));
  long conns = o.num("conns", 1), size = o.num("size", 64), msgs = o.num("msgs", 0);
  double secs = o.real("secs", 5), warmup = o.real("warmup", 1), timeout = o.real("timeout", 60);
  if (size < 1 || conns < 1 || port <= 0) fail("pingpong needs --port, --conns >= 1, --size >= 1");
  auto ws = make_workers(port, conns, size, load_threads(conns, o.num("threads", 8)));
  double deadline = now_s() + timeout;
  on_threads(ws.size(), [&](std::size_t i) { ws[i].connect_all(deadline); });
  long proven = 0, errors = 0;
  for (auto& w : ws) proven += w.proven, errors += w.errors;
  double t0 = now_s();
  for (auto& w : ws) {
    w.msgs = msgs;
    w.win_lo = t0 + warmup;
    w.win_hi = t0 + warmup + secs;
  }
  double until = msgs > 0 ? t0 + timeout : t0 + warmup + secs;
  on_threads(ws.size(), [&](std::size_t i) { ws[i].run(until); });
  double elapsed = msgs > 0 ? now_s() - t0 : secs;
  Histogram h;
  long count = 0;
  errors = 0;
  for (auto& w : ws) {
    h.merge(w.hist);
    count += w.counted;
    errors += w.errors;
    w.close_all(false);
  }
  std::printf("mode=pingpong conns=%ld size=%ld established=%ld rt_per_s=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f "
              "round_trips=%ld errors=%ld\n",
              conns, size, proven, static_cast<double>(count) / elapsed, h.quantile_us(0.5), h.quantile_us(0.99),
              h.quantile_us(0.999), count, errors);
  return errors ? 1 : 0;
}

int cmd_idle(const Options& o) {
  int port = static_cast<int>(o.num("port", 0));
  long conns = o.num("conns", 1000), pid = o.num("pid", 0);
  double hold = o.real("hold", 2), timeout = o.real("timeout", 120);
  if (pid <= 0 || port <= 0) fail("idle needs --port and --pid");
  long before = rss_kb(pid);
  auto ws = make_workers(port, conns, 1, load_threads(conns, o.num("threads", 8)));
  double t0 = now_s();
  on_threads(ws.size(), [&](std::size_t i) { ws[i].connect_all(t0 + timeout); });
  double t_open = now_s() - t0;
  {
    long up = 0;
    for (auto& w : ws) up += w.proven;
    std::fprintf(stderr, "idle: established %ld\n", up);
    std::fflush(stderr);
  }
  long proven = 0, errors = 0;
  for (auto& w : ws) proven += w.proven, errors += w.errors;
  double end = now_s() + hold;
  while (now_s() < end && !g_stop) ::usleep(20000);
  long after = rss_kb(pid);
  // A connection the service dropped during the hold reads end-of-file now.
  long dropped = 0;
  for (auto& w : ws) {
    for (auto& c : w.conns) {
      if (c.dead || c.fd < 0) continue;
      char b;
      ssize_t n = ::recv(c.fd, &b, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) ++dropped;
    }
    w.close_all(true);  // reset: no TIME_WAIT left for the next run
  }
  double per = proven > 0 ? static_cast<double>(after - before) * 1024.0 / static_cast<double>(proven) : 0;
  std::printf("mode=idle conns=%ld established=%ld rss_before_kb=%ld rss_after_kb=%ld rss_per_session_b=%.0f "
              "rss_after_per_session_b=%.0f open_s=%.2f dropped=%ld errors=%ld\n",
              conns, proven, before, after, per,
              proven > 0 ? static_cast<double>(after) * 1024.0 / static_cast<double>(proven) : 0.0, t_open, dropped,
              errors);
  return (errors || dropped || proven != conns) ? 1 : 0;
}

// --- churn -----------------------------------------------------------------

int cmd_churn(const Options& o) {
  int port = static_cast<int>(o.num("port", 0));
  long conns = o.num("conns", 64), size = o.num("size", 64);
  double secs = o.real("secs", 5), warmup = o.real("warmup", 1);
  if (port <= 0 || size < 1) fail("churn needs --port");
  unsigned threads = load_threads(conns, o.num("threads", 8));
  struct Result { long count = 0, errors = 0; Histogram h; };
  std::vector<Result> res(threads);
  double t0 = now_s(), lo = t0 + warmup, hi = lo + secs;
  std::atomic<long> serial{0};
  on_threads(threads, [&](std::size_t ti) {
    struct Slot { int fd = -1; long id = 0; long sent = 0, got = 0; bool connected = false; double t = 0; };
    long mine = conns / threads + (static_cast<long>(ti) < conns % threads ? 1 : 0);
    std::vector<Slot> slots(static_cast<std::size_t>(mine));
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(size)), in(65536);
    Result& r = res[ti];
    auto begin = [&](std::size_t k) {
      for (int tries = 0; tries < 100; ++tries) {
        Slot& s = slots[k];
        s.id = serial.fetch_add(1);
        s.sent = s.got = 0;
        s.connected = false;
        s.t = now_s();
        s.fd = open_conn(port, s.id);
        if (s.fd >= 0) {
          epoll_event ev{EPOLLOUT, {.u64 = k}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
          return;
        }
        ++r.errors;
      }
      fail("cannot open connections");
    };
    auto finish = [&](std::size_t k, bool ok) {
      Slot& s = slots[k];
      ::epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
      ::close(s.fd);
      double end = now_s();
      if (!ok) ++r.errors;
      else if (end >= lo && end < hi) { ++r.count; r.h.add(end - s.t); }
      begin(k);
    };
    for (std::size_t k = 0; k < slots.size(); ++k) begin(k);
    std::vector<epoll_event> evs(256);
    while (now_s() < hi && !g_stop) {
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
      for (int j = 0; j < n; ++j) {
        std::size_t k = evs[static_cast<std::size_t>(j)].data.u64;
        Slot& s = slots[k];
        if (!s.connected) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err) { finish(k, false); continue; }
          s.connected = true;
          for (long i = 0; i < size; ++i) buf[static_cast<std::size_t>(i)] = pattern(s.id, 1, i);
          ssize_t w = ::send(s.fd, buf.data(), buf.size(), MSG_NOSIGNAL);
          if (w != size) { finish(k, false); continue; }
          epoll_event ev{EPOLLIN, {.u64 = k}};
          ::epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
          continue;
        }
        ssize_t got = ::recv(s.fd, in.data(), in.size(), 0);
        if (got < 0 && errno == EAGAIN) continue;
        if (got <= 0 || s.got + got > size) { finish(k, false); continue; }
        bool good = true;
        for (ssize_t i = 0; i < got; ++i) good = good && in[static_cast<std::size_t>(i)] == pattern(s.id, 1, s.got + i);
        if (!good) { finish(k, false); continue; }
        s.got += got;
        if (s.got == size) finish(k, true);
      }
    }
    for (auto& s : slots) if (s.fd >= 0) ::close(s.fd);
    ::close(ep);
  });
  long count = 0, errors = 0;
  Histogram h;
  for (auto& r : res) count += r.count, errors += r.errors, h.merge(r.h);
  std::printf("mode=churn conns=%ld size=%ld sessions_per_s=%.0f p50_us=%.1f p99_us=%.1f sessions=%ld errors=%ld\n",
              conns, size, static_cast<double>(count) / secs, h.quantile_us(0.5), h.quantile_us(0.99), count, errors);
  return errors ? 1 : 0;
}

// --- HTTP: a reply reader shared by the stub and the relay client -----------

// Length of a whole HTTP message at the start of `b` (head and body), 0 if
// more bytes are needed, -1 if it cannot be framed. A body without length
// or chunking ends when the connection closes (`closed`).
long http_message_len(const std::string& b, bool closed, bool request, std::string* body) {
  auto end = b.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::string head = b.substr(0, end);
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t start = end + 4;
  auto cl = lower.find("\r\ncontent-length:");
  if (cl != std::string::npos) {
    long len = std::strtol(lower.c_str() + cl + 17, nullptr, 10);
    if (b.size() < start + static_cast<std::size_t>(len)) return 0;
    if (body) *body = b.substr(start, static_cast<std::size_t>(len));
    return static_cast<long>(start) + len;
  }
  if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    std::string out;
    std::size_t p = start;
    for (;;) {
      auto eol = b.find("\r\n", p);
      if (eol == std::string::npos) return 0;
      long n = std::strtol(b.c_str() + p, nullptr, 16);
      if (n == 0) {
        auto fin = b.find("\r\n\r\n", eol);
        if (fin == std::string::npos) return 0;
        if (body) *body = out;
        return static_cast<long>(fin + 4);
      }
      if (b.size() < eol + 2 + static_cast<std::size_t>(n) + 2) return 0;
      out.append(b, eol + 2, static_cast<std::size_t>(n));
      p = eol + 2 + static_cast<std::size_t>(n) + 2;
    }
  }
  if (request) return static_cast<long>(start);
  if (!closed) return 0;
  if (body) *body = b.substr(start);
  return static_cast<long>(b.size());
}

int listen_on(int port, const std::string& host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) fail("bad --host " + host);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0)
    fail("cannot listen on port " + std::to_string(port) + ": " + std::strerror(errno));
  return fd;
}

int cmd_stub(const Options& o) {
  int lfd = listen_on(static_cast<int>(o.num("port", 0)), o.get("host", "127.0.0.1"));
  double delay = o.real("delay-ms", 100) / 1000.0;
  std::string text = o.get("reply", "ok");
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\n\r\n" + text;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{EPOLLIN, {.u64 = ~0ULL}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  struct Conn { std::string in; long gen = 0; bool open = false; };
  std::vector<Conn> cs;
  struct Due { double at; int fd; long gen; };
  std::deque<Due> due;  // one delay for all, so due times arrive in order
  long served = 0;
  bool arrivals = o.num("arrivals", 0) != 0;
  std::vector<double> arrived;  // of the burst under way, with --arrivals
  std::vector<epoll_event> evs(512);
  char buf[65536];
  while (!g_stop) {
    int wait_ms = 100;
    if (!due.empty()) wait_ms = std::max(0, static_cast<int>((due.front().at - now_s()) * 1000.0));
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), std::min(wait_ms, 100));
    for (int j = 0; j < n; ++j) {
      if (evs[static_cast<std::size_t>(j)].data.u64 == ~0ULL) {
        for (;;) {
          int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          if (static_cast<std::size_t>(fd) >= cs.size()) cs.resize(static_cast<std::size_t>(fd) + 1);
          cs[static_cast<std::size_t>(fd)].in.clear();
          cs[static_cast<std::size_t>(fd)].open = true;
          ++cs[static_cast<std::size_t>(fd)].gen;
          epoll_event ev{EPOLLIN, {.u64 = static_cast<std::uint64_t>(fd)}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        }
        continue;
      }
      int fd = static_cast<int>(evs[static_cast<std::size_t>(j)].data.u64);
      Conn& c = cs[static_cast<std::size_t>(fd)];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EAGAIN) continue;
      if (got <= 0) {
        c.open = false;
        ++c.gen;
        ::close(fd);
        continue;
      }
      c.in.append(buf, static_cast<std::size_t>(got));
      for (;;) {
        long len = http_message_len(c.in, false, true, nullptr);
        if (len <= 0) break;
        c.in.erase(0, static_cast<std::size_t>(len));
        double at = now_s();
        due.push_back(Due{at + delay, fd, c.gen});
        if (arrivals) arrived.push_back(at);
      }
    }
    double t = now_s();
    if (!arrived.empty() && t - arrived.back() > 0.5) {
      auto at = [&](double q) {
        return (arrived[static_cast<std::size_t>(q * static_cast<double>(arrived.size() - 1))] - arrived.front()) * 1000.0;
      };
      std::fprintf(stderr, "arrivals n=%zu p10_ms=%.1f p50_ms=%.1f p90_ms=%.1f last_ms=%.1f\n", arrived.size(), at(0.1),
                   at(0.5), at(0.9), at(1.0));
      arrived.clear();
    }
    while (!due.empty() && due.front().at <= t) {
      Due d = due.front();
      due.pop_front();
      Conn& c = cs[static_cast<std::size_t>(d.fd)];
      if (!c.open || c.gen != d.gen) continue;
      // A few dozen bytes fit in any fresh send buffer.
      if (::send(d.fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size())) ++served;
    }
  }
  std::fprintf(stderr, "stub: served %ld\n", served);
  return 0;
}

// --- relay burst with echo alongside -----------------------------------------

int cmd_relay(const Options& o) {
  int http_port = static_cast<int>(o.num("http-port", 0)), tcp_port = static_cast<int>(o.num("tcp-port", 0));
  long relays = o.num("relays", 1000), echo_conns = o.num("echo-conns", 64);
  double quiet = o.real("quiet", 1), timeout = o.real("timeout", 30), tail = o.real("tail", 0.2);
  std::string path = o.get("path", "/mardocmdstat/");
  std::string body = o.get("body", "cmd=bench&n=1");
  if (http_port <= 0 || tcp_port <= 0) fail("relay needs --http-port and --tcp-port");
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

  auto ws = make_workers(tcp_port, echo_conns, 64, load_threads(echo_conns, o.num("threads", 2)));
  std::vector<std::vector<std::pair<double, float>>> samples(ws.size());
  double deadline = now_s() + timeout;
  on_threads(ws.size(), [&](std::size_t i) { ws[i].connect_all(deadline); });
  for (std::size_t i = 0; i < ws.size(); ++i) ws[i].samples = &samples[i];

  std::atomic<double> t_burst{0}, t_all{0}, t_connected{0};
  long ok = 0, failed = 0, empty = 0, errors = 0;
  std::atomic<bool> relays_done{false};
  std::thread burst([&] {
    double start = now_s() + quiet;
    while (now_s() < start && !g_stop) ::usleep(1000);
    struct R { int fd; std::string in; bool sent = false; bool done = false; };
    std::vector<R> rs(static_cast<std::size_t>(relays));
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    t_burst = now_s();
    long left = relays;
    for (std::size_t k = 0; k < rs.size(); ++k) {
      rs[k].fd = open_conn(http_port, static_cast<long>(k), false);
      if (rs[k].fd < 0) { rs[k].done = true; ++errors; --left; continue; }
      epoll_event ev{EPOLLOUT, {.u64 = k}};
      ::epoll_ctl(ep, EPOLL_CTL_ADD, rs[k].fd, &ev);
    }
    t_connected = now_s();
    std::vector<epoll_event> evs(512);
    char buf[65536];
    double last = t_burst;
    auto end_one = [&](R& r) {
      r.done = true;
      --left;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, r.fd, nullptr);
      ::close(r.fd);
      last = now_s();
    };
    while (left > 0 && now_s() < deadline && !g_stop) {
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
      for (int j = 0; j < n; ++j) {
        R& r = rs[evs[static_cast<std::size_t>(j)].data.u64];
        if (r.done) continue;
        if (!r.sent) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err || ::send(r.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            ++errors;
            end_one(r);
            continue;
          }
          r.sent = true;
          epoll_event ev{EPOLLIN, {.u64 = evs[static_cast<std::size_t>(j)].data.u64}};
          ::epoll_ctl(ep, EPOLL_CTL_MOD, r.fd, &ev);
          continue;
        }
        ssize_t got = ::recv(r.fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EAGAIN) continue;
        if (got > 0) r.in.append(buf, static_cast<std::size_t>(got));
        std::string reply;
        long len = http_message_len(r.in, got <= 0, false, &reply);
        if (len > 0) {
          if (reply == "ok") ++ok; else if (reply.empty()) ++empty; else ++failed;
          end_one(r);
        } else if (got <= 0) {
          ++errors;
          end_one(r);
        }
      }
    }
    for (auto& r : rs) if (!r.done) { ::close(r.fd); ++errors; }
    ::close(ep);
    t_all = last;
    relays_done = true;
  });
  // The echo runs until the relays are all answered, plus a short tail.
  std::atomic<double> echo_end{deadline};
  std::thread stopper([&] {
    while (!relays_done && !g_stop) ::usleep(1000);
    echo_end = now_s() + tail;
  });
  for (auto& w : ws) {
    w.win_lo = 0;
    w.win_hi = 1e300;
    w.end_at = &echo_end;
  }
  on_threads(ws.size(), [&](std::size_t i) { ws[i].run(deadline); });
  burst.join();
  stopper.join();
  long echo_errors = 0;
  for (auto& w : ws) { echo_errors += w.errors; w.close_all(false); }
  Histogram hq, hb;
  double q0 = t_burst - quiet + 0.2, b0 = t_burst, b1 = t_all;  // skip the first 0.2 s of warm-up
  for (auto& s : samples)
    for (auto& [end, lat] : s) {
      if (end >= q0 && end < b0) hq.add(static_cast<double>(lat));
      else if (end >= b0 && end <= b1) hb.add(static_cast<double>(lat));
    }
  double all_ms = (t_all - t_burst) * 1000.0;
  std::printf("mode=relay relays=%ld ok=%ld failed=%ld empty=%ld errors=%ld all_answered_ms=%.1f "
              "echo_quiet_p99_us=%.1f echo_busy_p99_us=%.1f echo_quiet_p50_us=%.1f echo_busy_p50_us=%.1f "
              "echo_quiet_n=%llu echo_busy_n=%llu p99_ratio=%.2f echo_errors=%ld connect_ms=%.1f\n",
              relays, ok, failed, empty, errors, all_ms, hq.quantile_us(0.99), hb.quantile_us(0.99),
              hq.quantile_us(0.5), hb.quantile_us(0.5), static_cast<unsigned long long>(hq.n),
              static_cast<unsigned long long>(hb.n), hq.quantile_us(0.99) > 0 ? hb.quantile_us(0.99) / hq.quantile_us(0.99) : 0.0,
              echo_errors, (t_connected - t_burst) * 1000.0);
  return (errors || echo_errors || ok != relays) ? 1 : 0;
}

// --- startup ---------------------------------------------------------------

long status_kb(long pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

bool set_cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream ss(list);
  std::string part;
  while (std::getline(ss, part, ',')) {
    auto dash = part.find('-');
    auto lo = std::stoul(part),
         hi = dash == std::string::npos ? lo : std::stoul(part.substr(dash + 1));
    for (auto c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// One try: connect, send a byte, wait for it back until the deadline.
// 1 echoed, 0 refused or closed (try again), -1 connected but no echo.
int try_echo(int port, double deadline, double* connected_at) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in dst = loopback(port);
  int r = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    if (*connected_at == 0) *connected_at = now_s();
    char out = 'x', in = 0;
    r = -1;
    if (::send(fd, &out, 1, MSG_NOSIGNAL) == 1) {
      pollfd p{fd, POLLIN, 0};
      int ms = static_cast<int>((deadline - now_s()) * 1000);
      if (ms > 0 && ::poll(&p, 1, ms) == 1) {
        ssize_t n = ::recv(fd, &in, 1, 0);
        r = n == 1 && in == out ? 1 : n == 0 ? 0 : -1;
      }
    }
  }
  close_rst(fd);
  return r;
}

int cmd_startup(const Options& o) {
  int port = static_cast<int>(o.num("port", 0));
  double timeout = o.real("timeout", 60), settle = o.real("settle", 1);
  std::string cpus = o.get("cpus", ""), out = o.get("out", "/dev/null");
  if (port <= 0 || o.rest.empty()) fail("startup needs --port and -- PROGRAM ARGS");
  std::vector<char*> argv;
  for (auto& a : o.rest) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  double t0 = now_s();
  pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
        nul = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || nul < 0 || (!cpus.empty() && !set_cpus(cpus))) _exit(127);
    ::dup2(nul, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::signal(SIGPIPE, SIG_DFL);  // ignored here; an ignored signal stays ignored across exec
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  double deadline = t0 + timeout, connected = 0, echoed = 0;
  int status = 0;
  bool exited = false;
  while (!g_stop && now_s() < deadline) {
    int r = try_echo(port, deadline, &connected);
    if (r == 1) {
      echoed = now_s();
      break;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    if (r == 0) ::usleep(100);
  }
  long vm = status_kb(pid, "VmRSS:"), rss = rss_kb(pid);
  double end = now_s() + settle;
  while (echoed > 0 && !g_stop && now_s() < end) ::usleep(20000);
  long vm2 = status_kb(pid, "VmRSS:"), rss2 = rss_kb(pid);
  if (!exited) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) != pid; ++i) ::usleep(10000);
    if (::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  auto ms = [&](double t) { return t > 0 ? (t - t0) * 1000 : -1.0; };
  std::printf(
      "mode=startup pid=%d first_echo_ms=%.2f listen_ms=%.2f vmrss_kb=%ld rss_kb=%ld "
      "vmrss_settled_kb=%ld rss_settled_kb=%ld errors=%d\n",
      static_cast<int>(pid), ms(echoed), ms(connected), vm, rss, vm2, rss2, echoed > 0 ? 0 : 1);
  return echoed > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: orvane-loadgen pingpong|idle|churn|stub|relay|startup --key value ...\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, on_signal);
  ::signal(SIGTERM, on_signal);
  raise_nofile();
  std::string mode = argv[1];
  Options o = parse(argc, argv);
  g_nsrc = static_cast<int>(std::max(1L, o.num("src-addrs", mode == "churn" ? 16 : 1)));
  if (mode == "pingpong") return cmd_pingpong(o);
  if (mode == "idle") return cmd_idle(o);
  if (mode == "churn") return cmd_churn(o);
  if (mode == "stub") return cmd_stub(o);
  if (mode == "relay") return cmd_relay(o);
  if (mode == "startup") return cmd_startup(o);
  fail("unknown mode " + mode);
}
