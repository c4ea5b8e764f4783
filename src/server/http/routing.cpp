// Routing: the route table, path cleaning and the Location of a redirect.
#include "server/http/routing.h"

#include <algorithm>
#include <cstring>

#include "server/lib/text.h"

namespace server::http {

namespace text = lib::text;

void RouteTable::add(std::string pattern, Handler handler) {
  routes_.push_back({std::move(pattern), std::move(handler), {}});
}

void RouteTable::add_redirect(std::string path, std::string location) {
  routes_.push_back({std::move(path), nullptr, std::move(location)});
}

Routed RouteTable::match(std::string_view path, std::string& location) const {
  auto redirect = [&location](std::string_view to, std::size_t index, unsigned status) {
    location.clear();
    append_location(location, to, {});
    return Routed{RouteKind::redirect, nullptr, static_cast<int>(index), status};
  };
  const Route* best = nullptr;
  std::size_t best_index = 0;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    std::string_view p = r.pattern;
    // Every match begins with the pattern: its second byte rules most out.
    if (p.size() > 1 && (path.size() < 2 || path[1] != p[1])) continue;
    bool prefix = p.ends_with('/') && r.location.empty();
    bool hit = prefix ? path.starts_with(p) : path == p;
    if (hit && (best == nullptr || p.size() > best->pattern.size())) {
      best = &r;
      best_index = i;
    }
  }
  if (best != nullptr) {
    if (best->handler != nullptr)
      return {RouteKind::handler, &best->handler, static_cast<int>(best_index)};
    if (best->location.empty()) return {};
    return redirect(best->location, best_index, 302);
  }
  // The bare form "/p" of a pattern "/p/" is only reached when no pattern
  // matches it (no real pattern can be longer than the path itself).
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    std::string_view p = routes_[i].pattern;
    if (p.size() > 1 && p.ends_with('/') && routes_[i].location.empty() &&
        path.size() + 1 == p.size() && p.starts_with(path)) {
      return redirect(p, i, 301);
    }
  }
  return {};
}

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

void append_escaped_byte(std::string& out, unsigned char c) {
  out += '%';
  out += hex_digits[c >> 4];
  out += hex_digits[c & 15];
}

// Bytes a path segment holds as they are: unreserved, sub-delims, ":" "@" and "/".
bool path_byte(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != 0;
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
  if (i == 0 || target.substr(i, 3) != "://") return false;
  std::size_t end = target.find_first_of("/?", i + 3);
  rest = end == std::string_view::npos ? std::string_view{} : target.substr(end);
  return true;
}

}  // namespace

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
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      std::size_t w = out.size();
      if (w > dotdot) {
        --w;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      }
    } else {
      if (out.size() != 1) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (!path.empty() && path.back() == '/' && out != "/") out += '/';
}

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

void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

namespace {

// A path that decoding and cleaning leave as it is: rooted, without "%" and
// without an empty, "." or ".." segment (a final "/" ends no segment).
bool settled_path(std::string_view p) noexcept {
  if (!p.starts_with('/')) return false;
  const std::size_t n = p.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '%') return false;
    if (p[i] != '/' || i + 1 == n) continue;
    std::string_view next = p.substr(i + 1, 3);
    if (next[0] == '/' || next == "." || next.starts_with("./") || next == ".." || next == "../")
      return false;
  }
  return true;
}

}  // namespace

std::string_view target_query(std::string_view target) noexcept {
  std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

Routed route(const RouteTable& table, std::string_view method, std::string_view target,
             std::string& path, std::string& location) {
  if (target == "*")
    return {method == "OPTIONS" ? RouteKind::options_star : RouteKind::bad_star, nullptr};

  std::string_view rest = target;
  std::string_view absolute;
  if (absolute_form(target, absolute)) rest = absolute;
  std::size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (settled_path(raw_path)) return table.match(raw_path, location);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  if (!text::percent_decode(raw_path, path, text::BrokenEscape::fail))
    return {RouteKind::bad_target, nullptr};

  if (method != "CONNECT") {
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
  return table.match(path, location);
}

}  // namespace server::http
