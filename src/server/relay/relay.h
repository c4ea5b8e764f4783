// Outgoing calls to the support web service, made by a libcurl multi handle
// on one of the service's io_contexts (in a burst, also on the caller's): a
// relay coroutine hands its call over and resumes on its own executor once
// the call has ended. Each request gets an easy handle of its own; the pool
// keeps at most 2 idle connections, each closed once idle for the idle age
// (90 s). Host names are looked up here, one at a time per handle, and kept
// for a minute: libcurl's resolver would hold descriptors for each call
// whose name is being looked up.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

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

// Made once by main (a test makes its own), it keeps its contexts running
// while it exists, and is destroyed once they run no more, no call under way.
class RelayClient {
 public:
  // The calls in flight on the first handle from which on a call made on
  // another of the contexts goes on that context's own handle, made when
  // first needed, which takes a new connection for each call and keeps none.
  static constexpr std::size_t spill_at = 64;

  RelayClient(std::vector<boost::asio::io_context*> contexts, ClientOptions options);
  RelayClient(boost::asio::io_context& ctx, ClientOptions options);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Makes the call from any thread; resumes on the caller's executor.
  boost::asio::awaitable<Reply> perform(Call call);

  class Impl;

 private:
  // A context's handle, touched on its thread alone but for its count.
  struct Slot {
    boost::asio::io_context* ctx;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::unique_ptr<Impl> impl;
  };
  Impl& handle_for(const boost::asio::any_io_executor& caller);

  bool global_;  // libcurl's global set-up succeeded
  ClientOptions options_;
  std::vector<Slot> slots_;
};

}  // namespace server::relay
