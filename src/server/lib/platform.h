// The few operating-system services that differ between POSIX and Windows.
// Paths handed in are native; errors come back as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace server::lib::platform {

#ifdef _WIN32
using native_socket = std::uintptr_t;
#else
using native_socket = int;
#endif

// The profile folder of the user the process runs as, e.g. "/home/ann" or
// "C:\Users\ann"; nothing, with the reason in `why`, when it cannot be found.
std::optional<std::string> profile_dir(std::string& why);

// The program's arguments, argv[0] first, as UTF-8: on Windows read from the
// wide command line whatever the code page; elsewhere argv as given.
std::vector<std::string> utf8_args(int argc, char** argv);

// "Orvane\License\log\" -> "Orvane/License/log/" where the native separator
// is "/"; unchanged on Windows.
std::string native_path(std::string_view path);

// Whether an entry exists at `path` (a trailing separator is ignored, so a
// plain file counts as well as a folder). Absence is false with no error;
// any other failure of the test is false with that error.
bool entry_exists(const std::string& path, std::error_code& ec);

// Makes the last folder of `path` (not its parents) with permission bits 0777.
bool make_dir(const std::string& path, std::error_code& ec);

// Opens `path` for appending (created with 0666 when missing, never
// truncated); -1 on failure.
int open_append(const std::string& path, std::error_code& ec);

// Closes a descriptor that open_append gave.
void close_file(int fd) noexcept;

// Writes all of `text` to `fd` (1 standard output, 2 standard error, or a
// file); an interactive Windows console gets it as UTF-16. Failures are ignored.
void write_all(int fd, std::string_view text) noexcept;

// Whether environment variable names ignore case, as on Windows, where
// "HTTP_PROXY" and "http_proxy" name one variable.
#ifdef _WIN32
inline constexpr bool env_names_ignore_case = true;
#else
inline constexpr bool env_names_ignore_case = false;
#endif

// Ends the process at once with `status`: no destructors, no exit handlers.
[[noreturn]] void exit_now(int status) noexcept;

// Process set-up: writes to a closed peer give an error, not a signal, and
// the soft limit of open files is raised to the hard one.
void ignore_sigpipe() noexcept;
void raise_open_file_limit() noexcept;

// Grows the process's descriptor table once, while no other thread runs, to
// what a burst of relays holds (the open-file limit, at most 8,192): grown
// later, with threads running, each doubling holds the thread that opens the
// descriptor for a grace period of the kernel's, tens of ms.
void grow_descriptor_table() noexcept;

// The most descriptors the process may hold open, e.g. 20000 (the soft
// limit of open files); on Windows, where sockets have no such limit, a
// fixed 16384.
std::uint64_t open_file_limit() noexcept;

// `when` broken down in the machine's local time zone, and in UTC.
std::tm local_time(std::time_t when) noexcept;
std::tm utc_time(std::time_t when) noexcept;

// Failures of accept() that Asio has no portable value for and that concern
// the connection being accepted, not the listener: "host is down" and, on
// Linux, "machine is not on the network".
bool accept_error_of_peer(int system_error) noexcept;

// The number of CPUs this process may run on (at least 1).
unsigned usable_cpus() noexcept;

// TCP keep-alive probes on a connected socket: the first after `idle_s` idle
// seconds, then every `interval_s`; `count` probes unanswered drop the
// connection (0 keeps the system's count).
void set_keepalive(native_socket fd, int idle_s, int interval_s, int count) noexcept;

// Whether a connection accepted on a listener starts with the listener's
// keep-alive and no-delay settings, so they need not be set once more on
// each connection (Linux: yes; Windows: not relied on).
bool accepted_inherit_tcp_options() noexcept;

// Ends both directions of a connected socket, from any thread: a read
// pending on it completes. The socket stays open for its owner to close.
void shutdown_socket(native_socket fd) noexcept;

// The bytes received on a connected socket and not read yet; 0 when the
// system cannot tell.
std::size_t bytes_waiting(native_socket fd) noexcept;

// Readies a listening socket before its bind. POSIX: SO_REUSEADDR, so a
// restart binds while connections of the last run linger in TIME_WAIT.
// Windows: SO_EXCLUSIVEADDRUSE, and never SO_REUSEADDR, which there would let
// another process bind the same port. False, with `ec`, when refused.
bool prepare_listener(native_socket fd, std::error_code& ec) noexcept;

// The longest listen queue the system grants.
int max_listen_backlog() noexcept;

// The connections a listening socket holds that accept has not taken yet
// (its accept queue), e.g. 2; nothing where the system cannot tell, as on
// Windows.
std::optional<std::int64_t> accept_queue_length(native_socket listener) noexcept;

// This process as the process metrics show it, read from the system when
// asked; -1 where the system tells nothing (no /proc, say).
struct ProcessStats {
  double start_time_s = -1;          // its start, in seconds since 1970
  std::int64_t open_fds = -1;        // open descriptors; open handles on Windows
  std::int64_t resident_bytes = -1;  // resident memory; the working set on Windows
};
ProcessStats process_stats();

// Closes a socket's descriptor; 0 on success.
int close_socket(native_socket fd) noexcept;

#ifdef ORVANE_EPOLL_PRESENCE
// Linux only (the ORVANE_EPOLL_PRESENCE build option): presence connections
// served straight from an epoll set of their thread's own, each read and
// write one system call.

// A set of connected sockets that one thread waits on together, edge
// triggered: a member is reported once each time it becomes readable (data,
// end of stream, reset or error), or writable where asked for, with the tag
// it was added with. The set's own descriptor is readable while a member is
// ready, so an event loop can wait on it.
class ReadySet {
 public:
  struct Report {
    void* tag;
    // The peer has shut down its side, or the connection failed: what is
    // left to read ends in end of stream or an error, and no further report
    // comes for it.
    bool ending;
  };

  ReadySet() = default;
  ~ReadySet();
  ReadySet(const ReadySet&) = delete;
  ReadySet& operator=(const ReadySet&) = delete;

  // Makes the set, empty; false, with `ec`, when the system refuses one.
  bool open(std::error_code& ec) noexcept;
  bool is_open() const noexcept { return fd_ >= 0; }
  native_socket handle() const noexcept { return fd_; }
  // Adds `fd`, watched for reading; `write` also for writing. A socket that
  // is ready already is reported on the next take().
  bool add(native_socket fd, void* tag, std::error_code& ec) noexcept;
  bool watch(native_socket fd, void* tag, bool write, std::error_code& ec) noexcept;
  // A member leaves the set when its descriptor is closed.

  // At most `max` (at most 256) members reported since the last take,
  // without waiting; 0 when there are none.
  std::size_t take(Report* out, std::size_t max) noexcept;

 private:
  int fd_ = -1;
};

// Readies an accepted socket for the calls below: reads and writes no
// longer wait.
bool set_non_blocking(native_socket fd, std::error_code& ec) noexcept;

// Asks the system to tell, with every read from a connection accepted on
// this listener, how many bytes are still waiting, so that a read that
// fills the buffer need not be followed by one that finds nothing. False
// where the system cannot; reads then simply try once more.
bool report_bytes_left(native_socket listener) noexcept;

// Reads at most `size` bytes without waiting: the count, 0 at end of
// stream, or -1 with `ec` (would_block when nothing is there). With `more`
// given, *more is false when the read took all the bytes there were (one
// system call either way; the count costs a little).
std::ptrdiff_t receive(native_socket fd, void* buf, std::size_t size, bool* more,
                       std::error_code& ec) noexcept;

// Writes at most `size` bytes without waiting: the count, or -1 with `ec`
// (would_block when the socket takes nothing now).
std::ptrdiff_t send_some(native_socket fd, const void* buf, std::size_t size,
                         std::error_code& ec) noexcept;
#endif

}  // namespace server::lib::platform
