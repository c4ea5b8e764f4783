#include "server/api/admin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include "server/lib/host_names.h"
#include "server/lib/net.h"
#include "server/lib/platform.h"
#include "server/lib/text.h"
#include "server/lib/utility.h"

namespace server::api {

// The page itself, built in from status_page.html.
extern const std::string_view status_page;

namespace {

namespace asio = boost::asio;
namespace d = server::defines;
namespace json = boost::json;
namespace metrics = server::lib::metrics;
namespace text = server::lib::text;
using boost::asio::ip::tcp;
using std::chrono::system_clock;

std::int64_t epoch_ms(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

StatusHistory& history() {
  static StatusHistory h;
  return h;
}

// One sample at once, then one a minute, for as long as the process runs.
asio::awaitable<void> sample_status() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    metrics::RelayCounts relays = metrics::relay_counts();
    history().take(epoch_ms(system_clock::now()), metrics::take_session_peak(), relays);
    next += std::chrono::minutes(1);
    timer.expires_at(next);
    co_await timer.async_wait(lib::net::use);
  }
}

// The reverse lookups of client addresses, when the setting asks for them.
std::unique_ptr<lib::HostNames>& host_names() {
  static std::unique_ptr<lib::HostNames> names;
  return names;
}

// Each client's host name as far as known, without waiting for any.
std::vector<std::optional<std::string>> hosts_of(const std::vector<d::OnlineSince>& online) {
  std::vector<std::optional<std::string>> hosts;
  lib::HostNames* names = host_names().get();
  if (names == nullptr) return hosts;
  hosts.reserve(online.size());
  const auto now = lib::HostNames::Clock::now();
  for (const d::OnlineSince& e : online) {
    std::optional<tcp::endpoint> peer = lib::net::parse_address_text(e.who);
    hosts.push_back(peer ? names->name_of(peer->address(), now) : std::nullopt);
  }
  return hosts;
}

std::int64_t process_started_ms() {
  static const std::int64_t started = [] {
    double s = lib::platform::process_stats().start_time_s;
    return s >= 0 ? std::llround(s * 1000) : epoch_ms(system_clock::now());
  }();
  return started;
}

}  // namespace

void StatusHistory::take(std::int64_t now_ms, std::int64_t sessions,
                         const metrics::RelayCounts& relays) {
  std::lock_guard guard(lock_);
  sessions_.emplace_back(now_ms, sessions);
  if (sessions_.size() > chart_samples) sessions_.erase(sessions_.begin());
  relays_.push_back({now_ms, relays});
  if (relays_.size() > relay_samples) relays_.erase(relays_.begin());
}

void StatusHistory::read(StatusSnapshot& s, const metrics::RelayCounts& relays_now) const {
  std::lock_guard guard(lock_);
  s.sessions = sessions_;
  s.relays = relays_now;
  if (relays_.empty()) {
    s.relays_since_ms = s.started_ms;
    return;
  }
  s.relays_since_ms = relays_.front().at_ms;
  for (std::size_t r = 0; r < s.relays.size(); ++r) {
    for (std::size_t a = 0; a < s.relays[r].size(); ++a)
      s.relays[r][a] -= relays_.front().counts[r][a];
  }
}

std::string encode(const StatusSnapshot& s) {
  const d::ServiceSettingsRecord& set = d::ServiceSettings;
  // The serializer copies texts byte for byte, so the texts that come from
  // the settings or the file system are made UTF-8 first; the others are
  // ASCII made here. `Id` and `Max` also go as decimal texts, exact for a
  // reader whose numbers are doubles (the page).
  json::object o;
  o["version"] = d::G_Version;
  o["now"] = s.now_ms;
  o["started"] = s.started_ms;
  o["log"] = text::valid_utf8(s.log_path);
  o["settings"] = {
      {"id", set.Id},
      {"id_text", std::to_string(set.Id)},
      {"max", set.Max},
      {"max_text", std::to_string(set.Max)},
      {"srv_id", text::valid_utf8(set.SrvId)},
      {"http_port", set.HttpPort},
      {"tcp_port", set.TcpPort},
      {"support_url", text::valid_utf8(text::without_credentials(d::G_DevSrv))},
  };
  json::object& settings = o["settings"].as_object();
  for (lib::ShownSetting& own : lib::shown_settings(d::G_Settings)) {
    json::value& v = settings[own.key];
    std::visit(
        [&v](auto& value) {
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
            v = text::valid_utf8(value);
          else
            v = value;
        },
        own.value);
  }
  json::object seats{{"used", s.online.size()}, {"max", set.Max}};
  if (s.waiting) seats["waiting"] = *s.waiting;
  o["seats"] = std::move(seats);
  json::array online;
  online.reserve(s.online.size());
  for (std::size_t i = 0; i < s.online.size(); ++i) {
    const d::OnlineSince& e = s.online[i];
    json::object client{{"ip", e.who}, {"since", epoch_ms(e.since)}};
    if (i < s.hosts.size() && s.hosts[i]) client["host"] = text::valid_utf8(*s.hosts[i]);
    online.push_back(std::move(client));
  }
  o["online"] = std::move(online);
  json::array sessions;
  sessions.reserve(s.sessions.size());
  for (const auto& [at, n] : s.sessions) sessions.push_back(json::array{at, n});
  o["sessions"] = std::move(sessions);
  json::object relays;
  relays["since"] = s.relays_since_ms;
  for (std::size_t r = 0; r < s.relays.size(); ++r) {
    json::object answers;
    for (std::size_t a = 0; a < s.relays[r].size(); ++a)
      answers[metrics::relay_answers[a]] = s.relays[r][a];
    const metrics::RelayState& state = s.relay_states[r];
    answers["last_ok"] = state.last_ok_ms ? json::value(state.last_ok_ms) : json::value(nullptr);
    answers["last_failure"] = nullptr;
    if (state.last_failure_ms != 0) {
      answers["last_failure"] = {
          {"at", state.last_failure_ms},
          {"reason", metrics::relay_failures[static_cast<std::size_t>(state.last_failure)]}};
    }
    answers["failing"] = state.failing;
    relays[metrics::relay_routes[r]] = std::move(answers);
  }
  o["relays"] = std::move(relays);
  return json::serialize(o);
}

boost::asio::awaitable<void> MetricsText(const http::RouteTable& routes, Answer& w, Request&) {
  std::vector<std::string_view> patterns;
  patterns.reserve(routes.size());
  for (std::size_t i = 0; i < routes.size(); ++i) patterns.push_back(routes.pattern(i));
  w.content_type("text/plain; version=0.0.4; charset=utf-8");
  w.write(metrics::expose(patterns, d::G_Version, d::ServiceSettings.Max));
  co_return;
}

boost::asio::awaitable<void> StatusPage(Answer& w, Request&) {
  w.content_type("text/html; charset=utf-8");
  w.write(status_page);
  co_return;
}

boost::asio::awaitable<void> StatusData(Answer& w, Request&) {
  StatusSnapshot s;
  s.now_ms = epoch_ms(system_clock::now());
  s.started_ms = process_started_ms();
  s.log_path = lib::doc_path(d::G_UserDirDocLog + "debug.log");
  {
    std::lock_guard guard(d::G_curUsersLock);
    s.online = d::G_curUsers.entries();
  }
  s.hosts = hosts_of(s.online);
  s.waiting = metrics::sessions_waiting();
  history().read(s, metrics::relay_counts());
  s.relay_states = metrics::relay_states();
  w.content_type("application/json");
  w.write(encode(s));
  co_return;
}

void add_admin_routes(http::RouteTable& table, boost::asio::io_context& ctx) {
  table.add("/metrics", [&table](Answer& w, Request& r) { return MetricsText(table, w, r); });
  table.add("/status/", StatusPage);
  table.add("/status/data", StatusData);
  table.add_redirect("/", "/status/");
  if (d::G_Settings.host_names) {
    // The lookups on a context and a thread of their own: a context's
    // resolver makes its system calls one after another, and a reverse
    // lookup waiting on a silent name server must hold up neither a serving
    // thread nor the relays' lookups of the support service's name.
    static asio::io_context lookups(1);
    static auto keep = asio::make_work_guard(lookups);
    std::thread([] { lookups.run(); }).detach();
    host_names() = std::make_unique<lib::HostNames>(lib::system_lookup(lookups));
  }
  asio::co_spawn(ctx, sample_status(), asio::detached);
}

}  // namespace server::api
