// Routing: the route table, path cleaning, percent-decoding of the target
// and the Location of a redirect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/http/handler.h"

namespace server::http {

// What the route table makes of one request.
enum class RouteKind {
  handler,       // call `handler`
  options_star,  // OPTIONS *: 200, "Content-Length: 0"
  bad_star,      // "*" with another method: 400
  redirect,      // 301 (or 302) to `location`
  not_found,     // 404
  bad_target,    // the target cannot be decoded: 400
};
struct Routed {
  RouteKind kind = RouteKind::not_found;
  const Handler* handler = nullptr;  // the table's, of a handler entry
  int route = -1;         // the route table's entry that decided, -1 for none
  unsigned status = 301;  // of a redirect
};

// The route table, in the order the routes are added. A pattern that
// ends in "/" matches every path that begins with it, any other pattern only
// itself; the longest matching pattern wins; matching is case-sensitive.
// A pattern "/p/" also answers its bare form "/p" with a redirect to "/p/".
class RouteTable {
 public:
  void add(std::string pattern, Handler handler);
  // Exactly `path`, and no path below it, answers 302 to `location`.
  void add_redirect(std::string path, std::string location);
  std::size_t size() const noexcept { return routes_.size(); }
  std::string_view pattern(std::size_t i) const noexcept { return routes_[i].pattern; }

  // The route of a decoded, clean `path`: a handler, a redirect with its
  // Location in `location` (the pattern of a bare form, 301; a redirect
  // entry's location, 302), or not_found.
  Routed match(std::string_view path, std::string& location) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    std::string location;  // of a redirect entry
  };
  std::vector<Route> routes_;
};

// "" -> "/", "a" -> "/a", "/a/./b/../c//" -> "/a/c/"; the final "/" stays.
void clean_path(std::string_view path, std::string& out);

// The value of a Location header: `path` percent-encoded where a path may not
// hold the byte as it is, then "?" and `query` (its bytes outside 0x21..0x7E
// encoded) when `query` is not empty. Never holds a control byte or a blank.
void append_location(std::string& out, std::string_view path, std::string_view query);

// `text` with & < > " ' written as HTML character references.
void append_html_escaped(std::string& out, std::string_view text);

// Routes `target` (origin form, absolute form, "*" or a CONNECT authority).
// `path` and `location` are scratch texts the caller keeps between requests;
// `location` holds the redirect's target for RouteKind::redirect.
Routed route(const RouteTable& table, std::string_view method, std::string_view target,
             std::string& path, std::string& location);

// The raw query of a target: after its first "?", empty without one.
std::string_view target_query(std::string_view target) noexcept;

}  // namespace server::http
