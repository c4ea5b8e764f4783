// The site admin's routes, after the seven: /metrics for a monitor, the
// status page with the data it refreshes from, and the bare host's redirect
// to that page.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/defines/defines.h"
#include "server/http/routing.h"
#include "server/lib/metrics.h"

namespace server::api {

using http::Answer;
using http::Request;

// Adds "/metrics", "/status/", "/status/data" and the redirect of exactly "/"
// to "/status/" to `table`, and starts the page's sampling on `ctx`. The
// metrics name the routes of `table` as they stand when they are asked for,
// so `table` stays where it is for as long as it serves.
void add_admin_routes(http::RouteTable& table, boost::asio::io_context& ctx);

// The metrics, their routes labelled with the patterns of `routes`.
boost::asio::awaitable<void> MetricsText(const http::RouteTable& routes, Answer& w, Request& r);
boost::asio::awaitable<void> StatusPage(Answer& w, Request& r);
boost::asio::awaitable<void> StatusData(Answer& w, Request& r);

// What /status/data tells, times in milliseconds since 1970 on the service's
// clock; the settings are read where they live.
struct StatusSnapshot {
  std::int64_t now_ms = 0;
  std::int64_t started_ms = 0;  // the process's start
  std::string log_path;         // the log file, in full
  std::vector<defines::OnlineSince> online;
  std::vector<std::optional<std::string>> hosts;  // beside `online`: the host names known
  std::optional<std::int64_t> waiting;  // clients waiting for a seat, where the system tells
  // Once a minute over the last 24 hours: the sample's time and the most
  // sessions there were at once in the minute before it.
  std::vector<std::pair<std::int64_t, std::int64_t>> sessions;
  std::int64_t relays_since_ms = 0;  // the relays below are those since then
  lib::metrics::RelayCounts relays{};
  std::array<lib::metrics::RelayState, 3> relay_states{};  // by route, since the start
};

// {"version":...,"now":...,"started":...,"log":...,"settings":{...},
//  "seats":{"used":2,"max":10,"waiting":0},
//  "online":[{"ip":"10.0.0.7:50123","since":...,"host":"pc-7.site.example"}],
//  "sessions":[[time,count],...],"relays":{"since":...,"valid":{"ok":1,"failed":0,"empty":0,
//  "last_ok":...,"last_failure":{"at":...,"reason":"refused"},"failing":false},...}}
// ("last_ok" and "last_failure" null before the first)
// in UTF-8 whatever bytes the settings and the log path hold; "settings"
// carries `Id` and `Max` also as texts, "id_text" and "max_text"; "waiting"
// is left out where the system cannot tell, "host" where no name is known.
std::string encode(const StatusSnapshot& s);

// The samples' keeper, process-wide: one sample a minute of the sessions
// and of the relay counts.
class StatusHistory {
 public:
  static constexpr std::size_t chart_samples = 24 * 60;
  static constexpr std::size_t relay_samples = 60;

  void take(std::int64_t now_ms, std::int64_t sessions, const lib::metrics::RelayCounts& relays);
  // Fills the samples and the relays since the oldest relay sample kept,
  // counted against `relays_now`.
  void read(StatusSnapshot& s, const lib::metrics::RelayCounts& relays_now) const;

 private:
  struct RelaySample {
    std::int64_t at_ms;
    lib::metrics::RelayCounts counts;
  };
  mutable std::mutex lock_;
  std::vector<std::pair<std::int64_t, std::int64_t>> sessions_;  // oldest first
  std::vector<RelaySample> relays_;
};

}  // namespace server::api
