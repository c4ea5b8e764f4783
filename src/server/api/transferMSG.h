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
// and where their confirmation lines go. httpAPI sets it from what main made
// before serving; a test sets its own.
struct RelayContext {
  relay::RelayClient* client = nullptr;
  std::function<void(std::string_view)> print = lib::write_stdout;
};
inline RelayContext relay_context;

boost::asio::awaitable<void> MardoCommandStat(Answer& w, Request& r);
boost::asio::awaitable<void> MardoUserReport(Answer& w, Request& r);
boost::asio::awaitable<void> MardoUserValid(Answer& w, Request& r);

}  // namespace server::api
