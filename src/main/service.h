// The entry package: start-up, the presence stage and the HTTP task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "server/lib/context_pool.h"
#include "server/lib/logger.h"
#include "server/lib/relay.h"

namespace orvane {

// Makes the working folders; no when the working or the data folder is
// missing and cannot be made or tested.
bool checkUserDir();

// Folders, log file, file logger and database, or the end of the process
// with status 1.
void init();

// The whole service on the threads of `pool`, its relays through `relays`:
// starts the HTTP task, opens the presence listener, starts the count
// reporter and the workers, and serves clients until accepting fails for
// good. Answers the exit status.
int run_service(server::lib::ContextPool& pool, server::lib::relay::RelayClient& relays);

// Where a session writes its lines: the file logger, then the console logger.
struct SessionLoggers {
  server::lib::Logger& file;
  server::lib::Logger& console;
};

// Serves one accepted connection, `peer` being its client as accept saw it:
// lists the client, echoes every chunk it sends, and runs closeConn once on
// every way out.
boost::asio::awaitable<void> startServer(boost::asio::ip::tcp::socket conn,
                                         boost::asio::ip::tcp::endpoint peer, SessionLoggers log);

// The end step of a session: the first entry `who` leaves the online list,
// the departure is logged and the connection closed.
void closeConn(boost::asio::ip::tcp::socket& n, const std::string& who, SessionLoggers log);

// The HTTP API on HttpPort, its connections spread over `pool`, its relays
// through `relays`; ends (with its line in the log file) only when serving
// fails.
boost::asio::awaitable<void> httpAPI(server::lib::ContextPool& pool,
                                     server::lib::relay::RelayClient& relays);

}  // namespace orvane
