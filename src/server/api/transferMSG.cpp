#include "server/api/transferMSG.h"

#include <boost/json.hpp>

namespace server::api {

namespace d = server::defines;

std::string encode(const d::OnlineUser& users) {
  boost::json::object o;
  if (!users.UserIPs.empty()) {
    boost::json::array ips;
    ips.reserve(users.UserIPs.size());
    for (const auto& ip : users.UserIPs) ips.emplace_back(ip);
    o.emplace("ips", std::move(ips));
  }
  o.emplace("max", users.MaxLoad);
  o.emplace("on", users.OnlineCount);
  return boost::json::serialize(o);
}

boost::asio::awaitable<void> UserList(Answer& w, Request&) {
  d::OnlineUser users;
  {
    std::lock_guard guard(d::G_curUsersLock);
    users.OnlineCount = static_cast<std::int64_t>(d::G_curUsers.size());
    users.MaxLoad = d::ServiceSettings.Max;
    users.UserIPs.assign(d::G_curUsers.begin(), d::G_curUsers.end());
  }
  w.write(encode(users));
  co_return;
}

boost::asio::awaitable<void> Version(Answer& w, Request&) {
  w.write(d::G_Version);
  co_return;
}

boost::asio::awaitable<void> UpdateHistory(Answer& w, Request&) {
  w.write("");
  co_return;
}

boost::asio::awaitable<void> OperHistory(Answer& w, Request&) {
  w.write(d::G_UserDirDocLog + "debug.log");
  co_return;
}

boost::asio::awaitable<void> MardoCommandStat(Answer&, Request&) { co_return; }
boost::asio::awaitable<void> MardoUserReport(Answer&, Request&) { co_return; }
boost::asio::awaitable<void> MardoUserValid(Answer&, Request&) { co_return; }

}  // namespace server::api
