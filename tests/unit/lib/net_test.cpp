#include "server/lib/net.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <optional>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace net = server::lib::net;
using boost::asio::ip::make_address;

TEST(address_text_test, forms) {
  struct Case {
    const char* address;
    unsigned short port;
    const char* text;
  } cases[] = {
      {"127.0.0.1", 50123, "127.0.0.1:50123"},
      {"::ffff:10.1.2.3", 7, "10.1.2.3:7"},
      {"::1", 443, "[::1]:443"},
      {"2001:db8:0:0:1:0:0:1", 80, "[2001:db8::1:0:0:1]:80"},
      {"fe80::1%1", 9, nullptr},  // the zone is the interface's name
  };
  for (const auto& c : cases) {
    std::string text = net::address_text({make_address(c.address), c.port});
    if (c.text == nullptr) {
      EXPECT_TRUE(text.starts_with("[fe80::1%")) << text;
      EXPECT_TRUE(text.ends_with("]:9")) << text;
    } else {
      EXPECT_EQ(text, c.text) << c.address;
    }
  }
}

TEST(address_text_test, parses_back) {
  for (const char* address : {"127.0.0.1", "10.1.2.3", "::1", "2001:db8::1:0:0:1", "fe80::1%1"}) {
    net::tcp::endpoint ep(make_address(address), 50123);
    std::optional<net::tcp::endpoint> back = net::parse_address_text(net::address_text(ep));
    ASSERT_TRUE(back) << address;
    EXPECT_EQ(*back, ep) << address;
  }
  for (const char* text : {"", "10.0.0.1", "10.0.0.1:", "10.0.0.1:x", "10.0.0.1:65536", "::1:80",
                           "[10.0.0.1]:80", "[::1]80", "host:80", "10.0.0.1:80 "})
    EXPECT_FALSE(net::parse_address_text(text)) << text;
}

TEST(accept_error_test, waited_out_or_final) {
  namespace error = boost::asio::error;
  using boost::system::error_code;
  using boost::system::system_category;
  const error_code temporary[] = {
      error::no_descriptors,
      error::no_buffer_space,
      error::no_memory,
      error::connection_aborted,
      error::interrupted,
      error::would_block,
      error::no_permission,
      error::network_down,
      error::host_unreachable,
      error::timed_out,
      error::connection_reset,
#ifndef _WIN32
      {ENFILE, system_category()},
      {EPROTO, system_category()},
      {EHOSTDOWN, system_category()},
      {ENONET, system_category()},
#endif
  };
  for (const auto& ec : temporary) EXPECT_TRUE(net::accept_error_temporary(ec)) << ec.message();
  // The listener itself is broken or closed; end of file is no system error.
  const error_code final[] = {error::bad_descriptor, error::invalid_argument,
                              error::operation_aborted, error::not_socket, error::eof};
  for (const auto& ec : final) EXPECT_FALSE(net::accept_error_temporary(ec)) << ec.message();
}

namespace {

// What an accepted connection started with.
struct Accepted {
  bool no_delay = false;
  bool keep_alive = false;
  int keepalive_idle_s = -1;  // where the system tells
};

boost::asio::awaitable<void> loop_until_it_ends(net::Listener& listener, net::AcceptHooks hooks,
                                                std::optional<boost::system::error_code>& ended) {
  ended = co_await net::accept_loop(listener, std::move(hooks));
}

// Accepts one connection from loopback on a listener with `options`.
Accepted accept_one(const net::ConnOptions& options) {
  namespace asio = boost::asio;
  asio::io_context ctx;
  boost::system::error_code ec;
  net::Listener listener = net::open_listener(ctx, 0, options, ec);
  EXPECT_FALSE(ec) << ec.message();
  Accepted seen;
  std::optional<boost::system::error_code> ended;
  net::AcceptHooks hooks;
  hooks.listener = server::lib::metrics::Listener::http;
  hooks.serving_context = [&ctx]() -> asio::awaitable<asio::io_context*> { co_return &ctx; };
  hooks.retrying = [](const boost::system::error_code&, std::chrono::milliseconds) {};
  hooks.take = [&](net::ContextSocket conn, net::tcp::endpoint) -> asio::awaitable<void> {
    net::tcp::no_delay no_delay;
    asio::socket_base::keep_alive keep_alive;
    conn.get_option(no_delay);
    conn.get_option(keep_alive);
    seen.no_delay = no_delay.value();
    seen.keep_alive = keep_alive.value();
#ifdef __linux__
    int idle = 0;
    socklen_t size = sizeof idle;
    if (::getsockopt(conn.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size) == 0)
      seen.keepalive_idle_s = idle;
#endif
    listener.acceptor.close();  // the loop's next accept fails for good
    co_return;
  };
  asio::co_spawn(ctx, loop_until_it_ends(listener, std::move(hooks), ended), asio::detached);
  net::tcp::socket client(ctx);
  client.async_connect(
      {asio::ip::address_v4::loopback(), listener.acceptor.local_endpoint().port()},
      [](const boost::system::error_code&) {});
  ctx.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ended);
  return seen;
}

}  // namespace

// Whether the platform has the accepted connection inherit them or sets them
// on each, a connection starts with the options its listener was opened with.
TEST(accept_loop_test, connections_start_with_the_listeners_options) {
  Accepted probed = accept_one({45, 10, 6});
  EXPECT_TRUE(probed.no_delay);
  EXPECT_TRUE(probed.keep_alive);
#ifdef __linux__
  EXPECT_EQ(probed.keepalive_idle_s, 45);
#endif
  Accepted plain = accept_one({});
  EXPECT_TRUE(plain.no_delay);
  EXPECT_FALSE(plain.keep_alive);
}

#ifdef ORVANE_EPOLL_PRESENCE
namespace {

// Counts the handlers of a long run of other work that ran before it was
// served.
struct Counted final : net::ReadyWaiter::Member {
  const int* ran = nullptr;
  int served_after = -1;
  void ready(bool) override {
    if (served_after < 0) served_after = *ran;
  }
};

}  // namespace

// A member ready while the context works through a long run of handlers is
// served within the run, once the spell has passed, not only at its end.
TEST(ready_waiter_test, members_are_served_within_a_long_run_of_other_work) {
  boost::asio::io_context ctx(1);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  constexpr int run = 50;
  int ran = 0;
  Counted member;
  member.ran = &ran;
  auto& waiter = net::ReadyWaiter::of(ctx);
  boost::asio::post(ctx, [&] {
    ASSERT_TRUE(waiter.usable());
    boost::system::error_code ec;
    ASSERT_TRUE(waiter.add(fds[0], member, ec)) << ec.message();
    // Each handler takes longer than the spell.
    for (int i = 0; i < run; ++i) {
      boost::asio::post(ctx, [&] {
        auto until = std::chrono::steady_clock::now() + 2 * net::ReadyWaiter::spell;
        while (std::chrono::steady_clock::now() < until) {
        }
        if (++ran == run) {
          waiter.leave(member);
          ctx.stop();
        }
      });
    }
  });
  net::ReadyWaiter::run(ctx);
  EXPECT_GE(member.served_after, 0) << "never served";
  EXPECT_LE(member.served_after, 2);
  ::close(fds[0]);
  ::close(fds[1]);
}
#endif
