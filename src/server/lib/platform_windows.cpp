// The Windows side of the platform layer. Console output is handed over as
// UTF-16 so every character shows whatever the console's code page; output
// redirected to a file or a pipe stays UTF-8 bytes.
#include "server/lib/platform.h"

// mingw's C++ library defines NOMINMAX itself.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Winsock before windows.h, which would bring in the old winsock.h, and
// windows.h before the headers that need it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <mstcpip.h>
#include <psapi.h>
#include <shellapi.h>
#include <userenv.h>
// clang-format on

#include <bit>
#include <cstdlib>
#include <vector>

namespace server::lib::platform {
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

}  // namespace

std::optional<std::string> profile_dir(std::string& why) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    why = last_error().message();
    return std::nullopt;
  }
  DWORD size = 0;
  GetUserProfileDirectoryW(token, nullptr, &size);
  std::vector<wchar_t> buf(size + 1);
  BOOL ok = GetUserProfileDirectoryW(token, buf.data(), &size);
  if (!ok) why = last_error().message();
  CloseHandle(token);
  if (!ok) return std::nullopt;
  return narrow(buf.data());
}

std::vector<std::string> utf8_args(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

std::string native_path(std::string_view path) { return std::string(path); }

bool entry_exists(const std::string& path, std::error_code& ec) {
  ec.clear();
  std::wstring p = widen(path);
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD err = GetLastError();
  if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND && err != ERROR_BAD_NETPATH)
    ec = {static_cast<int>(err), std::system_category()};
  return false;
}

bool make_dir(const std::string& path, std::error_code& ec) {
  ec.clear();
  if (CreateDirectoryW(widen(path).c_str(), nullptr)) return true;
  ec = last_error();
  return false;
}

int open_append(const std::string& path, std::error_code& ec) {
  ec.clear();
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ec = std::make_error_code(std::errc::too_many_files_open);
    CloseHandle(h);
  }
  return fd;
}

void close_file(int fd) noexcept { ::_close(fd); }

void write_all(int fd, std::string_view text) noexcept {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    std::wstring wide = widen(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD done = 0;
      if (!WriteConsoleW(h, rest.data(), static_cast<DWORD>(rest.size()), &done, nullptr) ||
          done == 0)
        return;
      rest.remove_prefix(done);
    }
    return;
  }
  while (!text.empty()) {
    DWORD done = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) || done == 0)
      return;
    text.remove_prefix(done);
  }
}

void exit_now(int status) noexcept { std::_Exit(status); }

void ignore_sigpipe() noexcept {}  // Windows sockets report a closed peer as an error.

void raise_open_file_limit() noexcept {}  // sockets are not limited per process

void grow_descriptor_table() noexcept {}  // handles need no table grown ahead

std::uint64_t open_file_limit() noexcept { return 16384; }

std::tm local_time(std::time_t when) noexcept {
  std::tm tm{};
  ::localtime_s(&tm, &when);
  return tm;
}

std::tm utc_time(std::time_t when) noexcept {
  std::tm tm{};
  ::gmtime_s(&tm, &when);
  return tm;
}

bool accept_error_of_peer(int system_error) noexcept { return system_error == WSAEHOSTDOWN; }

unsigned usable_cpus() noexcept {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process)));
  return 1;
}

void set_keepalive(native_socket fd, int idle_s, int interval_s, int) noexcept {
  // The probe count is the system's (10) on Windows.
  tcp_keepalive vals{1, static_cast<ULONG>(idle_s) * 1000, static_cast<ULONG>(interval_s) * 1000};
  DWORD returned = 0;
  WSAIoctl(static_cast<SOCKET>(fd), SIO_KEEPALIVE_VALS, &vals, sizeof vals, nullptr, 0, &returned,
           nullptr, nullptr);
}

bool accepted_inherit_tcp_options() noexcept { return false; }

// A receive pending on the socket's completion port is cancelled as well:
// a shut socket alone does not end it.
void shutdown_socket(native_socket fd) noexcept {
  ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(fd), nullptr);
}

std::size_t bytes_waiting(native_socket fd) noexcept {
  u_long n = 0;
  if (::ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &n) != 0) return 0;
  return n;
}

bool prepare_listener(native_socket fd, std::error_code& ec) noexcept {
  BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) == 0)
    return true;
  ec = {WSAGetLastError(), std::system_category()};
  return false;
}

int max_listen_backlog() noexcept { return SOMAXCONN; }

// Winsock tells no listener's backlog.
std::optional<std::int64_t> accept_queue_length(native_socket) noexcept { return std::nullopt; }

// From the process APIs: the creation time (100 ns steps since 1601), the
// handle count and the working set.
ProcessStats process_stats() {
  ProcessStats s;
  HANDLE self = GetCurrentProcess();
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    ULARGE_INTEGER t{};
    t.LowPart = created.dwLowDateTime;
    t.HighPart = created.dwHighDateTime;
    constexpr double unix_epoch_s = 11644473600.0;  // 1601-01-01 to 1970-01-01
    s.start_time_s = static_cast<double>(t.QuadPart) / 1e7 - unix_epoch_s;
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) s.open_fds = static_cast<std::int64_t>(handles);
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (GetProcessMemoryInfo(self, &memory, sizeof memory))
    s.resident_bytes = static_cast<std::int64_t>(memory.WorkingSetSize);
  return s;
}

int close_socket(native_socket fd) noexcept { return ::closesocket(static_cast<SOCKET>(fd)); }

}  // namespace server::lib::platform
