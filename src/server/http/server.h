// The HTTP server that the service starts: one coroutine per connection,
// and the cap on the connections open at once.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "server/http/routing.h"
#include "server/lib/platform.h"

namespace server::http {

// "5ms", "640ms", "1s".
std::string duration_text(std::chrono::milliseconds d);

// The HTTP connections served at once when the setting leaves it to the
// service: the open-file limit less the presence sessions (`sessions`, and
// one more being handed to a worker) and a reserve for the rest of the
// process (standard streams, log, database, both listeners, three
// descriptors per thread, the relays' pool, multi handle and their one name
// lookup at a time, the status page's host-name lookups), at two
// descriptors a connection: its own and that of a relay it may run. At
// least 1.
std::size_t derived_conn_cap(std::uint64_t open_files, std::int64_t sessions,
                             std::size_t threads) noexcept;

// The HTTP connections open at once, at most `cap`. A connection counts from
// its admission to its end. It is idle while it waits for the first byte of
// a request, its first or the next, with none received; at the cap the
// connection idle longest is closed to make room for a new one. A connection
// with a request arrived, or being answered, is never closed for one, nor is
// one receiving a request, unless that request has been arriving for longer
// than `slow` (zero: never) and no connection is idle.
class OpenConnections {
 public:
  // `ex` runs the admitting task.
  OpenConnections(boost::asio::any_io_executor ex, std::size_t cap,
                  std::chrono::steady_clock::duration slow = {});
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;

  std::size_t cap() const noexcept { return cap_; }

  // Waits for a place for one more connection: there is one under the cap;
  // else the connection idle longest (or the request slow longest) is closed
  // and its end waited for; with none of them, the first connection that ends,
  // goes idle or turns slow is waited for.
  boost::asio::awaitable<void> admit();

  // One admitted connection, from its first step to its end. Joining and
  // leaving the set take its lock; a change of state only changes the
  // member's own, so connections on different threads do not meet on a
  // shared lock for every request.
  class Member {
   public:
    // `socket` is the connection's; a closing member shuts it from the
    // admitting thread, so it must stay open until this member is gone.
    Member(OpenConnections& set, lib::platform::native_socket socket) noexcept;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ~Member();
    // Before the wait for a request's first byte; `first` for the first
    // request of the connection.
    void idle(bool first) noexcept;
    // A request has begun to arrive, at `since` (now_ticks()), and more of
    // its head or body is waited for.
    bool receiving(std::uint64_t since) noexcept;
    // A request's first byte has arrived, or it is whole. Both answer no when
    // the connection was closed meanwhile to make room, and must end.
    bool busy() noexcept;

   private:
    friend class OpenConnections;
    static constexpr std::uint64_t closing = ~std::uint64_t{0};
    static constexpr std::uint64_t receiving_bit = std::uint64_t{1} << 63;
    static constexpr std::uint64_t fresh_bit = std::uint64_t{1} << 62;  // no request yet
    static constexpr std::uint64_t time_bits = fresh_bit - 1;
    OpenConnections& set_;
    lib::platform::native_socket socket_;
    Member* prev_ = nullptr;  // the set's members, in order of joining
    Member* next_ = nullptr;
    // 0 while busy, `closing` once closed to make room, else the time it went
    // idle (with `fresh_bit` before its first request), or with
    // `receiving_bit` the time its request began to arrive.
    std::atomic<std::uint64_t> state_{0};
  };

  // The steady clock's ticks, at least 1 (0 is a member's busy state).
  static std::uint64_t now_ticks() noexcept;

 private:
  // How long a new connection may wait for its first request before it
  // counts as idle: its request may be on the way.
  static constexpr std::uint64_t fresh_grace =
      std::chrono::steady_clock::duration(std::chrono::milliseconds(100)).count();
  Member* close_one(std::uint64_t now, std::uint64_t& due) noexcept;
  void wake() noexcept;
  void wake_at(std::uint64_t due);

  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::size_t cap_;
  std::uint64_t slow_;  // in ticks; 0: never
  Signal room_;
  boost::asio::steady_timer slow_timer_;  // admit()'s, to look again when a request turns slow
  std::uint64_t slow_due_ = 0;            // when it fires; 0 unset
  std::mutex lock_;
  std::size_t count_ = 0;    // connections admitted and not ended
  std::size_t closing_ = 0;  // of those, closed to make room and not ended yet
  Member* first_ = nullptr;
  Member* last_ = nullptr;
  // admit() waits for room; read by every member that goes idle.
  alignas(64) std::atomic<bool> waiting_ = false;
};

// Serves one connection until the client closes it, asks to close, or the
// exchange fails; requests are answered one after another, in order. The
// connection is a member of `open`, admitted before.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket conn,
                                              const RouteTable& table, OpenConnections& open);

}  // namespace server::http
