// Listening sockets and address texts shared by the presence port and the
// HTTP API, and the completion token every awaited operation takes.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef ORVANE_EPOLL_PRESENCE
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "server/lib/metrics.h"
#include "server/lib/platform.h"

namespace server::lib::net {

using boost::asio::ip::tcp;

// An awaited operation answers its error as a value, never throws it:
// `auto [ec, n] = co_await s.async_read_some(buf, use);`
inline constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);

// A connection bound to the io_context it was accepted onto.
using ContextSocket = tcp::socket::rebind_executor<boost::asio::io_context::executor_type>::other;

// "a.b.c.d:port" for IPv4 (IPv4-mapped IPv6 included), "[addr%zone]:port" for IPv6.
std::string address_text(const tcp::endpoint& ep);

// The endpoint an address text names, its inverse: "10.0.0.7:50123",
// "[fe80::1%eth0]:7"; nothing for a text of any other form.
std::optional<tcp::endpoint> parse_address_text(std::string_view text);

// What every connection a listener accepts starts with: no delay, and
// keep-alive probes when `keepalive_idle_s` is above 0.
struct ConnOptions {
  int keepalive_idle_s = 0;      // the first probe after so many idle seconds; 0: no probes
  int keepalive_interval_s = 0;  // then one every so many seconds
  int keepalive_count = 0;       // unanswered probes that drop the connection; 0: the system's
};

// A listening socket and the options of the connections it accepts. Where
// accepted connections inherit them (Linux), they are set once on the
// listener; elsewhere accept_loop sets them on each connection.
struct Listener {
  tcp::acceptor acceptor;
  ConnOptions options;
};

// A listener on every local address: one dual-stack IPv6 socket where the
// host takes IPv4-mapped addresses, else one IPv4 socket. The listen queue is
// the longest the system grants. `ec` tells why it could not be opened.
Listener open_listener(boost::asio::io_context& ctx, std::uint16_t port, const ConnOptions& options,
                       boost::system::error_code& ec);

// accept(2) failures that say nothing about the listener itself: out of
// descriptors or memory, or a network error of the connection being
// accepted. Such a failure is waited out and accepting goes on.
bool accept_error_temporary(const boost::system::error_code& ec) noexcept;

// The wait before the next accept: 5 ms, doubled for each failure in a row,
// at most 1 s.
std::chrono::milliseconds next_accept_wait(std::chrono::milliseconds previous) noexcept;

// What one listener's accept loop does with what it accepts and meets.
struct AcceptHooks {
  metrics::Listener listener;  // counted in its accept retries
  // The context that serves the next connection, asked for before each
  // accept; the connection is made on it and never changes context.
  std::function<boost::asio::awaitable<boost::asio::io_context*>()> serving_context;
  // A failure that is waited out for `wait` before the next accept.
  std::function<void(const boost::system::error_code&, std::chrono::milliseconds wait)> retrying;
  // Takes one accepted connection (its options set), `peer` as accept saw
  // it; the next accept waits until it returns.
  std::function<boost::asio::awaitable<void>(ContextSocket, tcp::endpoint peer)> take;
};

// Accepts on `listener` until accepting fails for good, waiting out the
// temporary failures with the back-off of next_accept_wait; answers the
// failure that ended it.
boost::asio::awaitable<boost::system::error_code> accept_loop(Listener& listener,
                                                              AcceptHooks hooks);

#ifdef ORVANE_EPOLL_PRESENCE
// The connections that one context serves from a ready set of their own
// (Linux): the context's reactor waits on the set, and each time the set is
// ready, ready() is called for each member reported, on the context's
// thread, with `ending` when the report told that the connection's input
// ends (the peer shut down its side, or the connection failed). One wait
// stands for all members, and only while there are members, so a context
// with none runs out of work as before. One per context (of); its set is
// made when the first connection needs it.
class ReadyWaiter final : public boost::asio::execution_context::service {
 public:
  // What the waiter serves: one connection at a time.
  class Member {
   public:
    virtual void ready(bool ending) = 0;

   protected:
    ~Member() = default;
  };

  using key_type = ReadyWaiter;
  static inline boost::asio::execution_context::id id;

  // The waiter of `ctx`, made on first use.
  static ReadyWaiter& of(boost::asio::io_context& ctx);
  explicit ReadyWaiter(boost::asio::io_context& ctx);
  ~ReadyWaiter() override;
  // Whether the set is there, made now if need be; false while the system
  // refuses one (out of descriptors, say), and connections then wait
  // through Asio. On the context's thread.
  bool usable();

  // `m` reports for `fd`, watched for reading, until it leaves; a socket
  // that is readable already is reported at the next turn.
  bool add(platform::native_socket fd, Member& m, boost::system::error_code& ec);
  // Watches `fd` for writing as well, or no longer.
  bool watch_writable(platform::native_socket fd, Member& m, bool write,
                      boost::system::error_code& ec);
  // `m` is served no more; closing its descriptor next takes that out of
  // the set.
  void leave(Member& m);
  // ready() once more for `m`, after the members ready now: for one that
  // stopped with bytes left so that the others get their turn.
  void again(Member& m);

  // Runs `ctx` as io_context::run() does, and between two of its handlers
  // serves the members ready now once the last batch began a spell ago. The
  // reactor reports the set once per round of the context's queue, and
  // under a burst of other work (a thousand relays, say) a round takes
  // milliseconds: members would wait that long for their turn. A spell is
  // four times as long as the last batch took, from `shortest` to `spell`:
  // the batches served between handlers take at most a quarter of the
  // thread from the other work, and a few members wait less than many.
  static void run(boost::asio::io_context& ctx);
  static constexpr std::chrono::microseconds spell{400}, shortest{50};

 private:
  void shutdown() override {}
  void arm();
  void on_ready(const boost::system::error_code& ec);
  void serve();
  void run_again();

  boost::asio::io_context& ctx_;
  platform::ReadySet set_;
  boost::asio::posix::stream_descriptor wait_;  // the set's descriptor, owned by set_
  std::size_t members_ = 0;
  bool armed_ = false;  // a wait on the set is pending, perhaps cancelled
  std::chrono::steady_clock::time_point served_{};    // the start of the last batch
  std::chrono::steady_clock::duration next_ = spell;  // from then to the next
  std::vector<Member*> again_, again_now_;
};
#endif

}  // namespace server::lib::net
