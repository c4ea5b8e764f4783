#include "server/api/transferMSG.h"

#include <boost/json/serialize.hpp>
#include <chrono>
#include <limits>

#include "server/api/relay_targets.h"
#include "server/http/framing.h"
#include "server/lib/logger.h"
#include "server/lib/metrics.h"
#include "server/lib/text.h"
#include "server/relay/relay.h"

namespace server::api {

namespace d = server::defines;

namespace {

// What a thread made of the online list the last time it read a new version
// of it: the record, its JSON text and that text's media type.
struct EncodedUsers {
  std::uint64_t version = std::numeric_limits<std::uint64_t>::max();  // none yet
  d::OnlineUser users;
  std::string json;
  std::string_view content_type;
};

}  // namespace

void append_json(std::string& out, const d::OnlineUser& users) {
  out += '{';
  if (!users.UserIPs.empty()) {
    out += "\"ips\":[";
    for (std::size_t i = 0; i < users.UserIPs.size(); ++i) {
      if (i != 0) out += ',';
      out += boost::json::serialize(boost::json::string_view(users.UserIPs[i]));
    }
    out += "],";
  }
  out += "\"max\":";
  lib::text::append_integer(out, users.MaxLoad);
  out += ",\"on\":";
  lib::text::append_integer(out, users.OnlineCount);
  out += '}';
}

std::string encode(const d::OnlineUser& users) {
  std::string out;
  append_json(out, users);
  return out;
}

// The list is read under its lock as always; when its version is the one this
// thread encoded last, that text is the answer, else the entries are copied
// and encoded again after the lock is released.
boost::asio::awaitable<void> UserList(Answer& w, Request&) {
  thread_local EncodedUsers cache;
  const std::int64_t max = d::ServiceSettings.Max;
  bool changed = false;
  {
    std::lock_guard guard(d::G_curUsersLock);
    if (cache.version != d::G_curUsers.version() || cache.users.MaxLoad != max) {
      cache.users.OnlineCount = static_cast<std::int64_t>(d::G_curUsers.size());
      cache.users.MaxLoad = max;
      cache.users.UserIPs.assign(d::G_curUsers.begin(), d::G_curUsers.end());
      cache.version = d::G_curUsers.version();
      changed = true;
    }
  }
  if (changed) {
    cache.json.clear();
    append_json(cache.json, cache.users);
    cache.content_type = http::sniff_content_type(cache.json);
  }
  w.content_type(cache.content_type);
  w.write(cache.json);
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

// Makes the call, counting its answer to the client, why it was not "ok"
// and how long it took.
boost::asio::awaitable<relay::Reply> counted(const RelayContext& relays, metrics::Relay route,
                                             relay::Call call) {
  auto start = std::chrono::steady_clock::now();
  relay::Reply reply = co_await relays.client.perform(std::move(call));
  metrics::relay_done(route, relay::outcome(reply), reply.failure.value_or(metrics::RelayFailure::other),
                      std::chrono::steady_clock::now() - start);
  co_return reply;
}

// Answers after the support service's reply: nothing when the call failed,
// "ok" with the confirmation `line` when the body is exactly "ok", else "failed".
void answer_relay(const RelayContext& relays, Answer& w, const relay::Reply& reply,
                  std::string_view line) {
  switch (relay::outcome(reply)) {
    case relay::RelayAnswer::empty:
      break;
    case relay::RelayAnswer::ok: {
      std::string text;
      lib::append_formatted(text, line, d::ServiceSettings.SrvId);
      relays.print(text);
      w.write("ok");
      break;
    }
    case relay::RelayAnswer::failed:
      w.write("failed");
      break;
  }
}

// POSTs the client's whole body to `target`. A body over the limit, one
// whose framing is broken and one whose reading fails are not relayed.
boost::asio::awaitable<void> post_relay(const RelayContext& relays, Answer& w, Request& r,
                                        metrics::Relay route, std::string target,
                                        std::string_view line) {
  auto limit = static_cast<std::size_t>(d::G_Settings.relay_body_limit);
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
  relay::Call call;
  call.url = std::move(target);
  call.post = true;
  call.body = std::move(body.data);
  relay::Reply reply = co_await counted(relays, route, std::move(call));
  answer_relay(relays, w, reply, line);
}

}  // namespace

boost::asio::awaitable<void> MardoCommandStat(const RelayContext& relays, Answer& w, Request& r) {
  std::string target = stat_target(d::G_DevSrv, d::ServiceSettings.Id);
  co_await post_relay(relays, w, r, metrics::Relay::mardocmdstat, std::move(target),
                      "[.] MardoCommandStat: %s ...\n");
}

boost::asio::awaitable<void> MardoUserReport(const RelayContext& relays, Answer& w, Request& r) {
  std::string target = report_target(d::G_DevSrv, d::ServiceSettings.Id);
  co_await post_relay(relays, w, r, metrics::Relay::report, std::move(target),
                      "[.] MardoUserReport : %s ...\n");
}

boost::asio::awaitable<void> MardoUserValid(const RelayContext& relays, Answer& w, Request& r) {
  relay::Call call;
  call.url = valid_target(d::G_DevSrv, r.query(), d::ServiceSettings.Id);
  relay::Reply reply = co_await counted(relays, metrics::Relay::valid, std::move(call));
  answer_relay(relays, w, reply, "[.] MardoUserValid: %s ... \n");
}

}  // namespace server::api
