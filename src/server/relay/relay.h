// Outgoing calls to the support web service, all made by one libcurl multi
// handle on one of the service's io_contexts: a relay coroutine hands its
// call over and resumes on its own executor once the call has ended. Each
// request gets an easy handle of its own; the pool keeps at most 2 idle
// connections, each closed once idle for the idle age (90 s). Host names are
// looked up here, one at a time, and kept for a minute: libcurl's resolver
// would hold descriptors for each call whose name is being looked up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/relay/reply.h"

namespace server::relay {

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
  std::chrono::seconds idle_age{90};  // how long an idle pooled connection is kept (at least 1 s)
};

// Made once by main (a test makes its own), it keeps its context running
// while it exists, and is destroyed once that runs no more, no call under way.
class RelayClient {
 public:
  RelayClient(boost::asio::io_context& ctx, ClientOptions options);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Makes the call from any thread; resumes on the caller's executor.
  boost::asio::awaitable<Reply> perform(Call call);

  class Impl;

 private:
  bool global_;  // libcurl's global set-up succeeded
  std::unique_ptr<Impl> impl_;
};

}  // namespace server::relay
