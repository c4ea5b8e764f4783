// Outgoing calls to the support web service.
//
// Every call runs on one libcurl multi handle driven by a thread of its own,
// started on first use. A relay coroutine hands its call over and resumes on
// its own executor when the transfer has ended; nothing blocks an io_context
// thread while the support service is waited for. All calls share the multi
// handle's pool: at most 2 idle connections, none older than 90 s.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace server::lib::relay {

struct Call {
  std::string url;
  bool post = false;             // POST `body` as form data, else GET without body
  std::string body;              // sent as is, "Content-Length: 0" when empty
  std::size_t reply_limit = 2;   // the reading stops once the body holds more
  long timeout_ms = 2000;        // from start to the last byte, redirects included
};

struct Reply {
  // The final reply head arrived (not a redirect being followed, not an
  // interim 1xx). Without it the call failed and `body` is empty.
  bool answered = false;
  long status = 0;               // of the final reply head
  // The body after undoing gzip, at most `reply_limit + 1` bytes: what was
  // read before the end, the time limit, a read error or the size cap.
  std::string body;
  bool cut = false;              // the body did not arrive whole
};

// "orvane-license/" and the version: the "User-Agent" of every call.
std::string user_agent();

boost::asio::awaitable<Reply> perform(Call call);

// Drives every call from `ctx`, one of the service's own threads, instead of
// a thread of the engine's own; to be called before the first call.
void run_on(boost::asio::io_context& ctx);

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
