#include "server/lib/metrics.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "../portable.h"
#include "server/lib/platform.h"

namespace metrics = server::lib::metrics;

TEST(exposition_test, help_and_label_values_are_escaped) {
  metrics::Exposition e;
  e.family("x_total", "counter", "Back\\slash and\nline feed \"kept\".");
  e.sample("x_total", {{"path", "C:\\dir\\\"q\"\nnext"}, {"code", "200"}}, 7U);
  e.sample("x_total", {}, -3);
  EXPECT_EQ(e.text(),
            "# HELP x_total Back\\\\slash and\\nline feed \"kept\".\n"
            "# TYPE x_total counter\n"
            "x_total{path=\"C:\\\\dir\\\\\\\"q\\\"\\nnext\",code=\"200\"} 7\n"
            "x_total -3\n");
}

TEST(exposition_test, values) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.005, "0.005"},
      {1.5e-7, "1.5e-07"},
      {86400, "86400"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    metrics::append_value(out, c.v);
    EXPECT_EQ(out, c.text);
  }
  metrics::Exposition e;
  e.sample("big", {}, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e.text(), "big 18446744073709551615\n");
}

TEST(exposition_test, histogram_counts_from_below_to_inf) {
  static constexpr double bounds[] = {0.1, 1, 10};
  metrics::Histogram h(bounds);
  // A value on a bound belongs to that bound's bucket; NaN and negatives count as 0.
  for (double v : {0.05, 0.1, 0.5, 5.0, 50.0, 100.0, -1.0, std::nan("")}) h.observe(v);
  metrics::Exposition e;
  e.histogram("t_seconds", {{"route", "valid"}}, h);
  EXPECT_EQ(e.text(),
            "t_seconds_bucket{route=\"valid\",le=\"0.1\"} 4\n"
            "t_seconds_bucket{route=\"valid\",le=\"1\"} 5\n"
            "t_seconds_bucket{route=\"valid\",le=\"10\"} 6\n"
            "t_seconds_bucket{route=\"valid\",le=\"+Inf\"} 8\n"
            "t_seconds_sum{route=\"valid\"} 155.65\n"
            "t_seconds_count{route=\"valid\"} 8\n");

  metrics::Histogram empty(bounds);
  metrics::Exposition bare;
  bare.histogram("e", {}, empty);
  EXPECT_EQ(bare.text(),
            "e_bucket{le=\"0.1\"} 0\ne_bucket{le=\"1\"} 0\ne_bucket{le=\"10\"} "
            "0\ne_bucket{le=\"+Inf\"} 0\n"
            "e_sum 0\ne_count 0\n");
}

// The one test of this binary that moves the service's own counters.
TEST(service_metrics_test, what_the_hooks_count_shows_in_the_exposition) {
  metrics::session_begun();
  metrics::session_begun();
  EXPECT_EQ(metrics::sessions_now(), 2);
  metrics::session_ended(std::chrono::milliseconds(300));
  metrics::session_ended(std::chrono::milliseconds(700));
  EXPECT_EQ(metrics::sessions_now(), 0);
  // The peak of the minute outlives the sessions, once.
  EXPECT_EQ(metrics::take_session_peak(), 2);
  EXPECT_EQ(metrics::take_session_peak(), 0);

  using metrics::RelayFailure;
  using std::chrono::milliseconds;
  auto before_ok = std::chrono::system_clock::now();
  metrics::relay_done(metrics::Relay::valid, metrics::RelayAnswer::ok, RelayFailure::other,
                      milliseconds(30));
  metrics::relay_done(metrics::Relay::valid, metrics::RelayAnswer::empty, RelayFailure::timed_out,
                      milliseconds(2000));
  metrics::relay_done(metrics::Relay::report, metrics::RelayAnswer::failed,
                      RelayFailure::reply_not_ok, milliseconds(3));
  metrics::accept_retry(metrics::Listener::http);
  metrics::http_request(0, 200U);
  metrics::http_request(0, 200U);
  metrics::http_request(1, "413 Payload Too Large");
  metrics::http_request(-1, "400 Bad Request: bare line feed");
  metrics::http_request(7, 404U);        // past the names given: left out
  metrics::http_request(0, 600U);        // no status: not counted
  metrics::http_request(-1, "garbage");  // nor this
  metrics::http_connection_failed();

  const std::string_view routes[] = {"/users/", "/report/"};
  std::string text = metrics::expose(routes, "2.2.20190308", 4);
  for (const char* line : {
           "orvane_build_info{version=\"2.2.20190308\"} 1\n",
           "# TYPE orvane_sessions gauge\norvane_sessions 0\n",
           "orvane_sessions_max 4\n",
           "# TYPE orvane_sessions_total counter\norvane_sessions_total 2\n",
           "orvane_session_duration_seconds_bucket{le=\"1\"} 2\n",
           "orvane_session_duration_seconds_count 2\n",
           "orvane_relays_total{route=\"valid\",answer=\"ok\"} 1\n",
           "orvane_relays_total{route=\"valid\",answer=\"empty\"} 1\n",
           "orvane_relays_total{route=\"report\",answer=\"failed\"} 1\n",
           "orvane_relays_total{route=\"mardocmdstat\",answer=\"ok\"} 0\n",
           "orvane_relay_duration_seconds_bucket{route=\"valid\",le=\"0.025\"} 0\n",
           "orvane_relay_duration_seconds_bucket{route=\"valid\",le=\"0.05\"} 1\n",
           "orvane_relay_duration_seconds_bucket{route=\"valid\",le=\"2\"} 2\n",
           "orvane_relay_duration_seconds_sum{route=\"valid\"} 2.03\n",
           "orvane_relay_duration_seconds_count{route=\"report\"} 1\n",
           "# TYPE orvane_relay_failures_total counter\n",
           "orvane_relay_failures_total{route=\"valid\",reason=\"timed_out\"} 1\n",
           "orvane_relay_failures_total{route=\"valid\",reason=\"refused\"} 0\n",
           "orvane_relay_failures_total{route=\"valid\",reason=\"other\"} 0\n",
           "orvane_relay_failures_total{route=\"report\",reason=\"reply_not_ok\"} 1\n",
           "# TYPE orvane_relay_last_ok_timestamp_seconds gauge\n",
           "orvane_relay_last_ok_timestamp_seconds{route=\"report\"} 0\n",
           "orvane_http_requests_total{route=\"/users/\",code=\"200\"} 2\n",
           "orvane_http_requests_total{route=\"/report/\",code=\"413\"} 1\n",
           "orvane_http_requests_total{route=\"none\",code=\"400\"} 1\n",
           "# TYPE orvane_http_connection_errors_total "
           "counter\norvane_http_connection_errors_total 1\n",
           "orvane_accept_retries_total{listener=\"presence\"} 0\n",
           "orvane_accept_retries_total{listener=\"http\"} 1\n",
           "# TYPE process_start_time_seconds gauge\n",
           "# TYPE process_open_fds gauge\n",
           "# TYPE process_resident_memory_bytes gauge\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("code=\"404\""), std::string::npos);
  EXPECT_EQ(text.find("code=\"600\""), std::string::npos);
  EXPECT_EQ(metrics::relay_counts()[1][0], 1U);
  std::string last_ok = "orvane_relay_last_ok_timestamp_seconds{route=\"valid\"} ";
  auto at = text.find(last_ok);
  ASSERT_NE(at, std::string::npos);
  double seconds = std::stod(text.substr(at + last_ok.size()));
  EXPECT_NEAR(seconds, std::chrono::duration<double>(before_ok.time_since_epoch()).count(), 5);

  // A route is failing once its last 3 relays failed, or all it has had.
  auto states = metrics::relay_states();
  const auto& valid = states[static_cast<std::size_t>(metrics::Relay::valid)];
  const auto& report = states[static_cast<std::size_t>(metrics::Relay::report)];
  const auto& stat = states[static_cast<std::size_t>(metrics::Relay::mardocmdstat)];
  EXPECT_NEAR(static_cast<double>(valid.last_ok_ms) / 1000, seconds, 0.001);
  EXPECT_GE(valid.last_failure_ms, valid.last_ok_ms);
  EXPECT_EQ(valid.last_failure, RelayFailure::timed_out);
  EXPECT_FALSE(valid.failing);
  EXPECT_EQ(report.last_ok_ms, 0);
  EXPECT_EQ(report.last_failure, RelayFailure::reply_not_ok);
  EXPECT_TRUE(report.failing);
  EXPECT_EQ(stat.last_ok_ms, 0);
  EXPECT_EQ(stat.last_failure_ms, 0);
  EXPECT_FALSE(stat.failing);
  for (RelayFailure why : {RelayFailure::refused, RelayFailure::name_not_found}) {
    metrics::relay_done(metrics::Relay::valid, metrics::RelayAnswer::empty, why, milliseconds(1));
  }
  EXPECT_TRUE(metrics::relay_states()[1].failing);
  EXPECT_EQ(metrics::relay_states()[1].last_failure, RelayFailure::name_not_found);
  metrics::relay_done(metrics::Relay::valid, metrics::RelayAnswer::ok, RelayFailure::other,
                      milliseconds(1));
  EXPECT_FALSE(metrics::relay_states()[1].failing);
}

TEST(sessions_waiting_test, is_the_presence_listeners_accept_queue) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context ctx;
  tcp::acceptor listener(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  metrics::presence_listener(listener.native_handle());
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 2; ++i) clients.emplace_back(ctx).connect(listener.local_endpoint());
  const std::string_view routes[] = {"/users/"};
#ifdef _WIN32
  // Winsock does not tell: no count at all rather than a guess.
  EXPECT_FALSE(metrics::sessions_waiting());
  EXPECT_EQ(metrics::expose(routes, "v", 1).find("orvane_sessions_waiting"), std::string::npos);
#else
  // A connection joins the queue when the client's last handshake segment arrives.
  auto waiting_becomes = [](std::int64_t n) {
    for (int i = 0; i < 200 && metrics::sessions_waiting() != n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return metrics::sessions_waiting() == n;
  };
  EXPECT_TRUE(waiting_becomes(2));
  tcp::socket taken = listener.accept();
  EXPECT_TRUE(waiting_becomes(1));
  EXPECT_NE(metrics::expose(routes, "v", 1)
                .find("# TYPE orvane_sessions_waiting gauge\norvane_sessions_waiting 1\n"),
            std::string::npos);
#endif
}

TEST(process_stats_test, reads_this_process) {
  server::lib::platform::ProcessStats s = server::lib::platform::process_stats();
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(s.start_time_s, now - 600);
  EXPECT_LE(s.start_time_s, now + 1);
  // Wine counts no handles (GetProcessHandleCount answers 0).
  if (!test_support::on_wine()) {
    EXPECT_GE(s.open_fds, 3);  // standard input, output and error
  }
  EXPECT_GT(s.resident_bytes, 1 << 20);
}
