// The two loggers and plain prints. A line is composed whole and leaves in one
// write at the moment of the call: nothing is buffered beyond the line, so a
// fatal end or an interrupt loses nothing already written.
//
//   [INFO]2019/03/08 09:05:07 [*] Online Count: 3/10     (file logger)
//   2019/03/08 09:05:07 [*] Online Count: 3/10           (console logger)
#pragma once

#include <concepts>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "server/lib/text.h"

namespace server::lib {

// Natural text form of one operand: texts unchanged, integers in decimal,
// errors by their message, booleans as true or false.
void append_text(std::string& out, std::string_view v);
void append_text(std::string& out, const std::error_code& ec);
void append_text(std::string& out, bool b);
inline void append_text(std::string& out, const char* v) { append_text(out, std::string_view(v)); }
inline void append_text(std::string& out, const std::string& v) {
  append_text(out, std::string_view(v));
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) void append_text(std::string& out, T v) {
  text::append_integer(out, v);
}

// Line form: the operands joined by exactly one blank, then a line feed.
template <class... A>
void append_line(std::string& out, const A&... a) {
  bool first = true;
  ((out += first ? "" : " ", first = false, append_text(out, a)), ...);
  out += '\n';
}

// Formatted form: "%d", "%s" and "%v" take the next operand's natural text
// form, "%%" is a percent sign; nothing is added.
namespace detail {
struct FormatArg {
  const void* value;
  void (*append)(std::string&, const void*);
};
template <class T>
FormatArg format_arg(const T& v) {
  return {&v, [](std::string& out, const void* p) { append_text(out, *static_cast<const T*>(p)); }};
}
void append_formatted(std::string& out, std::string_view fmt, const FormatArg* args, std::size_t n);
}  // namespace detail

template <class... A>
void append_formatted(std::string& out, std::string_view fmt, const A&... a) {
  const detail::FormatArg args[] = {detail::format_arg(a)..., {nullptr, nullptr}};
  detail::append_formatted(out, fmt, args, sizeof...(A));
}

// "2019/03/08 09:05:07 " for a local time.
void append_stamp(std::string& out, std::time_t when);

class Logger {
 public:
  // Writes to `fd`, which the logger does not own; every line starts with `prefix`.
  Logger(int fd, std::string prefix) noexcept : fd_(fd), prefix_(std::move(prefix)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... A>
  void Println(const A&... a) {
    std::string& line = begin_line();
    append_line(line, a...);
    finish_line(line);
  }
  template <class... A>
  void Printf(std::string_view fmt, const A&... a) {
    std::string& line = begin_line();
    append_formatted(line, fmt, a...);
    finish_line(line);
  }
  // The single form: one operand, and the logger ends the line.
  template <class T>
  void Print(const T& v) {
    std::string& line = begin_line();
    append_text(line, v);
    finish_line(line);
  }
  // A message composed once for several loggers (an event of the running
  // service), stamped `when`: prefix, stamp, message, a line feed if missing.
  void write(std::time_t when, std::string_view message) {
    std::string& line = begin_line(when);
    line += message;
    finish_line(line);
  }
  // Fatal forms: the line, then the process ends at once with status 1.
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) {
    Println(a...);
    die();
  }
  template <class T>
  [[noreturn]] void Fatal(const T& v) {
    Print(v);
    die();
  }

 private:
  std::string& begin_line(std::time_t when = std::time(nullptr));  // prefix and stamp in place
  void finish_line(std::string& line);  // line feed if missing, one write
  [[noreturn]] static void die() noexcept;

  int fd_;
  std::string prefix_;
  std::mutex lock_;
};

// The console logger on standard error; it exists from the first moment.
Logger& console();

namespace detail {
std::string& event_text();  // this thread's buffer for an event's message
}  // namespace detail

// An event of the running service for both loggers: the message is composed
// once and stamped with one reading of the clock, then `first` writes it and
// `second` after it, so the two lines of one event never disagree.
template <class... A>
void println_both(Logger& first, Logger& second, const A&... a) {
  std::string& message = detail::event_text();
  message.clear();
  append_line(message, a...);
  const std::time_t now = std::time(nullptr);
  first.write(now, message);
  second.write(now, message);
}
template <class... A>
void printf_both(Logger& first, Logger& second, std::string_view fmt, const A&... a) {
  std::string& message = detail::event_text();
  message.clear();
  append_formatted(message, fmt, a...);
  const std::time_t now = std::time(nullptr);
  first.write(now, message);
  second.write(now, message);
}

// Plain prints to standard output: one write each, no stamp.
void write_stdout(std::string_view text);
template <class... A>
void print_line(const A&... a) {
  std::string out;
  append_line(out, a...);
  write_stdout(out);
}
template <class... A>
void print_formatted(std::string_view fmt, const A&... a) {
  std::string out;
  append_formatted(out, fmt, a...);
  write_stdout(out);
}

}  // namespace server::lib
