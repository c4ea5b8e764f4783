#include "server/api/transferMSG.h"

#include <boost/json.hpp>
#include <chrono>

#include "server/api/relay_targets.h"
#include "server/lib/logger.h"
#include "server/lib/metrics.h"
#include "server/lib/relay.h"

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

namespace {

namespace metrics = server::lib::metrics;

// Makes the call, counting its answer to the client and how long it took.
boost::asio::awaitable<lib::relay::Reply> counted(metrics::Relay route, lib::relay::Call call) {
  auto start = std::chrono::steady_clock::now();
  lib::relay::Reply reply = co_await relay_context.client->perform(std::move(call));
  metrics::RelayAnswer answer = !reply.answered      ? metrics::RelayAnswer::empty
                                : reply.body == "ok" ? metrics::RelayAnswer::ok
                                                     : metrics::RelayAnswer::failed;
  metrics::relay_done(route, answer, std::chrono::steady_clock::now() - start);
  co_return reply;
}

// Answers after the support service's reply: nothing when the call failed,
// "ok" with the confirmation `line` when the body is exactly "ok", else "failed".
void answer_relay(Answer& w, const lib::relay::Reply& reply, std::string_view line) {
  switch (lib::relay::outcome(reply)) {
    case lib::relay::Outcome::none:
      break;
    case lib::relay::Outcome::ok: {
      std::string text;
      lib::append_formatted(text, line, d::ServiceSettings.SrvId);
      relay_context.print(text);
      w.write("ok");
      break;
    }
    case lib::relay::Outcome::failed:
      w.write("failed");
      break;
  }
}

// POSTs the client's whole body to `target`. A body over the limit, one
// whose framing is broken and one whose reading fails are not relayed.
boost::asio::awaitable<void> post_relay(Answer& w, Request& r, metrics::Relay route,
                                        std::string target, std::string_view line) {
  auto limit = static_cast<std::size_t>(d::G_RelayBodyLimit);
  http::Body body = co_await r.read_body(limit);
  if (body.status == http::BodyStatus::too_large) {
    w.refuse(413);
    co_return;
  }
  if (body.status == http::BodyStatus::malformed) {
    w.refuse(400);
    co_return;
  }
  if (body.status == http::BodyStatus::failed) {
    w.refuse(0);
    co_return;
  }
  lib::relay::Call call;
  call.url = std::move(target);
  call.post = true;
  call.body = std::move(body.data);
  lib::relay::Reply reply = co_await counted(route, std::move(call));
  answer_relay(w, reply, line);
}

}  // namespace

boost::asio::awaitable<void> MardoCommandStat(Answer& w, Request& r) {
  std::string target = stat_target(d::G_DevSrv, d::ServiceSettings.Id);
  co_await post_relay(w, r, metrics::Relay::mardocmdstat, std::move(target),
                      "[.] MardoCommandStat: %s ...\n");
}

boost::asio::awaitable<void> MardoUserReport(Answer& w, Request& r) {
  std::string target = report_target(d::G_DevSrv, d::ServiceSettings.Id);
  co_await post_relay(w, r, metrics::Relay::report, std::move(target),
                      "[.] MardoUserReport : %s ...\n");
}

boost::asio::awaitable<void> MardoUserValid(Answer& w, Request& r) {
  lib::relay::Call call;
  call.url = valid_target(d::G_DevSrv, r.query(), d::ServiceSettings.Id);
  lib::relay::Reply reply = co_await counted(metrics::Relay::valid, std::move(call));
  answer_relay(w, reply, "[.] MardoUserValid: %s ... \n");
}

}  // namespace server::api
