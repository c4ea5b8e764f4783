// Small text helpers the service shares: ASCII case-insensitive compares,
// trimming, integers in place, percent-decoding, UTF-8 repair and a
// per-second cache for clock texts.
#pragma once

#include <charconv>
#include <concepts>
#include <ctime>
#include <string>
#include <string_view>

namespace server::lib::text {

// "Chunked" == "chunked": ASCII letters compared without case.
//
// Not beast::iequals: in Boost 1.81 it reads one byte past both texts when
// they differ only in the case of their last letter ("gzip" against "gziP").
inline bool iequals(std::string_view a, std::string_view b) noexcept {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether `text` begins with `prefix`, ASCII letters compared without case.
inline bool starts_with_nocase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// " \tgzip \t" -> "gzip": `s` without the characters of `set` at both ends.
inline constexpr std::string_view blanks = " \t";
std::string_view trim(std::string_view s, std::string_view set = blanks) noexcept;

// 42 -> "42" (in `base`, lower-case digits), appended to `out`.
template <std::integral T>
void append_integer(std::string& out, T v, int base = 10) {
  char buf[72];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, end);
}

// 7 -> "07": the last two decimal digits of `v` (not negative).
inline void append_two_digits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// "09:05:07": the time of day of `tm`.
inline void append_time_of_day(std::string& out, const std::tm& tm) {
  append_two_digits(out, tm.tm_hour);
  out += ':';
  append_two_digits(out, tm.tm_min);
  out += ':';
  append_two_digits(out, tm.tm_sec);
}

// What `Format` writes for the second `when`, formatted once a second per
// thread: the lines of a busy second share it. Each format has its own cache.
template <void (*Format)(std::string&, std::time_t)>
const std::string& once_a_second(std::time_t when) {
  thread_local std::time_t cached_when = -1;
  thread_local std::string cached;
  if (when != cached_when) {
    cached.clear();
    Format(cached, when);
    cached_when = when;
  }
  return cached;
}

// What percent_decode() does with a "%" not followed by two hex digits.
enum class BrokenEscape {
  fail,  // the text cannot be decoded
  keep,  // the "%" stays as it is
};
// "/a%20b" -> "/a b" into `out`; false for a broken escape ("%zz", "%4")
// when `broken` is BrokenEscape::fail.
bool percent_decode(std::string_view in, std::string& out, BrokenEscape broken);

// "a\xff\xe2\x82b" -> "a\uFFFD\uFFFDb": `in` with each ill-formed UTF-8
// sequence (as far as it could still have begun a character) replaced by one
// U+FFFD, the way a browser decodes it; well-formed text is kept as it is.
std::string valid_utf8(std::string_view in);

// "https://ann:secret@host:8443/base" -> "https://host:8443/base": `url`
// without the user name and password of its authority, which begins after
// "://" (and a third "/", which libcurl takes as well) and ends before the
// first "/", "?" or "#"; the credentials end at its last "@". Any other text
// comes back byte for byte, UTF-8 or not.
std::string without_credentials(std::string_view url);

}  // namespace server::lib::text
