// Outgoing calls to the support web service.
//
// Every call runs on one libcurl multi handle driven through curl's socket
// interface, on one of the service's io_contexts. A relay coroutine hands its
// call over and resumes on its own executor when the transfer has ended;
// nothing blocks an io_context thread while the support service is waited
// for. Each request gets an easy handle of its own; all share the multi
// handle's pool: at most 2 idle connections, each closed once it has been
// idle for the idle age (90 s).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/lib/relay_reply.h"

namespace server::lib::relay {

struct Call {
  std::string url;
  bool post = false;            // POST `body` as form data, else GET without body
  std::string body;             // sent as is, "Content-Length: 0" when empty
  std::size_t reply_limit = 2;  // the reading stops once the body holds more
  long timeout_ms = 2000;       // from start to the last byte, redirects included
};

// What every call of a client shares.
struct ClientOptions {
  std::string user_agent;             // the "User-Agent" of every call
  std::chrono::seconds idle_age{90};  // how long an idle pooled connection is kept
};

// The multi handle with its connection pool, run on `ctx`: libcurl names the
// sockets it wants watched and when it wants a timer, and only the sockets
// that are ready are handed back to it. Made once by main; a test makes its
// own. It keeps `ctx` running while it exists, and is destroyed once `ctx`
// runs no more, with no call under way.
class RelayClient {
 public:
  RelayClient(boost::asio::io_context& ctx, ClientOptions options);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Makes the call from the client's context; resumes on the caller's executor.
  boost::asio::awaitable<Reply> perform(Call call);

  // How long an idle pooled connection is kept, in whole seconds (at least
  // 1). Applies to connections that fall idle from then on.
  void set_idle_age(std::chrono::seconds age);

  class Multi;

 private:
  std::unique_ptr<Multi> multi_;
};

// The proxy for `url` and the hosts that go direct, from the environment:
// HTTP_PROXY or http_proxy for http, HTTPS_PROXY or https_proxy for https,
// NO_PROXY or no_proxy; the upper-case name wins when both are set and not
// empty. An empty proxy means a direct call.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
  bool operator==(const ProxyChoice&) const = default;
};
// The "Referer" of a request that follows a redirect from `from` to `to`:
// `from` without credentials or fragment, or nothing from https to http.
std::string referer_for(std::string_view from, std::string_view to);

using Getenv = std::function<const char*(const char*)>;
ProxyChoice choose_proxy(std::string_view url, const Getenv& getenv);

}  // namespace server::lib::relay
