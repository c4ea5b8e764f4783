// The HTTP handlers: the four status routes and the three support relays.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "server/defines/defines.h"
#include "server/lib/http.h"

namespace server::api {

using lib::http::Answer;
using lib::http::Request;

// {"ips":["10.0.0.7:50123"],"max":10,"on":1}; "ips" is left out when empty.
std::string encode(const defines::OnlineUser& users);

boost::asio::awaitable<void> UserList(Answer& w, Request& r);
boost::asio::awaitable<void> Version(Answer& w, Request& r);
boost::asio::awaitable<void> UpdateHistory(Answer& w, Request& r);
boost::asio::awaitable<void> OperHistory(Answer& w, Request& r);

boost::asio::awaitable<void> MardoCommandStat(Answer& w, Request& r);
boost::asio::awaitable<void> MardoUserReport(Answer& w, Request& r);
boost::asio::awaitable<void> MardoUserValid(Answer& w, Request& r);

}  // namespace server::api
