// The parts of HTTP serving that need no socket: routing, path cleaning,
// answer framing, content-type sniffing, dates and the accept back-off.
#include "server/lib/http.h"

#include <algorithm>
#include <cstring>

#include "server/lib/platform.h"

namespace server::lib::http {

// The empty location marks a handler's route; match() tells the two kinds apart by it. Neither
// adding nor matching takes a lock, so routes must be in place before threads match concurrently.
void RouteTable::add(std::string pattern, Handler handler) { routes_.push_back({std::move(pattern), handler, {}}); }

void RouteTable::add_redirect(std::string path, std::string location) {
  routes_.push_back({std::move(path), nullptr, std::move(location)});
}

// The longest matching pattern wins, and of equal ones the first added. A handler's pattern ending
// in "/" matches everything below it, while other patterns and redirect entries match only the
// exact path. With "/" and "/status/" added, "/status/x" goes to "/status/".
RouteTable::Match RouteTable::match(std::string_view path) const noexcept {
  Match best;
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    std::string_view p = r.pattern;
    bool prefix = p.ends_with('/') && r.location.empty();
    bool hit = prefix ? path.starts_with(p) : path == p;
    if (hit && (best.route < 0 || p.size() > best_len)) {
      best = {r.handler, r.location, 302, static_cast<int>(i)};  // 302 for a redirect entry
      best_len = p.size();
    }
  }
  if (best.route >= 0) return best;
  // The bare form "/p" of a pattern "/p/" is only reached when no pattern
  // matches it (no real pattern can be longer than the path itself).
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    std::string_view p = routes_[i].pattern;
    // The size test lets the path lack only the final slash: "/p" (2 bytes) fits "/p/" (3 bytes).
    // The pattern "/" is left out, so an empty path gets no redirect from here.
    if (p.size() > 1 && p.ends_with('/') && routes_[i].location.empty() && path.size() + 1 == p.size() &&
        p.starts_with(path)) {
      return {nullptr, p, 301, static_cast<int>(i)};
    }
  }
  return {};
}

RouteTable& routes() noexcept {
  // Built on the first call, so it can be used during static initialization whatever the order of
  // the source files.
  static RouteTable table;
  return table;
}

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char hex_digits[] = "0123456789ABCDEF";

// The byte must be unsigned: a negative char shifted right would index before the digits. 0x2F
// gives "%2F".
void append_escaped_byte(std::string& out, unsigned char c) {
  out += '%';
  out += hex_digits[c >> 4];
  out += hex_digits[c & 15];
}

// Bytes a path segment holds as they are: unreserved, sub-delims, ":" "@" and "/".
bool path_byte(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
  // separately.
  return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != 0;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "http://host:80/a?b" -> "/a?b" (empty without a path); false when the
// target is not in absolute form.
bool absolute_form(std::string_view target, std::string_view& rest) noexcept {
  std::size_t i = 0;
  while (i < target.size()) {
    char c = target[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!(alpha || (i > 0 && other))) break;
    ++i;
  }
  // The scheme must be followed by "://", so "host:443" is not absolute: the scan stops after
  // "host" and finds ":44".
  if (i == 0 || target.substr(i, 3) != "://") return false;
  std::size_t end = target.find_first_of("/?", i + 3);
  rest = end == std::string_view::npos ? std::string_view{} : target.substr(end);
  return true;
}

}  // namespace

bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // Both digits must lie inside the input: "%41" passes with 2 < 3, "%4" fails. On failure `out`
    // keeps what was decoded so far, so callers must not use it. A "+" stays a plus.
    if (i + 2 >= in.size()) return false;
    int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Builds the path segment by segment, dropping empty and "." segments and letting ".." remove the
// last one written. "/a//b/../c/" grows to "/a/b", shrinks to "/a", becomes "/a/c" and ends as
// "/a/c/". The result always begins with "/", even for empty input.
void clean_path(std::string_view path, std::string& out) {
  out.clear();
  out += '/';
  // Rooted cleaning: `dotdot` is where ".." may no longer back up to.
  const std::size_t n = path.size();
  std::size_t r = 0;
  const std::size_t dotdot = 1;
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      // Past this branch a "." has at least one byte after it, so the next test may read path[r +
      // 1].
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      std::size_t w = out.size();
      if (w > dotdot) {
        --w;
        while (w > dotdot && out[w] != '/') --w;
        // Cuts the last segment together with its slash: "/a/b" becomes "/a", and "/a" becomes
        // "/". At the root ".." has no effect.
        out.resize(w);
      }
    } else {
      if (out.size() != 1) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  // The loop drops the final slash, which matters to matching, so it is put back; the root already
  // has its own.
  if (!path.empty() && path.back() == '/' && out != "/") out += '/';
}

// `path` is decoded text, so "%" and "?" in it are escaped and cannot be read as an escape or the
// start of a query. `query` is still as the client sent it: its "%" stays, and only controls,
// blanks and bytes from 0x7F up are escaped.
void append_location(std::string& out, std::string_view path, std::string_view query) {
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (path_byte(c)) {
      out += ch;
    } else {
      append_escaped_byte(out, c);
    }
  }
  if (query.empty()) return;
  out += '?';
  for (char ch : query) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c >= 0x7F) {
      append_escaped_byte(out, c);
    } else {
      out += ch;
    }
  }
}

// One pass over the input, so the "&" of an inserted entity is not escaped again. Both quotes are
// covered, which lets the text stand in a quoted attribute too.
void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// Splits at the first "?", so "/a?b?c" gives "b?c"; "/a" and "/a?" both give an empty query. The
// view points into `target` and lives no longer than it.
std::string_view target_query(std::string_view target) noexcept {
  std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// Decodes the path, cleans it, then looks it up; the first step that settles the answer returns.
// `path` receives the decoded path, and `location` is meaningful only for a redirect, as it also
// serves as scratch space for the cleaning.
Routed route(const RouteTable& table, std::string_view method, std::string_view target, std::string& path,
             std::string& location) {
  if (target == "*") return {method == "OPTIONS" ? RouteKind::options_star : RouteKind::bad_star, nullptr};

  std::string_view rest = target;
  std::string_view absolute;
  if (absolute_form(target, absolute)) rest = absolute;
  std::size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  if (!percent_decode(raw_path, path)) return {RouteKind::bad_target, nullptr};

  if (method != "CONNECT") {
    // Cleaning follows decoding, so escaped dots count: "/a/%2E%2E/b" decodes to "/a/../b" and
    // redirects to "/b". "/a%20b" is clean once decoded and goes on to the table. An absolute
    // target without a path has an empty one here and is redirected to "/".
    clean_path(path, location);
    if (location != path) {
      // `location` holds the cleaned path; encode it into place.
      std::string cleaned;
      cleaned.swap(location);
      location.clear();
      append_location(location, cleaned, query);
      return {RouteKind::redirect, nullptr};
    }
  }
  RouteTable::Match m = table.match(path);
  if (m.handler != nullptr) return {RouteKind::handler, m.handler, m.route};
  if (!m.redirect.empty()) {
    location.clear();
    append_location(location, m.redirect, {});
    return {RouteKind::redirect, nullptr, m.route, m.status};
  }
  return {RouteKind::not_found, nullptr};
}

// Chooses how the client learns where the body ends: by its length up to the limit, else by chunks
// in HTTP/1.1, else by closing the connection. An HTTP/1.0 GET with a body over the limit
// therefore closes even if keep-alive was asked for; a HEAD answer has no body and need not.
Framing frame_answer(unsigned version, bool head, bool keep_alive, std::size_t body_size) noexcept {
  Framing f;
  const bool http11 = version >= 11;
  f.send_body = !head;
  f.content_length = body_size <= buffered_body_limit;
  f.chunked = !f.content_length && !head && http11;
  f.close = !keep_alive || (!f.content_length && !head && !http11);
  // Each header is sent only where it departs from the version's default: HTTP/1.1 stays open
  // unless told otherwise, HTTP/1.0 closes.
  f.close_header = f.close && http11;
  f.keep_alive_header = !http11 && !f.close;
  return f;
}

std::string_view sniff_content_type(std::string_view body) noexcept {
  constexpr std::string_view text = "text/plain; charset=utf-8";
  // Only the first 512 bytes are looked at, so the cost does not grow with the body.
  std::string_view data = body.substr(0, 512);
  if (data.empty()) return text;

  // Byte-order marks.
  if (data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16";
  if (data.starts_with("\xEF\xBB\xBF")) return text;

  // Markup, after leading white space; a tag name ends in a blank or ">".
  std::size_t ws = 0;
  while (ws < data.size() && std::strchr("\t\n\x0c\r ", data[ws]) != nullptr && data[ws] != 0) ++ws;
  std::string_view lead = data.substr(ws);
  static constexpr std::string_view html_tags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                   "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                                   "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : html_tags) {
    // One byte must follow the tag, hence "<=". It also separates tags with a common start:
    // "<body>" fails "<B" because "o" follows, then matches "<BODY".
    if (lead.size() <= tag.size() || !ascii_iequals(lead.substr(0, tag.size()), tag)) continue;
    char next = lead[tag.size()];
    if (next == ' ' || next == '>') return "text/html; charset=utf-8";
  }
  if (lead.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Binary signatures.
  struct Signature {
    std::string_view magic;
    std::string_view type;
  };
  static constexpr Signature signatures[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("\x1F\x8B\x08", 3), "application/x-gzip"},
  };
  for (const Signature& s : signatures) {
    if (data.starts_with(s.magic)) return s.type;
  }

  // A byte that never occurs in text makes the body binary.
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    // Tab, line feed, form feed, carriage return and escape (0x1B) are the control bytes that
    // still pass as text.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return text;
}

// The names come from fixed tables because HTTP dates are English whatever the locale. The text
// ends in "GMT", so the fields must be in UTC.
void append_http_date(std::string& out, std::time_t when) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = platform::utc_time(when);
  auto two = [&out](int v) {
    out += static_cast<char>('0' + v / 10 % 10);
    out += static_cast<char>('0' + v % 10);
  };
  out += days[tm.tm_wday % 7];
  out += ", ";
  two(tm.tm_mday);
  out += ' ';
  out += months[tm.tm_mon % 12];
  out += ' ';
  out += std::to_string(tm.tm_year + 1900);
  out += ' ';
  two(tm.tm_hour);
  out += ':';
  two(tm.tm_min);
  out += ':';
  two(tm.tm_sec);
  out += " GMT";
}

// Only whole seconds are shortened: 2000 gives "2s", 1500 stays "1500ms", and zero is "0ms".
std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace server::lib::http
