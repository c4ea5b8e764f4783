// Outgoing calls to the support web service.
//
// Each of the service's io_contexts runs a libcurl multi handle of its own,
// driven through curl's socket interface; a call runs on the one of its
// caller's context, so a burst of relays spreads over the threads as their
// HTTP connections do. A relay coroutine hands its call over and resumes on
// its own executor when the transfer has ended; nothing blocks an io_context
// thread while the support service is waited for. Each request gets an easy
// handle of its own. The idle connections of all the multi handles make one
// pool: at most 2 per host, each closed once it has been idle for the idle
// age (90 s), and a later call to that host goes to the handle that holds one.
// The client looks up the host names its connections are made to itself,
// one lookup at a time, and keeps their addresses for a minute: libcurl's
// own resolver would hold descriptors of its own for each call whose name is
// being looked up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A proxy and the hosts that go direct past it; an empty proxy means a
// direct call.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
  bool operator==(const ProxyChoice&) const = default;
};

// A multi handle for each of `contexts`, with their one connection pool:
// libcurl names the sockets it wants watched and when it wants a timer, and
// only the sockets that are ready are handed back to it. Made once by main; a
// test makes its own. It keeps the contexts running while it exists, and is
// destroyed once they run no more, with no call under way.
class RelayClient {
 public:
  RelayClient(const std::vector<boost::asio::io_context*>& contexts, ClientOptions options);
  RelayClient(boost::asio::io_context& ctx, ClientOptions options);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Makes the call on the multi handle that holds an idle connection to its
  // host, else on that of the caller's context (the first context's for a
  // caller on none of them); resumes on the caller's executor.
  boost::asio::awaitable<Reply> perform(Call call);

  // How long an idle pooled connection is kept, in whole seconds (at least
  // 1). Applies to connections that fall idle from then on.
  void set_idle_age(std::chrono::seconds age);

  class Multi;
  class Pool;
  class Names;
  class Job;

  // Hands the call to its multi handle.
  void submit(std::unique_ptr<Job> job);

 private:
  // The caller's context's handle, made there by its first call.
  Multi& own();

  std::vector<boost::asio::io_context*> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> running_;
  std::string user_agent_;
  std::pair<ProxyChoice, ProxyChoice> proxies_;  // for http and https, read once
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Names> names_;
  // One a context, each touched only by its context's thread: the first made
  // at once, each other one by the first call from its context, so that a
  // context that relays nothing holds no descriptors for it.
  std::vector<std::unique_ptr<Multi>> multis_;
};

// The "Referer" of a request that follows a redirect from `from` to `to`:
// `from` without credentials or fragment, or nothing from https to http.
std::string referer_for(std::string_view from, std::string_view to);

// Whether the NO_PROXY text `no_proxy` sends a call to the host name `host`
// past the proxy: "*", or a name in its list (separated by commas) that is
// `host` or a domain above it, a leading or trailing dot ignored.
//   "example.com" sends "example.com" and "www.example.com" past, not "nonexample.com"
bool bypasses_proxy(std::string_view host, std::string_view no_proxy);

// The proxy for `url` and the hosts that go direct, from the environment:
// HTTP_PROXY or http_proxy for http, HTTPS_PROXY or https_proxy for https,
// NO_PROXY or no_proxy; the upper-case name wins when both are set and not
// empty.
using Getenv = std::function<const char*(const char*)>;
ProxyChoice choose_proxy(std::string_view url, const Getenv& getenv);

}  // namespace server::lib::relay
