#include "server/api/admin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "server/lib/text.h"

namespace api = server::api;
namespace d = server::defines;
namespace metrics = server::lib::metrics;
namespace text = server::lib::text;

namespace {

std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace

TEST(status_json_test, snapshot) {
  d::ServiceSettings = {7, 3, "site \"7\"", 27080, 27081};
  d::G_DevSrv = "https://ann:pw@support.example.com";
  d::G_Settings.keepalive = 45;
  d::G_Settings.relay_body_limit = 1024;

  api::StatusSnapshot s;
  s.now_ms = 1700000100000;
  s.started_ms = 1700000000000;
  s.log_path = "/home/ann/Documents/Orvane/License/log/debug.log";
  s.online = {{"10.0.0.7:50123", at_ms(1700000050000)}, {"[::1]:7", at_ms(1700000090000)}};
  s.hosts = {"pc-7.site", std::nullopt};  // the second's name is not known
  s.sessions = {{1700000000000, 0}, {1700000060000, 2}};
  s.relays_since_ms = 1700000000000;
  s.relays[0] = {1, 0, 2};
  s.relays[1] = {0, 3, 0};
  s.waiting = 4;
  s.relay_states[0] = {1700000090000, 1700000095000, server::lib::metrics::RelayFailure::refused,
                       false};
  s.relay_states[1] = {0, 1700000099000, server::lib::metrics::RelayFailure::reply_not_ok, true};
  EXPECT_EQ(
      api::encode(s),
      R"({"version":"2.2.20190308","now":1700000100000,"started":1700000000000,)"
      R"("log":"/home/ann/Documents/Orvane/License/log/debug.log",)"
      R"("settings":{"id":7,"id_text":"7","max":3,"max_text":"3","srv_id":"site \"7\"",)"
      R"("http_port":27080,"tcp_port":27081,)"
      R"("support_url":"https://support.example.com","keepalive":45,"relay_body_limit":1024,)"
      R"("host_names":true},)"
      R"("seats":{"used":2,"max":3,"waiting":4},)"
      R"("online":[{"ip":"10.0.0.7:50123","since":1700000050000,"host":"pc-7.site"},)"
      R"({"ip":"[::1]:7","since":1700000090000}],)"
      R"("sessions":[[1700000000000,0],[1700000060000,2]],)"
      R"("relays":{"since":1700000000000,"mardocmdstat":{"ok":1,"failed":0,"empty":2,)"
      R"("last_ok":1700000090000,"last_failure":{"at":1700000095000,"reason":"refused"},)"
      R"("failing":false},"valid":{"ok":0,"failed":3,"empty":0,"last_ok":null,)"
      R"("last_failure":{"at":1700000099000,"reason":"reply_not_ok"},"failing":true},)"
      R"("report":{"ok":0,"failed":0,"empty":0,"last_ok":null,"last_failure":null,)"
      R"("failing":false}}})");

  // No client: an empty list, not a missing one; no count of those waiting
  // where the system cannot tell.
  s.online.clear();
  s.hosts.clear();
  s.waiting.reset();
  std::string empty = api::encode(s);
  EXPECT_NE(empty.find(R"("seats":{"used":0,"max":3},"online":[],)"), std::string::npos) << empty;
}

TEST(status_json_test, texts_are_utf8_and_wide_numbers_exact) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  d::ServiceSettings = {lowest, lowest, "\xff\xfe<b>", 27080, 27081};
  d::G_DevSrv = "http://ann:\xff@host/\xe2\x82";
  api::StatusSnapshot s;
  s.log_path = "/home/\xc0\xaf/Documents/Orvane/License/log/debug.log";
  s.online = {{"10.0.0.7:1", at_ms(0)}};
  s.hosts = {"pc\xff"};  // from a hosts file, say, any bytes
  std::string out = api::encode(s);
  EXPECT_EQ(text::valid_utf8(out), out);
  for (const char* part : {
           "\"log\":\"/home/\uFFFD\uFFFD/Documents/Orvane/License/log/debug.log\"",
           R"("id":-9223372036854775808,"id_text":"-9223372036854775808",)",
           R"("max":-9223372036854775808,"max_text":"-9223372036854775808",)",
           "\"srv_id\":\"\uFFFD\uFFFD<b>\"",
           "\"support_url\":\"http://host/\uFFFD\"",
           "\"host\":\"pc\uFFFD\"",
       })
    EXPECT_NE(out.find(part), std::string::npos) << part << " in " << out;
}

TEST(status_history_test, keeps_a_day_of_samples_and_an_hour_of_relays) {
  api::StatusHistory h;
  api::StatusSnapshot s;
  s.started_ms = 5;
  metrics::RelayCounts now{};
  now[2][1] = 9;
  // Before the first sample, the relays are all since the start.
  h.read(s, now);
  EXPECT_TRUE(s.sessions.empty());
  EXPECT_EQ(s.relays_since_ms, 5);
  EXPECT_EQ(s.relays[2][1], 9U);

  constexpr std::int64_t minute = 60000;
  const std::size_t taken = api::StatusHistory::chart_samples + 100;
  for (std::size_t i = 0; i < taken; ++i) {
    metrics::RelayCounts counts{};
    counts[0][0] = i;  // one relay a minute
    h.take(static_cast<std::int64_t>(i) * minute, static_cast<std::int64_t>(i % 7), counts);
  }
  now = {};
  now[0][0] = taken;
  h.read(s, now);
  ASSERT_EQ(s.sessions.size(), api::StatusHistory::chart_samples);
  EXPECT_EQ(s.sessions.front().first, 100 * minute);
  EXPECT_EQ(s.sessions.back(), std::make_pair(static_cast<std::int64_t>(taken - 1) * minute,
                                              static_cast<std::int64_t>((taken - 1) % 7)));
  const std::size_t oldest = taken - api::StatusHistory::relay_samples;
  EXPECT_EQ(s.relays_since_ms, static_cast<std::int64_t>(oldest) * minute);
  EXPECT_EQ(s.relays[0][0], api::StatusHistory::relay_samples);
  EXPECT_EQ(s.relays[2][1], 0U);
}
