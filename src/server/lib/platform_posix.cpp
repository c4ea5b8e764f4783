/*
 * Answers the platform calls with direct POSIX and Linux system calls, turning errno into error
 * codes or plain fallback values instead of throwing system errors. The path functions clear `ec`
 * on entry, while the socket and epoll functions write it only on failure, so there the return
 * value has to be looked at first. The process figures are parsed from text under /proc. In the
 * epoll build, ReadySet owns one epoll descriptor: open() has to succeed before add() and watch(),
 * which share one helper, and take() then collects the reports without waiting, after which
 * receive() and send_some() move the bytes.
 */
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef ORVANE_EPOLL_PRESENCE
#include <sys/epoll.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "server/lib/platform.h"

namespace server::lib::platform {

// A non-empty HOME wins; otherwise the user database is asked for the effective user id, not the
// real one.
std::optional<std::string> profile_dir(std::string& why) {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, hence the fallback of 16384 bytes. The
  // strings `pw` points to live in this buffer, so it has to outlast their use.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
  if (found != nullptr && pw.pw_dir != nullptr && *pw.pw_dir != '\0') return std::string(pw.pw_dir);
  // getpwuid_r returns its error number instead of setting errno; 0 with `found` null means that
  // no such user exists.
  why = rc != 0 ? std::error_code(rc, std::generic_category()).message()
                : "user: unknown userid " + std::to_string(geteuid());
  // The entry was found but names no folder, so this replaces the "unknown userid" text set just
  // above.
  if (found != nullptr) why = "user: no home directory for userid " + std::to_string(geteuid());
  return std::nullopt;
}

std::vector<std::string> utf8_args(int argc, char** argv) { return {argv, argv + argc}; }

std::string native_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// "/var/log//" is tested as "/var/log", while "/" alone stays as it is. Without the trimming, stat
// would refuse a plain file written with a trailing slash.
bool entry_exists(const std::string& path, std::error_code& ec) {
  ec.clear();
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) return true;
  // ENOTDIR counts as absence too: a parent in the path is a plain file, so nothing can exist
  // below it.
  if (errno != ENOENT && errno != ENOTDIR) ec = std::error_code(errno, std::generic_category());
  return false;
}

bool make_dir(const std::string& path, std::error_code& ec) {
  ec.clear();
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  ec = std::error_code(errno, std::generic_category());
  return false;
}

int open_append(const std::string& path, std::error_code& ec) {
  ec.clear();
  // O_APPEND puts each write at the current end of the file, even when something else has made it
  // grow. O_CLOEXEC keeps the descriptor out of programs started by exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) ec = std::error_code(errno, std::generic_category());
  return fd;
}

void close_file(int fd) noexcept { ::close(fd); }

// write may take only part of the text: if 3 bytes of "hello" go out, the next turn writes "lo".
// An interrupted call is repeated; any other failure drops the rest.
void write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void exit_now(int status) noexcept { ::_exit(status); }

void ignore_sigpipe() noexcept { std::signal(SIGPIPE, SIG_IGN); }

// A process may raise its soft limit up to the hard one without privileges. This has to run before
// grow_descriptor_table, which sizes the table by the soft limit.
void raise_open_file_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

void grow_descriptor_table() noexcept {
  auto top = static_cast<int>(std::min<std::uint64_t>(open_file_limit(), 8192));
  int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (any < 0) return;
  // Duplicating onto a number of at least top - 1 makes the kernel grow the table that far: with a
  // limit of 20000, `top` is 8192 and the copy lands on 8191 if that is free. The table keeps its
  // size after both descriptors are closed.
  int last = ::fcntl(any, F_DUPFD_CLOEXEC, top - 1);
  if (last >= 0) ::close(last);
  ::close(any);
}

std::uint64_t open_file_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  // An unlimited setting is answered as 1048576, so callers can calculate with a finite number.
  if (lim.rlim_cur == RLIM_INFINITY) return std::uint64_t{1} << 20;
  return lim.rlim_cur;
}

std::tm local_time(std::time_t when) noexcept {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  return tm;
}

std::tm utc_time(std::time_t when) noexcept {
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  return tm;
}

bool accept_error_of_peer(int system_error) noexcept {
#ifdef ENONET
  if (system_error == ENONET) return true;
#endif
  return system_error == EHOSTDOWN;
}

unsigned usable_cpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts just the CPUs this process is allowed, which may be fewer than the
  // machine has. If the call fails, the number of CPUs online stands in.
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1U;
}

void set_keepalive(native_socket fd, int idle_s, int interval_s, int count) noexcept {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  // Results are not checked: an option the system refuses simply keeps its former value.
  if (count > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool accepted_inherit_tcp_options() noexcept {
#ifdef __linux__
  return true;
#else
  return false;
#endif
}

void shutdown_socket(native_socket fd) noexcept { ::shutdown(fd, SHUT_RDWR); }

std::size_t bytes_waiting(native_socket fd) noexcept {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

bool prepare_listener(native_socket fd, std::error_code& ec) noexcept {
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) return true;
  ec = std::error_code(errno, std::generic_category());
  return false;
}

// listen() caps the queue at the system's limit (net.core.somaxconn) itself.
int max_listen_backlog() noexcept { return INT_MAX; }

// Linux: TCP_INFO of a listening socket gives its accept queue's length in
// tcpi_unacked (and the queue's limit in tcpi_sacked).
std::optional<std::int64_t> accept_queue_length(native_socket listener) noexcept {
#ifdef __linux__
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  // On a connected socket tcpi_unacked counts unacknowledged segments instead, so any state but
  // listening gives nothing.
  if (info.tcpi_state != TCP_LISTEN) return std::nullopt;
  return static_cast<std::int64_t>(info.tcpi_unacked);
#else
  (void)listener;
  return std::nullopt;
#endif
}

namespace {

// The whole of a small file such as /proc/self/stat; empty when unreadable.
std::string read_small_file(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Field `n` (counted from 1, as proc(5) does) of /proc/self/stat; the
// command name in field 2 may hold blanks and parentheses, so counting
// starts after its last ")".
long long stat_field(std::string_view stat, int n) {
  std::size_t at = stat.rfind(')');
  if (at == std::string_view::npos) return -1;
  std::string_view rest = stat.substr(at + 1);
  for (int field = 3;; ++field) {
    std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return -1;
    rest.remove_prefix(begin);
    std::size_t end = rest.find(' ');
    if (field == n) return std::strtoll(std::string(rest.substr(0, end)).c_str(), nullptr, 10);
    if (end == std::string_view::npos) return -1;
    rest.remove_prefix(end);
  }
}

}  // namespace

// From /proc: the start in clock ticks after boot (stat field 22) plus the
// boot time ("btime" of /proc/stat), the resident pages (field 24), and the
// entries of /proc/self/fd less the one that lists them.
ProcessStats process_stats() {
  ProcessStats s;
  std::string stat = read_small_file("/proc/self/stat");
  std::string system = read_small_file("/proc/stat");
  long ticks = ::sysconf(_SC_CLK_TCK);
  long page = ::sysconf(_SC_PAGESIZE);
  // The leading newline ties the match to the start of a line; the 7 added below skips "\nbtime "
  // to reach the digits.
  std::size_t btime = system.find("\nbtime ");
  long long started = stat_field(stat, 22);
  if (btime != std::string::npos && started >= 0 && ticks > 0) {
    long long boot = std::strtoll(system.c_str() + btime + 7, nullptr, 10);
    // With boot time 1000, 250 ticks and 100 ticks a second, the start is 1002.5.
    s.start_time_s =
        static_cast<double>(boot) + static_cast<double>(started) / static_cast<double>(ticks);
  }
  long long pages = stat_field(stat, 24);
  if (pages >= 0 && page > 0) s.resident_bytes = pages * page;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::int64_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
      // Skips "." and "..", which are not descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    s.open_fds = n - 1;
  }
  return s;
}

int close_socket(native_socket fd) noexcept { return ::close(fd); }

#ifdef ORVANE_EPOLL_PRESENCE

namespace {

// Reads errno, so it has to be called straight after the failed call, before another one can
// overwrite it.
std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

bool control(int set, int op, native_socket fd, void* tag, bool write,
             std::error_code& ec) noexcept {
  epoll_event ev{};
  // Edge triggering reports a change once, so the reader has to go on until nothing is left or it
  // would wait for a report that does not come. EPOLLRDHUP tells of a peer that has shut down its
  // sending side.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (write ? EPOLLOUT : 0U);
  ev.data.ptr = tag;
  if (::epoll_ctl(set, op, fd, &ev) == 0) return true;
  ec = last_error();
  return false;
}

}  // namespace

bool ReadySet::open(std::error_code& ec) noexcept {
  fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd_ >= 0) return true;
  ec = last_error();
  return false;
}

ReadySet::~ReadySet() {
  if (fd_ >= 0) ::close(fd_);
}

bool ReadySet::add(native_socket fd, void* tag, std::error_code& ec) noexcept {
  return control(fd_, EPOLL_CTL_ADD, fd, tag, false, ec);
}

bool ReadySet::watch(native_socket fd, void* tag, bool write, std::error_code& ec) noexcept {
  // EPOLL_CTL_MOD replaces the whole event mask and the tag, so reading is asked for again each
  // time. The kernel also checks readiness anew, so a socket that is writable already is reported
  // at the next take().
  return control(fd_, EPOLL_CTL_MOD, fd, tag, write, ec);
}

std::size_t ReadySet::take(Report* out, std::size_t max) noexcept {
  epoll_event events[256];
  // The timeout of 0 makes this a poll. A failure gives -1, which skips the loop and is answered
  // as 0 members.
  int n = ::epoll_wait(fd_, events, static_cast<int>(std::min<std::size_t>(max, 256)), 0);
  for (int i = 0; i < n; ++i)
    out[i] = {events[i].data.ptr, (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0};
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool set_non_blocking(native_socket fd, std::error_code& ec) noexcept {
  int on = 1;
  if (::ioctl(fd, FIONBIO, &on) == 0) return true;
  ec = last_error();
  return false;
}

bool report_bytes_left(native_socket listener) noexcept {
  int on = 1;
  // TCP_INQ is set on the listener and relied on to carry over to the connections accepted from
  // it; receive() looks for the count it attaches.
  return ::setsockopt(listener, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

std::ptrdiff_t receive(native_socket fd, void* buf, std::size_t size, bool* more,
                       std::error_code& ec) noexcept {
  ssize_t n;
  // A caller that does not ask for `more` gets a plain recv, with no control data to set up or
  // parse.
  if (more == nullptr) {
    do {
      n = ::recv(fd, buf, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) ec = last_error();
    return n;
  }
  iovec iov{buf, size};
  // Room for one control message holding an int, aligned as its header requires because the kernel
  // writes a cmsghdr at the start.
  alignas(cmsghdr) char control_buf[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control_buf;
  msg.msg_controllen = sizeof control_buf;
  do {
    n = ::recvmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = last_error();
    return -1;
  }
  // Without the count (no TCP_INQ on the listener) another read tells.
  *more = true;
  // At end of stream `more` stays true, so the count of 0 is what tells the caller to stop.
  if (n > 0) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ) continue;
      int left = 0;
      // Copied bytewise, since the control data need not be aligned for an int. If 100 bytes were
      // waiting and 64 were read, `left` is 36 and `more` stays true.
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      *more = left > 0;
    }
  }
  return n;
}

std::ptrdiff_t send_some(native_socket fd, const void* buf, std::size_t size,
                         std::error_code& ec) noexcept {
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE in `ec`, whatever the process
    // does with SIGPIPE. The count may be less than `size`; sending the rest is up to the caller.
    n = ::send(fd, buf, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) ec = last_error();
  return n;
}

#endif

}  // namespace server::lib::platform
