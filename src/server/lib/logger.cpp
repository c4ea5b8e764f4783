#include "server/lib/logger.h"

#include <charconv>

#include "server/lib/platform.h"

namespace server::lib {

void append_text(std::string& out, std::string_view v) { out.append(v); }
void append_text(std::string& out, const std::error_code& ec) { out += ec.message(); }
void append_text(std::string& out, bool b) { out += b ? "true" : "false"; }

void detail::append_formatted(std::string& out, std::string_view fmt, const FormatArg* args,
                              std::size_t n) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
    } else if ((verb == 'd' || verb == 's' || verb == 'v') && next < n) {
      args[next].append(out, args[next].value);
      ++next;
    } else {
      out += '%';
      out += verb;
    }
  }
}

namespace {

void format_stamp(std::string& out, std::time_t when) {
  std::tm tm = platform::local_time(when);
  text::append_integer(out, tm.tm_year + 1900);
  out += '/';
  text::append_two_digits(out, tm.tm_mon + 1);
  out += '/';
  text::append_two_digits(out, tm.tm_mday);
  out += ' ';
  text::append_time_of_day(out, tm);
  out += ' ';
}

}  // namespace

void append_stamp(std::string& out, std::time_t when) {
  out += text::once_a_second<format_stamp>(when);
}

std::string& Logger::begin_line(std::time_t when) {
  thread_local std::string line;
  line.assign(prefix_);
  append_stamp(line, when);
  return line;
}

std::string& detail::event_text() {
  thread_local std::string message;
  return message;
}

void Logger::finish_line(std::string& line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard guard(lock_);
  platform::write_all(fd_, line);
}

void Logger::die() noexcept { platform::exit_now(1); }

Logger& console() {
  static Logger logger(2, "");
  return logger;
}

void write_stdout(std::string_view text) { platform::write_all(1, text); }

}  // namespace server::lib
