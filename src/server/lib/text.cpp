#include "server/lib/text.h"

namespace server::lib::text {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view trim(std::string_view s, std::string_view set) noexcept {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool percent_decode(std::string_view in, std::string& out, BrokenEscape broken) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    int hi = -1, lo = -1;
    if (c == '%' && i + 2 < in.size()) {
      hi = hex_value(in[i + 1]);
      lo = hex_value(in[i + 2]);
    }
    if (c != '%' || hi < 0 || lo < 0) {
      if (c == '%' && broken == BrokenEscape::fail) return false;
      out += c;
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string valid_utf8(std::string_view in) {
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto lead = static_cast<unsigned char>(in[i]);
    if (lead < 0x80) {
      out += in[i++];
      continue;
    }
    if (lead < 0xC2 || lead > 0xF4) {  // a continuation byte, an overlong lead, or past U+10FFFF
      out += replacement;
      ++i;
      continue;
    }
    std::size_t more = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    // The second byte's range is narrower after these leads: it keeps out
    // overlong forms, surrogates and code points past U+10FFFF.
    unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    std::size_t end = i + 1;
    for (; more > 0 && end < in.size(); --more, ++end) {
      auto c = static_cast<unsigned char>(in[end]);
      if (c < low || c > high) break;
      low = 0x80;
      high = 0xBF;
    }
    // One replacement for what was read of a broken sequence; the byte that
    // broke it, if any, is read again as a lead.
    if (more == 0) {
      out.append(in.substr(i, end - i));
    } else {
      out += replacement;
    }
    i = end;
  }
  return out;
}

std::string without_credentials(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t host = scheme + 3;
  if (host < url.size() && url[host] == '/') ++host;
  std::string_view authority = url.substr(host, url.find_first_of("/?#", host) - host);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, host));
  out += url.substr(host + at + 1);
  return out;
}

}  // namespace server::lib::text
