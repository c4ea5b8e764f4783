// The entry package: start-up, the presence stage and the HTTP task.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/lib/engine.h"

namespace orvane {

// The threads every task runs on, made on first use.
server::lib::Engine& engine();

// Makes the working folders; no when the working or the data folder is
// missing and cannot be made or tested.
bool checkUserDir();

// Folders, log file, file logger and database, or the end of the process
// with status 1.
void init();

// Starts the HTTP task, opens the presence listener, starts the count
// reporter and the workers, and serves clients until accepting fails for
// good. Answers the exit status.
int presence_stage();

// The HTTP API on HttpPort; ends (with its line in the log file) only when
// serving fails.
boost::asio::awaitable<void> httpAPI();

}  // namespace orvane
