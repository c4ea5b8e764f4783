// The rules of a call's requests: how each is set up, which redirect is
// followed and how, and what the call comes to, why when it is not "ok".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/lib/curl_handles.h"
#include "server/lib/text.h"
#include "server/relay/relay.h"
#include "server/relay/reply.h"

namespace server::relay {

namespace curl = lib::curl;

// A proxy (none: a direct call) and the hosts that go direct past it.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
  bool operator==(const ProxyChoice&) const = default;
};

// The proxy for `url` from HTTP_PROXY or http_proxy (HTTPS_ for https), and
// NO_PROXY or no_proxy; the upper-case name wins when both are set, not empty.
using Getenv = std::function<const char*(const char*)>;
ProxyChoice choose_proxy(std::string_view url, const Getenv& getenv);

// Whether the NO_PROXY text `no_proxy` sends a call to the host name `host`
// past the proxy: "*", or a name in its list (separated by commas) that is
// `host` or a domain above it, a leading or trailing dot ignored.
//   "example.com" sends "example.com" and "www.example.com" past, not "nonexample.com"
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

// The "Referer" of a request that follows a redirect from `from` to `to`:
// `from` without credentials or fragment, or nothing from https to http.
std::string referer_for(std::string_view from, std::string_view to);

// A host name to look up for a request's connection (in lower case, an
// international name in punycode), and the port it goes to.
struct Peer {
  std::string host;
  std::string port;
};

// How a request for `url` goes out through `proxy`, its scheme's.
struct Route {
  ProxyChoice proxy;        // what libcurl is handed: none for a direct call
  std::vector<Peer> peers;  // the names its connection needs looked up here
};
Route route_for(const std::string& url, const ProxyChoice& proxy);

// Why a call was not "ok": what libcurl reported for its last request
// (`os_error`: the system's, of a failed connect), what the reply came to,
// and whether that request went out and got no reply head.
RelayFailure failure_of(CURLcode result, long os_error, const ReplyReader& reader, bool unanswered);

// What every request of a client shares: its header lines, and the proxies
// the environment named when the client was made.
struct Common {
  Common(std::string agent, const Getenv& getenv);
  std::string user_agent;
  curl::List headers;  // null when libcurl could not make it
  ProxyChoice http, https;
  const ProxyChoice& proxy_for(std::string_view url) const {
    return lib::text::starts_with_nocase(url, "https:") ? https : http;
  }
};

// A call's requests, one after the other: the first, then each one a
// redirect leads to.
class Request {
 public:
  explicit Request(Call call);
  const std::string& url() const noexcept { return url_; }
  // Rounded up, so that the call never ends before its limit; 0 or less
  // once it has run out.
  long left_ms() const;

  // An easy handle for the next request through `proxy`, to the addresses
  // of `resolve` ("+host:port:addresses"); null when libcurl refuses it.
  curl::Easy make(const Common& common, const ProxyChoice& proxy, curl::List resolve);
  // After the request on `easy` ended with `result`: nothing when a redirect
  // is followed, this being the next request now; else the call's reply.
  std::optional<Reply> after(CURL* easy, CURLcode result);

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self);
  static int on_send(void* self, char*, char*, int, int);

  Call call_;
  ReplyReader reader_;
  std::string url_;  // of the request under way
  std::string referer_;
  bool post_;
  int requests_ = 0;
  bool awaiting_head_ = false;  // a request went out, no reply head came since
  std::chrono::steady_clock::time_point deadline_;
  curl::List resolve_;
};

}  // namespace server::relay
