// The HTTP task: fills the route table, opens the HTTP port and hands each
// accepted connection to a task of its own, spread over the threads. The
// connections open at once are capped, so that the presence sessions always
// find the descriptors they need.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "main/service.h"
#include "server/api/admin.h"
#include "server/api/transferMSG.h"
#include "server/defines/defines.h"
#include "server/http/server.h"
#include "server/lib/logger.h"
#include "server/lib/metrics.h"
#include "server/lib/net.h"
#include "server/lib/platform.h"

namespace orvane {

namespace asio = boost::asio;
namespace api = server::api;
namespace d = server::defines;
namespace http = server::http;
namespace lib = server::lib;
using asio::ip::tcp;

namespace {

// The end of the HTTP task, in the log file and on the console as well: the
// console (and so the journal or the service wrapper's log) has already said
// "[*] Server Listening:", and presence serves on while the HTTP port is dead.
void served_no_more(const boost::system::error_code& ec) {
  lib::println_both(*d::G_logger, lib::console(), "ListenAndServe: ", ec);
}

}  // namespace

asio::awaitable<void> httpAPI(lib::ContextPool& pool, server::relay::RelayClient& relays) {
  const lib::Settings& settings = d::G_Settings;
  api::relay_context.client = &relays;
  http::RouteTable& table = http::routes();
  table.clear();
  table.add("/users/", api::UserList);
  table.add("/mardocmdstat/", api::MardoCommandStat);
  table.add("/valid/", api::MardoUserValid);
  table.add("/report/", api::MardoUserReport);
  table.add("/version/", api::Version);
  table.add("/history/", api::UpdateHistory);
  table.add("/log/", api::OperHistory);
  if (settings.admin_routes) api::add_admin_routes(table, pool.at(0));

  // "0.0.0.0:" + HttpPort, taking IPv6 too on a dual-stack socket.
  boost::system::error_code ec;
  tcp::acceptor acceptor = lib::net::open_listener(
      pool.at(0), static_cast<std::uint16_t>(d::ServiceSettings.HttpPort), ec);
  if (ec) {
    served_no_more(ec);
    co_return;
  }

  std::size_t cap = settings.http_max_conns > 0
                        ? static_cast<std::size_t>(settings.http_max_conns)
                        : http::derived_conn_cap(lib::platform::open_file_limit(),
                                                 d::ServiceSettings.Max, pool.size());
  static http::OpenConnections open(acceptor.get_executor(), cap,
                                    std::chrono::seconds(settings.http_slow_request));

  lib::net::AcceptHooks hooks;
  hooks.listener = lib::metrics::Listener::http;
  hooks.serving_context = [&pool]() -> asio::awaitable<asio::io_context*> {
    co_return &pool.next();
  };
  hooks.retrying = [](const boost::system::error_code& aec, std::chrono::milliseconds wait) {
    std::string wait_text = http::duration_text(wait);
    lib::console().Printf("http: Accept error: %v; retrying in %v", aec, wait_text);
  };
  hooks.take = [&table](tcp::socket conn, tcp::endpoint) -> asio::awaitable<void> {
    // At the cap this closes the connection idle longest, or waits for one
    // that ends or goes idle; the new one waits here meanwhile.
    co_await open.admit();
    lib::platform::set_keepalive(conn.native_handle(), 180, 180, 0);
    auto executor = conn.get_executor();
    asio::co_spawn(executor, http::serve_connection(std::move(conn), table, open), asio::detached);
  };
  served_no_more(co_await lib::net::accept_loop(acceptor, std::move(hooks)));
}

}  // namespace orvane
