#include "server/api/transferMSG.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "server/api/admin.h"

namespace api = server::api;
namespace d = server::defines;
namespace http = server::http;

namespace {

// A request with no body; the status handlers look at nothing of it.
class NoRequest final : public http::Request {
 public:
  std::string_view query() const override { return {}; }
  boost::asio::awaitable<http::Body> read_body(std::size_t) override { co_return http::Body{}; }
};

std::string answer_of(http::Handler handler) {
  boost::asio::io_context ctx;
  http::Answer w;
  NoRequest r;
  boost::asio::co_spawn(ctx, handler(w, r), boost::asio::detached);
  ctx.run();
  return w.body();
}

}  // namespace

TEST(encode_test, online_user_json) {
  struct Case {
    d::OnlineUser users;
    const char* json;
  } cases[] = {
      {{{}, 10, 0}, R"({"max":10,"on":0})"},
      {{{"10.0.0.7:50123", "[::1]:7"}, 10, 2},
       R"({"ips":["10.0.0.7:50123","[::1]:7"],"max":10,"on":2})"},
      {{{"a\"b\\c\n\x01"}, -1, 1}, R"({"ips":["a\"b\\c\n\u0001"],"max":-1,"on":1})"},
      {{{}, 9223372036854775807, 0}, R"({"max":9223372036854775807,"on":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::encode(c.users), c.json);
}

// Every byte value in a text comes out as the JSON library writes it.
TEST(encode_test, escapes_as_json_library) {
  d::OnlineUser users{{"", "10.0.0.1:1"}, 7, 2};
  for (int c = 0; c < 256; ++c) users.UserIPs[0] += static_cast<char>(c);
  boost::json::object o;
  boost::json::array ips;
  for (const auto& ip : users.UserIPs) ips.emplace_back(ip);
  o.emplace("ips", std::move(ips));
  o.emplace("max", users.MaxLoad);
  o.emplace("on", users.OnlineCount);
  EXPECT_EQ(api::encode(users), boost::json::serialize(o));
}

TEST(status_handlers_test, bodies) {
  d::ServiceSettings.Max = 10;
  {
    std::lock_guard guard(d::G_curUsersLock);
    d::G_curUsers.clear();
  }
  EXPECT_EQ(answer_of(api::UserList), R"({"max":10,"on":0})");
  {
    std::lock_guard guard(d::G_curUsersLock);
    d::G_curUsers = {"127.0.0.1:5", "127.0.0.1:6", "127.0.0.1:5"};
  }
  EXPECT_EQ(answer_of(api::UserList),
            R"({"ips":["127.0.0.1:5","127.0.0.1:6","127.0.0.1:5"],"max":10,"on":3})");
  {
    std::lock_guard guard(d::G_curUsersLock);
    d::G_curUsers.clear();
  }
  EXPECT_EQ(answer_of(api::Version), "2.2.20190308");
  EXPECT_EQ(answer_of(api::UpdateHistory), "");
  EXPECT_EQ(answer_of(api::OperHistory), "Orvane\\License\\log\\debug.log");
}

void set_users(std::initializer_list<std::string> texts) {
  std::lock_guard guard(d::G_curUsersLock);
  d::G_curUsers = texts;
}

// The answer follows every change of the list, also one that keeps its size
// or its texts, and a change of Max.
TEST(status_handlers_test, users_follow_each_change) {
  d::ServiceSettings.Max = 10;
  set_users({"a:1", "b:2"});
  EXPECT_EQ(answer_of(api::UserList), R"({"ips":["a:1","b:2"],"max":10,"on":2})");
  EXPECT_EQ(answer_of(api::UserList), R"({"ips":["a:1","b:2"],"max":10,"on":2})");
  {
    std::lock_guard guard(d::G_curUsersLock);
    d::G_curUsers.erase(d::G_curUsers.begin());
    d::G_curUsers.push_back("a:1");
  }
  EXPECT_EQ(answer_of(api::UserList), R"({"ips":["b:2","a:1"],"max":10,"on":2})");
  set_users({"b:2", "a:1"});
  EXPECT_EQ(answer_of(api::UserList), R"({"ips":["b:2","a:1"],"max":10,"on":2})");
  d::ServiceSettings.Max = 11;
  EXPECT_EQ(answer_of(api::UserList), R"({"ips":["b:2","a:1"],"max":11,"on":2})");
  set_users({});
  EXPECT_EQ(answer_of(api::UserList), R"({"max":11,"on":0})");
  d::ServiceSettings.Max = 10;
}

// While sessions come and go on other threads, every answer counts exactly
// the texts it lists, and the last one shows the list as it was left.
TEST(status_handlers_test, users_consistent_while_list_changes) {
  d::ServiceSettings.Max = 10;
  set_users({});
  std::atomic<bool> stop = false;
  std::vector<std::thread> sessions;
  for (int t = 0; t < 2; ++t) {
    sessions.emplace_back([t, &stop] {
      std::string who = "10.0.0." + std::to_string(t) + ":1";
      while (!stop) {
        {
          std::lock_guard guard(d::G_curUsersLock);
          d::G_curUsers.push_back(who);
        }
        std::lock_guard guard(d::G_curUsersLock);
        d::G_curUsers.erase(std::find(d::G_curUsers.begin(), d::G_curUsers.end(), who));
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    boost::json::object o = boost::json::parse(answer_of(api::UserList)).as_object();
    std::size_t listed = o.contains("ips") ? o.at("ips").as_array().size() : 0;
    ASSERT_EQ(o.at("on").as_int64(), static_cast<std::int64_t>(listed)) << i;
  }
  stop = true;
  for (auto& s : sessions) s.join();
  EXPECT_EQ(answer_of(api::UserList), R"({"max":10,"on":0})");
}

// /users/ and /status/data read the one online list: the same texts in the
// same order, the status data with the time each was listed.
TEST(status_handlers_test, users_and_status_data_list_the_same_sessions) {
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point first(milliseconds(1700000050000));
  const std::chrono::system_clock::time_point second(milliseconds(1700000090000));
  {
    std::lock_guard guard(d::G_curUsersLock);
    d::G_curUsers.clear();
    d::G_curUsers.push_back("a:1", first);
    d::G_curUsers.push_back("[::1]:7", second);
  }
  EXPECT_NE(answer_of(api::UserList).find(R"("ips":["a:1","[::1]:7"])"), std::string::npos);
  boost::json::value data = boost::json::parse(answer_of(api::StatusData));
  const boost::json::array& online = data.at("online").as_array();
  ASSERT_EQ(online.size(), 2U);
  EXPECT_EQ(online[0].at("ip"), "a:1");
  EXPECT_EQ(online[0].at("since"), 1700000050000);
  EXPECT_EQ(online[1].at("ip"), "[::1]:7");
  EXPECT_EQ(online[1].at("since"), 1700000090000);
  EXPECT_EQ(data.at("seats").at("used"), 2);
  set_users({});
}
