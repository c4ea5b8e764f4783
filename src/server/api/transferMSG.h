// The HTTP handlers: the four status routes and the three support relays.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "server/defines/defines.h"
#include "server/http/handler.h"
#include "server/lib/logger.h"
#include "server/relay/relay.h"

namespace server::api {

using http::Answer;
using http::Request;

// {"ips":["10.0.0.7:50123"],"max":10,"on":1}; "ips" is left out when empty.
// Compact JSON; texts are escaped by the JSON library.
std::string encode(const defines::OnlineUser& users);
void append_json(std::string& out, const defines::OnlineUser& users);

boost::asio::awaitable<void> UserList(Answer& w, Request& r);
boost::asio::awaitable<void> Version(Answer& w, Request& r);
boost::asio::awaitable<void> UpdateHistory(Answer& w, Request& r);
boost::asio::awaitable<void> OperHistory(Answer& w, Request& r);

// What the three relay handlers work with: the client their calls go through
// and where their confirmation lines go. It is bound to the handlers when
// their routes are added, and outlives every request.
struct RelayContext {
  relay::RelayClient& client;
  std::function<void(std::string_view)> print = lib::write_stdout;
};

boost::asio::awaitable<void> MardoCommandStat(const RelayContext& relays, Answer& w, Request& r);
boost::asio::awaitable<void> MardoUserReport(const RelayContext& relays, Answer& w, Request& r);
boost::asio::awaitable<void> MardoUserValid(const RelayContext& relays, Answer& w, Request& r);

}  // namespace server::api
