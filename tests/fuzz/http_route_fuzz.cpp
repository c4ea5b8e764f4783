// Routing of any request target: percent-decoding, path cleaning, the route
// table of the service's seven patterns, and the Location of redirects.
//
// The first byte picks the method; the rest is the target. Beyond not
// crashing: a cleaned path is rooted, has no empty, "." or ".." segment and
// cleans to itself; a Location never holds a control byte or a blank, and
// following redirects reaches an answer within two steps; the HTML link text
// holds no markup.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/http/routing.h"
#include "server/lib/text.h"

namespace http = server::http;
using boost::asio::awaitable;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "http_route_fuzz: %s\n", what);
  std::abort();
}

awaitable<void> handler(http::Answer&, http::Request&) { co_return; }

const http::RouteTable& table() {
  static const http::RouteTable t = [] {
    http::RouteTable r;
    for (const char* p :
         {"/users/", "/mardocmdstat/", "/valid/", "/report/", "/version/", "/history/", "/log/"})
      r.add(p, handler);
    return r;
  }();
  return t;
}

void check_cleaned(std::string_view path, const std::string& cleaned) {
  check(cleaned.starts_with('/'), "a cleaned path that is not rooted");
  check(cleaned.find("//") == std::string::npos, "a cleaned path with an empty segment");
  for (std::string_view dots : {"/./", "/../"})
    check(cleaned.find(dots) == std::string::npos, "a dot segment left");
  check(!cleaned.ends_with("/.") && !cleaned.ends_with("/.."), "a final dot segment left");
  check(cleaned == "/" || cleaned.ends_with('/') == path.ends_with('/'), "the final slash changed");
  std::string again;
  http::clean_path(cleaned, again);
  check(again == cleaned, "cleaning is not idempotent");
}

void check_location(std::string_view location) {
  check(location.starts_with('/'), "a Location that is not a rooted path");
  for (char c : location) {
    auto u = static_cast<unsigned char>(c);
    check(u > 0x20 && u < 0x7F, "a Location with a control byte, a blank or a byte over 0x7E");
  }
  std::string link;
  http::append_html_escaped(link, location);
  check(link.find_first_of("<>\"'") == std::string::npos, "markup in the link text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view methods[] = {"GET",     "HEAD",    "POST",
                                                 "OPTIONS", "CONNECT", "PUT"};
  const std::string_view method = methods[data[0] % std::size(methods)];
  const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string decoded;
  if (server::lib::text::percent_decode(target, decoded, server::lib::text::BrokenEscape::fail)) {
    check(decoded.size() <= target.size(), "decoding made the text longer");
    std::string cleaned;
    http::clean_path(decoded, cleaned);
    check_cleaned(decoded, cleaned);
  }

  std::string path, location;
  std::string next = std::string(target);
  for (int step = 0;; ++step) {
    http::Routed r = http::route(table(), method, next, path, location);
    if (r.kind == http::RouteKind::handler) {
      const auto* fn = r.handler ? r.handler->target<decltype(&handler)>() : nullptr;
      check(fn != nullptr && *fn == handler, "a handler that is not the table's");
    }
    if (r.kind != http::RouteKind::redirect) break;
    check(step < 2, "redirects that do not end");
    check_location(location);
    check(http::target_query(location).empty() || next.find('?') != std::string::npos,
          "a query made up");
    next = location;
  }
  return 0;
}
