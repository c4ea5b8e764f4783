// The HTTP server that the service starts: one coroutine per connection,
// and the cap on the connections open at once.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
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
// process (standard streams, log, database, both listeners, five
// descriptors per thread, the relays' pool and their one name lookup at a
// time), at two descriptors a connection: its own and that of a relay it may
// run. At least 1.
std::size_t derived_conn_cap(std::uint64_t open_files, std::int64_t sessions,
                             std::size_t threads) noexcept;

// The HTTP connections open at once, at most `cap`. A connection counts from
// its admission to its end. It is idle while it waits for the first byte of
// a request, its first or the next; at the cap the connection idle longest
// is closed to make room for a new one. A connection that is reading or
// answering a request is never closed for one.
class OpenConnections {
 public:
  // `ex` runs the admitting task.
  OpenConnections(boost::asio::any_io_executor ex, std::size_t cap);
  OpenConnections(const OpenConnections&) = delete;
  OpenConnections& operator=(const OpenConnections&) = delete;

  std::size_t cap() const noexcept { return cap_; }

  // Waits for a place for one more connection: there is one under the cap;
  // else the connection idle longest is closed and its end waited for; with
  // none idle, the first connection that ends or goes idle is waited for.
  boost::asio::awaitable<void> admit();

  // One admitted connection, from its first step to its end. Joining and
  // leaving the set take its lock; going idle and busy, once a request, only
  // change the member's own state, so connections on different threads do
  // not meet on a shared lock for every request.
  class Member {
   public:
    // `socket` is the connection's; a closing member shuts it from the
    // admitting thread, so it must stay open until this member is gone.
    Member(OpenConnections& set, lib::platform::native_socket socket) noexcept;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    ~Member();
    // Before the wait for a request's first byte.
    void idle() noexcept;
    // That byte has arrived: no when the connection was closed meanwhile to
    // make room, and must end.
    bool busy() noexcept;

   private:
    friend class OpenConnections;
    static constexpr std::uint64_t closing = ~std::uint64_t{0};
    OpenConnections& set_;
    lib::platform::native_socket socket_;
    Member* prev_ = nullptr;  // the set's members, in order of joining
    Member* next_ = nullptr;
    // 0 while busy, `closing` once closed to make room, else the time
    // (steady clock ticks) it went idle.
    std::atomic<std::uint64_t> state_{0};
  };

 private:
  Member* close_idle_longest() noexcept;
  void wake() noexcept;

  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::size_t cap_;
  Signal room_;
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
