// The presence service: a fixed pool of Max session workers fed by the accept
// loop over a channel without buffer space, so at most Max clients are served
// at once and the rest wait in the system's listen queue.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <optional>

#include "main/service.h"
#include "server/defines/defines.h"
#include "server/lib/logger.h"
#include "server/lib/metrics.h"
#include "server/lib/net.h"
#include "server/lib/platform.h"

namespace orvane {

namespace asio = boost::asio;
namespace d = server::defines;
namespace lib = server::lib;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);

// A connection as accepted: the peer's address is taken from accept itself,
// so it is known even when the client has reset the connection since.
struct Accepted {
  tcp::socket conn;
  tcp::endpoint peer;
};
using ConnChannel = asio::experimental::concurrent_channel<void(error_code, std::optional<Accepted>)>;
using ChangeChannel = asio::experimental::concurrent_channel<void(error_code, std::int64_t)>;

// Moves a socket onto the context of the worker that serves it, so its
// reads and writes run on that worker's thread.
tcp::socket rehome(tcp::socket conn, asio::io_context& own) {
  if (&conn.get_executor().context() == &own) return conn;
  error_code ec;
  auto protocol = conn.local_endpoint(ec).protocol();
  if (ec) protocol = tcp::v6();
  auto fd = conn.release(ec);
  tcp::socket moved(own);
  if (!ec) moved.assign(protocol, fd, ec);
  return moved;
}

}  // namespace

void closeConn(tcp::socket& n, const std::string& who, SessionLoggers log) {
  {
    std::lock_guard guard(d::G_curUsersLock);
    auto it = std::find(d::G_curUsers.begin(), d::G_curUsers.end(), who);
    if (it != d::G_curUsers.end()) d::G_curUsers.erase(it);
  }
  lib::println_both(log.file, log.console, "[-] Offline:", who);
  error_code ignored;
  n.close(ignored);
}

asio::awaitable<void> startServer(tcp::socket conn, tcp::endpoint peer, SessionLoggers log) {
  std::string who = lib::net::address_text(peer);
  struct EndStep {
    tcp::socket& conn;
    const std::string& who;
    SessionLoggers log;
    ~EndStep() { closeConn(conn, who, log); }
  } end_step{conn, who, log};

  char buf[1024];
  {
    std::lock_guard guard(d::G_curUsersLock);
    d::G_curUsers.push_back(who);
  }
  lib::metrics::Seat seat(who);
  lib::println_both(log.file, log.console, "[+] Online:", who);

  // The echo usually fits the socket's send buffer at once: it is written
  // straight away, and only what does not fit waits for the socket.
  error_code ignored;
  conn.non_blocking(true, ignored);
  for (;;) {
    auto [rec, n] = co_await conn.async_read_some(asio::buffer(buf), use);
    if (rec) co_return;
    error_code wec;
    std::size_t sent = conn.write_some(asio::buffer(buf, n), wec);
    if (wec == asio::error::would_block) wec.clear();
    if (!wec && sent < n) {
      auto [rest_ec, rest] = co_await asio::async_write(conn, asio::buffer(buf + sent, n - sent), use);
      wec = rest_ec;
    }
    if (wec) {
      log.console.Println("Error Send Reply:", wec);
      co_return;
    }
  }
}

asio::awaitable<void> runConnWorker(ConnChannel& connChan, ChangeChannel& chConnChange) {
  auto& own = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  for (;;) {
    auto [ec, accepted] = co_await connChan.async_receive(use);
    if (ec || !accepted) continue;
    tcp::socket conn = rehome(std::move(accepted->conn), own);
    tcp::endpoint peer = accepted->peer;
    accepted.reset();
    if (d::G_KeepAlive > 0) {
      lib::platform::set_keepalive(conn.native_handle(), static_cast<int>(d::G_KeepAlive), 10, 6);
    }
    co_await chConnChange.async_send(error_code{}, +1, use);
    SessionLoggers log{*d::G_logger, lib::console()};
    co_await startServer(std::move(conn), peer, log);
    co_await chConnChange.async_send(error_code{}, -1, use);
  }
}

asio::awaitable<void> reportConnCount(ChangeChannel& chConnChange, std::int64_t& curConnNum) {
  for (;;) {
    auto [ec, change] = co_await chConnChange.async_receive(use);
    if (ec) continue;
    curConnNum += change;
    std::string curStatus = std::to_string(curConnNum) + "/" + std::to_string(d::ServiceSettings.Max);
    lib::println_both(*d::G_logger, lib::console(), "[*] Online Count:", curStatus);
  }
}

namespace {

// Accepts until accepting fails for good, and then ends the process.
asio::awaitable<void> accept_presence(tcp::acceptor& listener, ConnChannel& connChan) {
  lib::net::AcceptHooks hooks;
  hooks.listener = lib::metrics::Listener::presence;
  hooks.serving_context = [&listener]() -> asio::io_context& {
    return static_cast<asio::io_context&>(listener.get_executor().context());
  };
  hooks.retrying = [](const error_code& ec, std::chrono::milliseconds) {
    lib::println_both(*d::G_logger, lib::console(), "Error Accept:", ec);
  };
  hooks.take = [&connChan](tcp::socket conn, tcp::endpoint peer) -> asio::awaitable<void> {
    std::optional<Accepted> item{Accepted{std::move(conn), peer}};
    co_await connChan.async_send(error_code{}, std::move(item), use);
  };
  error_code ec = co_await lib::net::accept_loop(listener, std::move(hooks));
  lib::println_both(*d::G_logger, lib::console(), "Error Accept:", ec);
  lib::platform::exit_now(1);
}

}  // namespace

int run_service(lib::ContextPool& e, lib::relay::RelayClient& relays) {
  asio::co_spawn(e.at(0), httpAPI(e, relays), asio::detached);

  lib::console().Println("[*] Server Listening:", d::ServiceSettings.HttpPort);
  error_code ec;
  tcp::acceptor listener =
      lib::net::open_listener(e.at(0), static_cast<std::uint16_t>(d::ServiceSettings.TcpPort), ec);
  if (ec) {
    lib::println_both(lib::console(), *d::G_logger, "Error Listening:", ec);
    return 1;
  }
  d::G_logger->Println("[*] Server Listening:", d::ServiceSettings.HttpPort);

  static std::int64_t curConnNum = 0;
  static ConnChannel connChan(e.at(0), 0);
  static ChangeChannel chConnChange(e.at(0), 0);
  asio::co_spawn(e.at(0), reportConnCount(chConnChange, curConnNum), asio::detached);

  lib::printf_both(lib::console(), *d::G_logger, "[*] Wait For User ,Max Loaded:[%d]... ", d::ServiceSettings.Max);
  // Each worker starts on the threads in turn and runs here up to its first
  // wait on connChan, so the queue of free workers alternates between the
  // threads and the first sessions spread over all of them.
  for (std::int64_t i = 0; i < d::ServiceSettings.Max; ++i) {
    asio::io_context& ctx = e.at(static_cast<std::size_t>(i));
    asio::co_spawn(ctx, runConnWorker(connChan, chConnChange), asio::detached);
    ctx.poll();
  }

  asio::co_spawn(e.at(0), accept_presence(listener, connChan), asio::detached);
  e.run();
  return 0;
}

}  // namespace orvane
