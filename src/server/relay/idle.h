// The idle connections of the pool. libcurl keeps at most `pool_size` of
// them (the relays talk to one host: that many to it) and looks at their
// age only when a later call looks for one to reuse, so with no further
// call one would stay open for good. The keeper shuts one down once it has
// been idle for the idle age, and then sweeps: a call that gets no socket
// has libcurl look at its pool, find the dead connection and close it.
// libcurl does that at most once a second, so while a connection that was
// shut is left, the keeper sweeps again a second later.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace server::relay {

class IdleKeeper {
 public:
  static constexpr long pool_size = 2;

  struct Hooks {
    std::function<void(curl_socket_t)> shut;  // shuts the connection's socket down
    std::function<void()> sweep;              // starts a sweep; swept() follows it
  };

  // What the keeper knows of one connection, from its opening to its closing.
  struct Conn {
    Conn(boost::asio::io_context& ctx, curl_socket_t s) : fd(s), timer(ctx) {}
    curl_socket_t fd;
    boost::asio::steady_timer timer;
    std::uint64_t spell = 0;  // the idle spell the timer waits for; 0 for none
    bool watched = false;     // a transfer waits on it
    bool shut = false;
  };

  IdleKeeper(boost::asio::io_context& ctx, std::chrono::seconds age, Hooks hooks);

  // A transfer waits on the connection, or no more.
  void watched(Conn& c, bool yes);
  // A transfer that ended left the connection in the pool: its idle age
  // starts, unless another transfer already waits on it.
  void fell_idle(const std::shared_ptr<Conn>& c);
  void closed(Conn& c);
  void swept();

  // In whole seconds, at least 1; for the connections that fall idle from
  // then on. Safe from any thread.
  void set_age(std::chrono::seconds age);
  // libcurl drops a connection idle for more whole seconds than this
  // (CURLOPT_MAXAGE_CONN), a second before the keeper would shut it.
  long max_age() const { return age_s_.load() - 1; }

 private:
  void expire(Conn& c, std::uint64_t spell);
  void sweep();

  Hooks hooks_;
  std::atomic<long> age_s_{90};
  std::uint64_t spells_ = 0;
  std::size_t shut_left_ = 0;  // connections shut that libcurl has not closed yet
  bool sweeping_ = false;
  boost::asio::steady_timer sweep_timer_;
};

}  // namespace server::relay
