// The presence service: a fixed pool of Max session workers fed by the accept
// loop over channels without buffer space, so at most Max clients are served
// at once and the rest wait in the system's listen queue. A free worker
// offers itself first and the connection is then accepted onto the worker's
// own context: no socket ever moves between contexts, which not every
// Windows (nor Wine) allows.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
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
using ConnChannel =
    asio::experimental::concurrent_channel<void(error_code, std::optional<Accepted>)>;
using ChangeChannel = asio::experimental::concurrent_channel<void(error_code, std::int64_t)>;

// A worker waiting for a connection: the context its sessions run on, and
// the channel where it takes the connection accepted for it.
struct FreeWorker {
  asio::io_context* ctx = nullptr;
  ConnChannel* connChan = nullptr;
};
using WorkerChannel = asio::experimental::concurrent_channel<void(error_code, FreeWorker)>;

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
      auto [rest_ec, rest] =
          co_await asio::async_write(conn, asio::buffer(buf + sent, n - sent), use);
      wec = rest_ec;
    }
    if (wec) {
      log.console.Println("Error Send Reply:", wec);
      co_return;
    }
  }
}

asio::awaitable<void> runConnWorker(WorkerChannel& freeWorkers, ChangeChannel& chConnChange) {
  auto& own = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  ConnChannel connChan(own, 0);
  for (;;) {
    co_await freeWorkers.async_send(error_code{}, FreeWorker{&own, &connChan}, use);
    auto [ec, accepted] = co_await connChan.async_receive(use);
    if (ec || !accepted) continue;
    tcp::socket conn = std::move(accepted->conn);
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
    std::string curStatus =
        std::to_string(curConnNum) + "/" + std::to_string(d::ServiceSettings.Max);
    lib::println_both(*d::G_logger, lib::console(), "[*] Online Count:", curStatus);
  }
}

namespace {

// Accepts until accepting fails for good, and then ends the process. A
// connection is accepted only once a worker is free, and straight onto that
// worker's context: no socket changes context after it is opened, and while
// every worker is busy further clients wait in the listen queue.
asio::awaitable<void> accept_presence(tcp::acceptor& listener, WorkerChannel& freeWorkers) {
  std::optional<FreeWorker> worker;  // taken, and not yet handed a connection
  lib::net::AcceptHooks hooks;
  hooks.listener = lib::metrics::Listener::presence;
  hooks.serving_context = [&worker, &freeWorkers]() -> asio::awaitable<asio::io_context*> {
    while (!worker) {
      auto [ec, free] = co_await freeWorkers.async_receive(use);
      if (!ec) worker = free;
    }
    co_return worker->ctx;
  };
  hooks.retrying = [](const error_code& ec, std::chrono::milliseconds) {
    lib::println_both(*d::G_logger, lib::console(), "Error Accept:", ec);
  };
  hooks.take = [&worker](tcp::socket conn, tcp::endpoint peer) -> asio::awaitable<void> {
    std::optional<Accepted> item{Accepted{std::move(conn), peer}};
    ConnChannel* chan = worker->connChan;
    worker.reset();
    co_await chan->async_send(error_code{}, std::move(item), use);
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
  static WorkerChannel freeWorkers(e.at(0), 0);
  static ChangeChannel chConnChange(e.at(0), 0);
  asio::co_spawn(e.at(0), reportConnCount(chConnChange, curConnNum), asio::detached);

  lib::printf_both(lib::console(), *d::G_logger, "[*] Wait For User ,Max Loaded:[%d]... ",
                   d::ServiceSettings.Max);
  // Each worker starts on the threads in turn and runs here up to its first
  // wait on freeWorkers, so the queue of free workers alternates between the
  // threads and the first sessions spread over all of them.
  for (std::int64_t i = 0; i < d::ServiceSettings.Max; ++i) {
    asio::io_context& ctx = e.at(static_cast<std::size_t>(i));
    asio::co_spawn(ctx, runConnWorker(freeWorkers, chConnChange), asio::detached);
    ctx.poll();
  }

  asio::co_spawn(e.at(0), accept_presence(listener, freeWorkers), asio::detached);
  e.run();
  return 0;
}

}  // namespace orvane
