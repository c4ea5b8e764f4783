// The HTTP API: its route table, and the HTTP task, which hands each
// connection accepted on the HTTP port to a task of its own, spread over the
// threads. The connections open at once are capped, so that the presence
// sessions always find the descriptors they need.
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

// The end of the HTTP task, in the log file and on the console as well: the
// console (and so the journal or the service wrapper's log) has already said
// "[*] Server Listening:", and presence serves on while the HTTP port is dead.
void served_no_more(const boost::system::error_code& ec) {
  lib::println_both(*d::G_logger, lib::console(), "ListenAndServe: ", ec);
}

void add_routes(http::RouteTable& table, const api::RelayContext& relays, asio::io_context& ctx) {
  auto bound = [&relays](auto relay_handler) {
    return [&relays, relay_handler](http::Answer& w, http::Request& r) {
      return relay_handler(relays, w, r);
    };
  };
  table.add("/users/", api::UserList);
  table.add("/mardocmdstat/", bound(api::MardoCommandStat));
  table.add("/valid/", bound(api::MardoUserValid));
  table.add("/report/", bound(api::MardoUserReport));
  table.add("/version/", api::Version);
  table.add("/history/", api::UpdateHistory);
  table.add("/log/", api::OperHistory);
  if (d::G_Settings.admin_routes) api::add_admin_routes(table, ctx);
}

asio::awaitable<void> httpAPI(lib::net::Listener& listener, const http::RouteTable& routes,
                              lib::ContextPool& pool) {
  const lib::Settings& settings = d::G_Settings;
  std::size_t cap = settings.http_max_conns > 0
                        ? static_cast<std::size_t>(settings.http_max_conns)
                        : http::derived_conn_cap(lib::platform::open_file_limit(),
                                                 d::ServiceSettings.Max, pool.size());
  static http::OpenConnections open(listener.acceptor.get_executor(), cap,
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
  hooks.take = [&routes](tcp::socket conn, tcp::endpoint) -> asio::awaitable<void> {
    // At the cap this closes the connection idle longest, or waits for one
    // that ends or goes idle; the new one waits here meanwhile.
    co_await open.admit();
    auto executor = conn.get_executor();
    asio::co_spawn(executor, http::serve_connection(std::move(conn), routes, open), asio::detached);
  };
  served_no_more(co_await lib::net::accept_loop(listener, std::move(hooks)));
}

}  // namespace orvane
